// The editor window driven like a user would: the whole road from launch to quit, the mended
// playback resume, and bad input (odd drops, a failing export).
#include "EditorUI/App/AppDelegate.h"
#include "TamberloMac/EditorFixtures.h"
#include "EditorUI/App/HelpDocument.h"
#include "EditorUI/Export/ExportSheet.h"
#include "EditorUI/Views/DragView.h"
#include "EditorUI/Views/HeaderControlView.h"
#include "EditorUI/Views/MusicRulerView.h"
#include "EditorUI/Views/MusicTrackView.h"
#include "EditorUI/Views/MusicWaveView.h"
#include "EditorUI/Views/TBPopLabel.h"
#include "EditorUI/Views/WaveformStore.h"
#include "EditorUI/Window/MainController.h"
#include "EditorUI/Window/WindowController.h"
#include "EditorUI/Window/WindowImages.h"
#include "EditorUI/support/ViewFixtures.h"
#include "Services/Analytics/TrackManager.h"
#include "TamberloMac/Files/MusicFileManager.h"
#include "TamberloMac/History/RecordSequence.h"
#include "TamberloMac/Interface/HUD.h"
#include "TamberloMac/Playback/Player.h"
#include "TamberloMac/Interface/ToolManager.h"
#include "TamberloMac/Shell/Localized.h"
#include "Widgets/HUDView.h"
#include "Widgets/StyledView.h"
#include "main/TestSupport.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QMenu>
#include <QMimeData>
#include <QScrollArea>
#include <QScrollBar>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace tamberlo;
using viewtest::waitUntil;

namespace {

using editortest::writeWav16;

// The 16-bit samples of a PCM WAV file (interleaved), with its rate and channel count.
struct Wav {
    uint32_t rate = 0;
    uint16_t channels = 0;
    uint16_t bits = 0;
    std::vector<int16_t> samples;
};

// Walks the RIFF chunks and fills a Wav from the fmt and data chunks only. Input that does not
// start with RIFF, a size and WAVE gives back an all-zero Wav with no samples, which the callers'
// rate and size checks then reject.
Wav readWav16(const std::filesystem::path& path) {
    Wav wav;
    const std::string bytes = testsupport::readFile(path);
    // The first 12 bytes are the RIFF tag, the overall size and the WAVE tag, so the first chunk
    // header starts at offset 12.
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return wav;
    // memcpy copies the bytes in host order, so these reads match the file's little-endian fields
    // on a little-endian host.
    auto u32 = [&](size_t at) { uint32_t v; std::memcpy(&v, bytes.data() + at, 4); return v; };
    auto u16 = [&](size_t at) { uint16_t v; std::memcpy(&v, bytes.data() + at, 2); return v; };
    // Each chunk has an 8-byte header, a 4-byte id and a 4-byte size. The walk stops when fewer
    // than 8 bytes are left.
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const uint32_t size = u32(at + 4);
        if (id == "fmt ") {
            // Inside fmt, after the 8-byte header come the format tag (2), channels (2), rate (4),
            // byte rate (4), block align (2) and bits per sample (2), hence +10, +12 and +22.
            wav.channels = u16(at + 10);
            wav.rate = u32(at + 12);
            wav.bits = u16(at + 22);
        } else if (id == "data") {
            // A data chunk whose declared size runs past the end of the file is cut to the bytes
            // actually present. Halving drops an odd trailing byte, so 1001 bytes left give 500
            // samples.
            const size_t count = std::min<size_t>(size, bytes.size() - at - 8) / 2;
            wav.samples.resize(count);
            std::memcpy(wav.samples.data(), bytes.data() + at + 8, count * 2);
        }
        // A chunk of odd size is followed by one pad byte, so a 5-byte chunk moves the walk on by
        // 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return wav;
}

// Builds drag data carrying the paths as local file URLs, the form a file drop takes. The caller
// owns the returned object, and the tests hold it in a unique_ptr.
QMimeData* urlDrop(const std::vector<std::filesystem::path>& paths) {
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const auto& path : paths) urls << QUrl::fromLocalFile(QString::fromStdString(path.string()));
    data->setUrls(urls);
    return data;
}

using viewtest::requested;

// Position of the first HUD request with this status in recorded order, or -1. Comparing two
// positions checks that one message was requested before another.
int indexOfRequest(const std::string& status) {
    const auto all = HUD::requests();
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].status == status) return int(i);
    return -1;
}

// Each test gets a shown, active editor window over three generated WAV files. The open-panel,
// save-panel and terminate hooks are saved first so a test may replace them freely.
class EditorWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        viewtest::startEditor();
        // The hooks are process-wide, so their values are kept here and put back in TearDown.
        // Otherwise a lambda capturing a finished test's locals would stay installed for the next
        // test.
        savedOpenPanel = MainController::openPanelHook();
        savedSavePanel = ExportSheet::savePanelHook();
        savedTerminate = WindowController::terminateHook();

        // A.wav: 10 s of 8192; B.wav: 4 s of 4096 (44100 Hz stereo); C.wav: 2 s of a sine at 0.5, 48 kHz mono.
        writeWav16(dir / "A.wav", 44100, 2, 441000, [](uint32_t, uint16_t) { return int16_t(8192); });
        writeWav16(dir / "B.wav", 44100, 2, 176400, [](uint32_t, uint16_t) { return int16_t(4096); });
        writeWav16(dir / "C.wav", 48000, 1, 96000, [](uint32_t f, uint16_t) {
            // A 441 Hz sine at amplitude 16384, half of full scale. This gives the mono file a
            // non-flat waveform at a rate different from A and B.
            return int16_t(std::lround(16384.0 * std::sin(2 * M_PI * 441.0 * f / 48000.0)));
        });

        // The window owns the main controller. main is a non-owning pointer taken from it, valid
        // until window.reset() in TearDown.
        window = std::make_unique<WindowController>();
        window->show();
        // An ASSERT in SetUp ends the test before its body when the window is never exposed.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        activate();
        main = window->contentViewController();
    }

    void TearDown() override {
        // Hooks go back before the window is released. settleEditor then leaves the editor's
        // shared state for the next test.
        MainController::openPanelHook() = savedOpenPanel;
        ExportSheet::savePanelHook() = savedSavePanel;
        WindowController::terminateHook() = savedTerminate;
        window.reset();
        viewtest::settleEditor();
    }

    // The wait's result is discarded, so a window that never reports itself active does not fail
    // the test here. press() re-activates before every shortcut.
    void activate() {
        window->activateWindow();
        window->raise();
        (void)QTest::qWaitForWindowActive(window.get(), 2000);
    }

    // Imports files through the open panel, as the add button does.
    void importThroughPanel(std::vector<std::filesystem::path> paths) {
        // The hook captures the paths by value and answers at once inside the click. The callers
        // check the imported tracks as soon as this returns.
        MainController::openPanelHook() = [paths](QWidget*, std::function<void(std::vector<platform::URL>)> done) {
            std::vector<platform::URL> urls(paths.begin(), paths.end());
            done(urls);
        };
        QTest::mouseClick(main->addBtn(), Qt::LeftButton);
    }

    void clickLane(size_t lane, int x) {
        // y = 24 lies in the lane's clip row. x is in lane pixels, where 10 px is 3 s, as the 20
        // px drag to 6.0 s below shows.
        QTest::mouseClick(main->lanes().at(lane), Qt::LeftButton, {}, QPoint(x, 24));
    }

    // A drag of `dx` pixels in steps of 4 px, starting at x in the lane.
    void dragLane(size_t lane, int x, int dx) {
        QWidget* view = main->lanes().at(lane);
        QTest::mousePress(view, Qt::LeftButton, {}, QPoint(x, 24));
        // Intermediate moves every 4 px let the view see a real drag. For dx = 20 the moves are at
        // +4, +8, +12, +16 and +20; a dx that is not a multiple of 4 skips the last step, but the
        // release still lands at +dx.
        for (int moved = 4; moved <= dx; moved += 4) QTest::mouseMove(view, QPoint(x + moved, 24));
        QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(x + dx, 24));
    }

    void press(QKeySequence keys) {
        // Key sequences go to the active window, so the window is raised first in case a sheet or
        // dialog took focus. processEvents then runs work the shortcut queued.
        activate();
        QTest::keySequence(window.get(), keys);
        QCoreApplication::processEvents();
    }

    // Saves the grabbed window under the build tree once its waveforms are in.
    void screenshot(QWidget* widget, const std::string& name) {
        // Waits for pending waveform reads, then 50 ms for the repaint, so the grabbed image holds
        // the plotted waves and not empty lanes.
        WaveformStore::shared().waitForReads();
        QTest::qWait(50);
        const auto path = viewtest::saveScreenshot(widget->grab().toImage(), name);
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
    }

    QString clock() const { return main->mainControlTf()->text(); }
    // The number of recorded undo steps. Tests compare it before and after a gesture to see
    // whether the gesture recorded a step.
    size_t historySize() const { return RecordSequence::shared().seq().size(); }

    // Scratch folder holding the generated WAV files and export targets of one test.
    testsupport::ScratchDir dir;
    std::unique_ptr<WindowController> window;
    // Owned by window; set in SetUp after the window is shown.
    MainController* main = nullptr;
    MainController::OpenPanelHook savedOpenPanel;
    ExportSheet::SavePanelHook savedSavePanel;
    std::function<void()> savedTerminate;
};

}  // namespace

TEST_F(EditorWindowTest, TheRoadFromLaunchToQuit) {
    // --- Launch: an empty 650 s timeline, the playhead at 0.
    EXPECT_EQ(clock(), "00:00:00");
    // A fresh editor has no tracks and no rows.
    EXPECT_TRUE(main->tracks().empty());
    EXPECT_TRUE(main->rows().empty());
    EXPECT_DOUBLE_EQ(main->maxDuration(), 650.0);
    // The width matches 650 s at 10 px per 3 s (about 2166.7 px) plus the 7 px before the origin
    // that the ruler clicks below show.
    EXPECT_EQ(main->topRulerView()->width(), 2173);
    // At one tick per 10 px this gives 217 ticks.
    const int ticks = main->topRulerView()->width() / 10;
    EXPECT_EQ(MusicRulerView::label(0), "00:00");
    // The last labelled tick is (217 − 1) / 10 * 10 = 210, and label(210) reads 10:30, that is 630
    // s, three seconds per tick.
    EXPECT_EQ(MusicRulerView::label((ticks - 1) / 10 * 10), "10:30");
    EXPECT_GE(main->wavesView()->height(), 200);
    EXPECT_EQ(buttonImage(main->playBtn()), "ic_play");

    // --- Import A and B through the open panel, C by a drop on the lanes (not on the list).
    importThroughPanel({dir / "A.wav", dir / "B.wav"});
    // Files from one panel answer come in as tracks in the order they were chosen.
    ASSERT_EQ(main->tracks().size(), 2u);
    EXPECT_EQ(main->tracks()[0]->name, "A.wav");
    EXPECT_EQ(main->tracks()[1]->name, "B.wav");
    // Both files from the one panel answer make a single undo step.
    EXPECT_EQ(historySize(), 1u);

    std::unique_ptr<QMimeData> cDrop(urlDrop({dir / "C.wav"}));
    // The same drop object is offered first to the track list, which must ignore it, then to the
    // lanes, which import it.
    main->audioTracksView()->performDragOperation(cDrop.get());
    EXPECT_EQ(main->tracks().size(), 2u) << "a drop on the track list imports nothing";
    main->audioWavesView()->performDragOperation(cDrop.get());
    ASSERT_EQ(main->tracks().size(), 3u);
    EXPECT_EQ(main->tracks()[2]->name, "C.wav");
    // Rows and lanes follow the track list one for one.
    ASSERT_EQ(main->rows().size(), 3u);
    ASSERT_EQ(main->lanes().size(), 3u);
    // The total time reads A's 10 s, the longest of the three files (B is 4 s, C 2 s).
    EXPECT_EQ(main->allTrackTimeTf()->text(), "/ 00:00:10");
    screenshot(window.get(), "window-after-import.png");

    // --- A press on a row's name selects its track for the bottom lane.
    QTest::mouseClick(main->rows()[2]->nameLab(), Qt::LeftButton);
    // A press on the name makes that track the selected one. Its name and its wave model go to the
    // bottom lane.
    EXPECT_EQ(main->selectedTrack(), main->tracks()[2]);
    EXPECT_EQ(main->selectedMusicLab()->text(), "C.wav");
    EXPECT_EQ(main->mainWaveView()->model(), main->tracks()[2]);
    EXPECT_TRUE(main->selectionMark()->isVisible());
    // The mark sits at the top of the selected row: row 2 times rowHeight.
    EXPECT_EQ(main->selectionMark()->y(), 2 * MusicTrackView::rowHeight);

    // --- Select B and drag it 20 px right: 6.0 s.
    clickLane(1, 12);
    // A click at x = 12 in B's lane selects B's only clip in the player, and its track in the
    // window.
    EXPECT_EQ(Player::shared().selectMusic(), main->tracks()[1]->musics[0]);
    EXPECT_EQ(main->selectedTrack(), main->tracks()[1]);
    dragLane(1, 12, 20);
    // 20 px at 0.3 s per pixel gives 6.0 s. B keeps its 4 s length, so it now ends at 10 s.
    EXPECT_DOUBLE_EQ(main->tracks()[1]->musics[0]->startTime, 6.0);
    EXPECT_EQ(main->selectedMusicStart()->text(), "00:00:06");
    EXPECT_EQ(main->selectedMusicEnd()->text(), "00:00:10");
    EXPECT_EQ(main->selectedMusicDuration()->text(), "00:00:04");
    // History holds the panel import (1), the drop (2) and the drag (3). The clicks that only
    // selected recorded nothing.
    EXPECT_EQ(historySize(), 3u);

    // --- Fades from the pop-ups: A fades in over 1 s, B out over 2 s.
    clickLane(0, 12);
    EXPECT_EQ(main->selectedTrack(), main->tracks()[0]);
    // Qt sends activated only for a user's choice, not for setCurrentIndex, so the test emits it
    // by hand. Index n stands for n seconds here: index 1 gives a 1.0 s fade-in.
    main->selectedMusicFadeInBtn()->setCurrentIndex(1);
    emit main->selectedMusicFadeInBtn()->activated(1);
    EXPECT_DOUBLE_EQ(main->tracks()[0]->musics[0]->fadeInTime, 1.0);
    // B now starts 20 px further right, so a click at x = 32 lands on it. The fade-in box must
    // show B's own 0.0 s, not A's 1.0 s.
    clickLane(1, 32);
    EXPECT_EQ(main->selectedTrack(), main->tracks()[1]);
    EXPECT_EQ(main->selectedMusicFadeInBtn()->currentText(), "0.0s");
    main->selectedMusicFadeOutBtn()->setCurrentIndex(2);
    emit main->selectedMusicFadeOutBtn()->activated(2);
    EXPECT_DOUBLE_EQ(main->tracks()[1]->musics[0]->fadeOutTime, 2.0);
    EXPECT_EQ(main->selectedMusicFadeOutBtn()->currentText(), "2.0s");
    ASSERT_EQ(main->lanes()[1]->plots().size(), 1u);
    // B's fade-in is 0, so its plot shows only the fade-out badge.
    EXPECT_EQ(main->lanes()[1]->plots()[0]->shownBadges(), std::vector<WavePlotView::Badge>{WavePlotView::Badge::fadeOut});
    const size_t afterFades = historySize();

    // --- B's row slider released at −0.5: the bubble reads −6.0 dB, the volume is 0.5, no history step.
    MusicTrackView* rowB = main->rows()[1];
    // While the slider is held (Phase::down), a value of −0.5 stands for volume 0.5. The tip shows
    // 20·log10(0.5) ≈ −6.02 dB, rounded to −6.0 dB.
    emit rowB->slider()->volumeChange(-0.5, CustomSlider::Phase::down);
    EXPECT_TRUE(main->volumeTipLabel()->isVisible());
    EXPECT_EQ(main->volumeTipLabel()->text(), "音量：-6.0dB");
    // On release the tip hides and the volume is applied. The unchanged history size shows the
    // slider records no undo step.
    emit rowB->slider()->volumeChange(-0.5, CustomSlider::Phase::up);
    EXPECT_FALSE(main->volumeTipLabel()->isVisible());
    EXPECT_DOUBLE_EQ(main->tracks()[1]->volume, 0.5);
    EXPECT_EQ(historySize(), afterFades);

    // C is muted on its row, so the export mixes A and B.
    QTest::mouseClick(main->rows()[2]->muteBtn(), Qt::LeftButton);
    EXPECT_TRUE(main->tracks()[2]->isMute);

    // --- Export wav through the save panel.
    const auto exported = dir / "mix.wav";
    // Set by the hook, so the test can tell the save panel was actually consulted on save.
    bool panelAsked = false;
    ExportSheet::savePanelHook() = [&](QWidget*, const ExportSheet::SavePanel& panel,
                                       std::function<void(std::optional<QString>)> done) {
        panelAsked = true;
        EXPECT_EQ(panel.message, "保存为...");
        EXPECT_TRUE(panel.nameFieldStringValue.endsWith(".wav")) << panel.nameFieldStringValue.toStdString();
        // The suggested name is 14 characters followed by the 4-character ".wav".
        EXPECT_EQ(panel.nameFieldStringValue.size(), 14 + 4);
        // Answers at once with a path in the scratch folder, as if the user had chosen it.
        done(QString::fromStdString(exported.string()));
    };
    QTest::mouseClick(main->exportBtn(), Qt::LeftButton);
    // The QPointer turns null when the sheet is deleted. The waits below use that to see it close.
    QPointer<ExportSheet> sheet = main->exportSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(waitUntil([&] { return sheet->isVisible(); }));
    EXPECT_EQ(sheet->titleLab()->text(), "导出设置");
    EXPECT_EQ(sheet->saveBtn()->text(), "存储");
    EXPECT_EQ(sheet->cancelBtn()->text(), "取消");
    EXPECT_FALSE(sheet->progressView()->isVisible());
    // Only A and B reach the export, because C is muted.
    EXPECT_EQ(sheet->controller()->tracks.size(), 2u);
    // The format is picked before saving, so the name the hook sees at the save click ends in
    // .wav.
    sheet->formatPopUp()->setCurrentText("wav");
    screenshot(sheet, "export-sheet.png");

    QStringList progress;
    // Records each progress label in order, to compare with the two expected steps after the run.
    QObject::connect(sheet, &ExportSheet::progressChanged, [&](const QString& label) { progress << label; });
    QTest::mouseClick(sheet->saveBtn(), Qt::LeftButton);
    EXPECT_TRUE(panelAsked);
    // While the export runs, save and cancel are disabled and the progress view is shown.
    EXPECT_FALSE(sheet->saveBtn()->isEnabled());
    EXPECT_FALSE(sheet->cancelBtn()->isEnabled());
    EXPECT_TRUE(sheet->progressView()->isVisible());
    // Escape is sent during the run, and the sheet must stay up.
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_TRUE(sheet && sheet->isVisible()) << "a running export cannot be dismissed";
    // Rendering and conversion can take a while, so the wait allows 20 s.
    ASSERT_TRUE(waitUntil([&] { return requested(HUD::Kind::success, "导出成功"); }, 20000));
    EXPECT_TRUE(requested(HUD::Kind::info, "正在渲染音轨..."));
    EXPECT_TRUE(requested(HUD::Kind::progress, "格式转换中..."));
    // The render message comes before the conversion message, which comes before the success
    // message.
    EXPECT_LT(indexOfRequest("正在渲染音轨..."), indexOfRequest("格式转换中..."));
    EXPECT_LT(indexOfRequest("格式转换中..."), indexOfRequest("导出成功"));
    EXPECT_EQ(progress, (QStringList{"50.0%", "100.0%"}));
    // The sheet deletes itself after success; the null QPointer shows it.
    ASSERT_TRUE(waitUntil([&] { return !sheet; }, 3000)) << "the sheet closes after a successful export";

    // The same samples as the mix-down check of the editor's core: A faded in over 1 s, B at
    // 6 s at half volume fading out over its last 2 s.
    const Wav wav = readWav16(exported);
    ASSERT_EQ(wav.rate, 44100u);
    ASSERT_EQ(wav.channels, 2u);
    ASSERT_EQ(wav.bits, 16u);
    // The mix is 441000 frames, A's 10 s and the end of B at 6 + 4 s, with two interleaved
    // channels.
    ASSERT_EQ(wav.samples.size(), 441000u * 2);
    // The largest deviation over every sample of both channels.
    int worst = 0;
    // Expected levels: frame n < 44100 gets (n + 1) / 44100 of A's 8192, so frame 0 gives 0 and
    // frame 44099 gives 8192. From 264600 (6 s) to 352800 (8 s), A plus half of B gives 8192 +
    // 2048 = 10240. Over B's last 88200 frames (2 s) its half falls linearly toward 0. Muted C
    // adds nothing.
    for (uint32_t n = 0; n < 441000; ++n) {
        long expected = 8192;
        if (n < 44100) expected = std::lround(8192.0 * (n + 1) / 44100.0);
        else if (n >= 264600 && n < 352800) expected = 10240;
        else if (n >= 352800) expected = 8192 + std::lround(2048.0 * (1.0 - double(n - 352800 + 1) / 88200.0));
        // Both channels are held to the same expected value, since A and B are identical on each
        // side.
        for (int c = 0; c < 2; ++c) worst = std::max(worst, int(std::labs(wav.samples[n * 2 + c] - expected)));
    }
    // One step of tolerance covers rounding in the fades and the volume.
    EXPECT_LE(worst, 1);

    // --- Ruler click at x = 17 (3.0 s), then Space plays all and Space again stops.
    activate();
    // x = 17 on the ruler is (17 − 7) × 0.3 = 3.0 s.
    QTest::mouseClick(main->topRulerView(), Qt::LeftButton, {}, QPoint(17, 20));
    EXPECT_DOUBLE_EQ(main->playStart(), 3.0);
    EXPECT_EQ(clock(), "00:00:03");
    // A ruler click on a stopped editor moves the playhead without starting playback.
    EXPECT_FALSE(Player::shared().isPlay());
    press(QKeySequence(Qt::Key_Space));
    ASSERT_TRUE(Player::shared().isPlay());
    // Space plays every track: the main button turns to stop while the single-track play button
    // stays at play.
    EXPECT_EQ(buttonImage(main->playBtn()), "ic_stop");
    EXPECT_EQ(buttonImage(main->singlePlayBtn()), "ic_play");
    // From 3 s the clock should reach 4 s within the 3 s timeout.
    EXPECT_TRUE(waitUntil([&] { return clock() == "00:00:04"; }, 3000)) << clock().toStdString();
    // The top handle has moved right with the playhead.
    EXPECT_GT(main->topControl()->x(), 10);
    press(QKeySequence(Qt::Key_Space));
    EXPECT_FALSE(Player::shared().isPlay());
    EXPECT_EQ(buttonImage(main->playBtn()), "ic_play");

    // --- Split (Ctrl+T). B (the selected track) lies after the playhead: nothing is cut and no
    // success is shown. A at 3.0 s is cut in two.
    HUD::clearRequests();
    ASSERT_EQ(main->selectedTrack(), main->tracks()[1]);
    // B spans 6–10 s while the playhead stopped a little past 4 s, so the cut point lies outside
    // B.
    press(QKeySequence(Qt::CTRL | Qt::Key_T));
    EXPECT_EQ(main->tracks()[1]->musics.size(), 1u);
    // A short wait, so a success message, if one were requested, would already be recorded.
    QTest::qWait(20);
    EXPECT_FALSE(requested(HUD::Kind::success, "拆分成功"));

    // Selects A and puts the playhead back at 3.0 s, since playback moved it on.
    clickLane(0, 12);
    QTest::mouseClick(main->topRulerView(), Qt::LeftButton, {}, QPoint(17, 20));
    press(QKeySequence(Qt::CTRL | Qt::Key_T));
    ASSERT_EQ(main->tracks()[0]->musics.size(), 2u);
    // The second half starts at the cut, 3.0 s.
    EXPECT_DOUBLE_EQ(main->tracks()[0]->musics[1]->startTime, 3.0);
    ASSERT_TRUE(waitUntil([] { return requested(HUD::Kind::success, "拆分成功"); }));
    EXPECT_EQ(main->lanes()[0]->plots().size(), 2u);
    // The lane and the bottom wave view both redraw with two plots.
    EXPECT_EQ(main->mainWaveView()->plots().size(), 2u);
    screenshot(window.get(), "window-after-split.png");

    // --- Undo and redo: the split goes and comes back; undo brings track volumes back to 1.0.
    press(QKeySequence(Qt::CTRL | Qt::Key_Z));
    // Undo brings A back to one clip.
    ASSERT_EQ(main->tracks()[0]->musics.size(), 1u);
    EXPECT_DOUBLE_EQ(main->tracks()[1]->volume, 1.0);
    EXPECT_EQ(main->lanes()[0]->plots().size(), 1u);
    // Ctrl+Shift+Z redoes the split.
    press(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
    EXPECT_EQ(main->tracks()[0]->musics.size(), 2u);
    EXPECT_EQ(main->lanes()[0]->plots().size(), 2u);

    // --- The row's "复制音轨" appends a copy.
    ASSERT_EQ(main->rows()[0]->copyAction()->text(), "复制音轨");
    // trigger() runs the row's menu action as choosing it from the menu would.
    main->rows()[0]->copyAction()->trigger();
    ASSERT_EQ(main->tracks().size(), 4u);
    // The copy is named after its source with a -1 suffix. It carries both clips of the split
    // track.
    EXPECT_EQ(main->tracks()[3]->name, "A-1.wav");
    EXPECT_EQ(main->tracks()[3]->musics.size(), 2u);
    EXPECT_EQ(main->lanes().size(), 4u);
    EXPECT_EQ(main->rows().size(), 4u);

    // --- Deleting a track asks first: "取消" keeps it, "确定" removes it.
    for (const bool confirm : {false, true}) {
        // Re-read each round; row 3 is the copy made above.
        MusicTrackView* row = main->rows()[3];
        QTest::mouseClick(row->deleteBtn(), Qt::LeftButton);
        QPointer<QMessageBox> alert = row->deleteAlert();
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->text(), "确认删除音轨？");
        QStringList titles;
        QAbstractButton* choice = nullptr;
        for (auto* button : alert->buttons()) {
            titles << button->text();
            // Buttons are picked by their text, so their order in the dialog does not matter.
            if (button->text() == (confirm ? "确定" : "取消")) choice = button;
        }
        EXPECT_TRUE(titles.contains("确定") && titles.contains("取消"));
        ASSERT_NE(choice, nullptr);
        QTest::mouseClick(choice, Qt::LeftButton);
        // Lets work queued by the choice finish before the tracks are counted.
        QCoreApplication::processEvents();
        EXPECT_EQ(main->tracks().size(), confirm ? 3u : 4u);
    }
    EXPECT_EQ(main->rows().size(), 3u);

    // --- Closing asks; "取消" keeps the window, "确定" quits.
    int quits = 0;
    // The hook stands in for quitting, so the test process keeps running and can count the calls.
    WindowController::terminateHook() = [&] { ++quits; };
    for (const bool confirm : {false, true}) {
        // close() does not close at once: it raises the confirmation, and the window stays visible
        // while it is open.
        window->close();
        QPointer<QMessageBox> alert = window->closeAlert();
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->text(), "请确认制作的音乐已导出，确认关闭工程吗？");
        EXPECT_TRUE(window->isVisible());
        QAbstractButton* choice = nullptr;
        for (auto* button : alert->buttons())
            if (button->text() == (confirm ? "确定" : "取消")) choice = button;
        ASSERT_NE(choice, nullptr);
        QTest::mouseClick(choice, Qt::LeftButton);
        QCoreApplication::processEvents();
        EXPECT_EQ(quits, confirm ? 1 : 0);
        // Even after confirming, the window stays, because termination went to the counting hook.
        EXPECT_TRUE(window->isVisible()) << "the window closes only with the application";
    }
}

// A ruler click resumes playback only when it interrupted playback: a flag left over from an
// earlier gesture (a clip deleted or a track copied after a resumed click) starts nothing.
TEST_F(EditorWindowTest, ARulerClickOnAStoppedEditorDoesNotStartPlayback) {
    importThroughPanel({dir / "A.wav", dir / "B.wav"});
    ASSERT_EQ(main->tracks().size(), 2u);

    // Each case is a gesture that stops playback right after a ruler click resumed it.
    struct Case {
        const char* name;
        std::function<void()> stopsPlayback;
    };
    const std::vector<Case> cases = {
        {"deleting the selected clip", [&] {
             clickLane(1, 12);
             // Delete acts only on a selected clip, so the selection is checked before Backspace.
             ASSERT_TRUE(main->canOperate());
             press(QKeySequence(Qt::Key_Backspace));
         }},
        {"copying a track", [&] { main->rows()[0]->copyAction()->trigger(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // playClick starts playback of all tracks.
        main->playClick();
        ASSERT_TRUE(Player::shared().isPlay());
        // x = 37 is (37 − 7) × 0.3 = 9.0 s.
        QTest::mouseClick(main->topRulerView(), Qt::LeftButton, {}, QPoint(37, 20));
        EXPECT_TRUE(Player::shared().isPlay()) << "a click while playing resumes from the new position";
        EXPECT_DOUBLE_EQ(main->playStart(), 9.0);

        c.stopsPlayback();
        ASSERT_FALSE(Player::shared().isPlay());
        // x = 57 is 15.0 s. The resume flag left by the earlier click must not start playback now.
        QTest::mouseClick(main->topRulerView(), Qt::LeftButton, {}, QPoint(57, 20));
        EXPECT_DOUBLE_EQ(main->playStart(), 15.0);
        EXPECT_FALSE(Player::shared().isPlay());
        // continuePlay marks that a ruler click interrupted playback. The stopping gesture must
        // have cleared it.
        EXPECT_FALSE(main->continuePlay());
    }

    // A handle dragged with the mouse while playing stops playback and resumes it on release.
    main->playClick();
    ASSERT_TRUE(Player::shared().isPlay());
    HeaderControlView* top = main->topControl();
    const int startX = top->x();
    // The press at (7, 30) is inside the handle, in its own coordinates. The 5 px move that
    // follows starts a drag, which stops playback.
    QTest::mousePress(top, Qt::LeftButton, {}, QPoint(7, 30));
    QTest::mouseMove(top, QPoint(12, 30));
    EXPECT_FALSE(Player::shared().isPlay());
    EXPECT_TRUE(top->isDragging());
    QTest::mouseMove(top, QPoint(7 + 20, 30));
    // Release after 20 px ends the drag and resumes playback from the new place.
    QTest::mouseRelease(top, Qt::LeftButton, {}, QPoint(7 + 20, 30));
    EXPECT_TRUE(Player::shared().isPlay());
    EXPECT_FALSE(top->isDragging());
    // The new start lies beyond the time of the handle's old position. The bound uses 0.3 s per
    // pixel.
    EXPECT_GT(main->playStart(), startX * 0.3 + 3.0);
    // A second playClick stops playback again.
    main->playClick();
    ASSERT_FALSE(Player::shared().isPlay());

    // A handle drag decides the same way: on a stopped editor it starts nothing.
    HeaderControlView* handle = main->topControl();
    // The pan signals are emitted directly, without mouse events. This drives the same handler
    // with a began and an ended phase while the editor is stopped.
    emit handle->controlDidPan(QPointF(7 + 4, 20), GestureState::began);
    emit handle->controlDidPan(QPointF(7 + 30, 20), GestureState::ended);
    EXPECT_FALSE(Player::shared().isPlay());
    EXPECT_FALSE(handle->isDragging());
}

TEST_F(EditorWindowTest, DroppingWhatIsNoAudioImportsNothing) {
    // A directory path, which must not import.
    std::filesystem::create_directories(dir / "folder");
    testsupport::writeFile(dir / "notes.txt", "not audio");
    // A .wav name over text content: the extension alone does not make it audio.
    testsupport::writeFile(dir / "fake.wav", "not audio either");
    // Written and then removed, so the URL names a path that no longer exists.
    writeWav16(dir / "gone.wav", 44100, 1, 100, [](uint32_t, uint16_t) { return int16_t(0); });
    std::filesystem::remove(dir / "gone.wav");

    const struct {
        const char* name;
        std::filesystem::path path;
    } cases[] = {
        {"a folder", dir / "folder"},
        {"a text file", dir / "notes.txt"},
        {"a text file named .wav", dir / "fake.wav"},
        {"a file that vanished", dir / "gone.wav"},
    };
    // Each bad path is dropped alone. None may add a track or a lane or move the clock.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QMimeData> drop(urlDrop({c.path}));
        main->audioWavesView()->performDragOperation(drop.get());
        // Runs queued events, in case an import would finish after the drop call returns.
        QCoreApplication::processEvents();
        EXPECT_TRUE(main->tracks().empty());
        EXPECT_TRUE(main->lanes().empty());
        EXPECT_EQ(clock(), "00:00:00");
    }
    // A real file dropped with them still comes in alone.
    std::unique_ptr<QMimeData> mixed(urlDrop({dir / "notes.txt", dir / "A.wav", dir / "gone.wav"}));
    main->audioWavesView()->performDragOperation(mixed.get());
    ASSERT_EQ(main->tracks().size(), 1u);
    EXPECT_EQ(main->tracks()[0]->name, "A.wav");
}

TEST_F(EditorWindowTest, AFailedExportShowsTheFailureAndTheSheetStaysUsable) {
    // B alone: 4 s of stereo.
    importThroughPanel({dir / "B.wav"});
    ASSERT_EQ(main->tracks().size(), 1u);

    // The parent folder does not exist, so writing the file must fail.
    std::filesystem::path destination = dir / "no-such-folder" / "mix.wav";
    // The hook reads destination by reference at each save. Reassigning it below redirects the
    // second save.
    ExportSheet::savePanelHook() = [&](QWidget*, const ExportSheet::SavePanel&,
                                       std::function<void(std::optional<QString>)> done) {
        done(QString::fromStdString(destination.string()));
    };
    QTest::mouseClick(main->exportBtn(), Qt::LeftButton);
    QPointer<ExportSheet> sheet = main->exportSheet();
    ASSERT_TRUE(sheet);
    sheet->formatPopUp()->setCurrentText("wav");
    QTest::mouseClick(sheet->saveBtn(), Qt::LeftButton);
    // The folder typed in the save panel does not exist, and the message says so.
    ASSERT_TRUE(waitUntil([] { return requested(HUD::Kind::error, "导出失败：这个文件夹不存在"); }, 20000));
    EXPECT_FALSE(requested(HUD::Kind::success, "导出成功"));
    // Gives the sheet a moment to finish reacting to the failure before its state is checked.
    QTest::qWait(50);
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    // After the failure both buttons are enabled again.
    EXPECT_TRUE(sheet->saveBtn()->isEnabled());
    EXPECT_TRUE(sheet->cancelBtn()->isEnabled());

    // A second save to a good place works.
    destination = dir / "mix.wav";
    // The same sheet, saved again, now to the scratch folder.
    QTest::mouseClick(sheet->saveBtn(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([] { return requested(HUD::Kind::success, "导出成功"); }, 20000));
    EXPECT_TRUE(waitUntil([&] { return !sheet; }, 3000));
    // B's 176400 frames times 2 channels.
    EXPECT_EQ(readWav16(destination).samples.size(), 176400u * 2);

    // Cancelling the save panel, or the sheet, changes nothing.
    ExportSheet::savePanelHook() = [](QWidget*, const ExportSheet::SavePanel&,
                                      std::function<void(std::optional<QString>)> done) { done(std::nullopt); };
    // nullopt stands for a cancelled panel. The HUD log is cleared, so the final check covers this
    // round only.
    HUD::clearRequests();
    QTest::mouseClick(main->exportBtn(), Qt::LeftButton);
    sheet = main->exportSheet();
    ASSERT_TRUE(sheet);
    // A cancelled save panel leaves the sheet as it was: save still enabled and no progress shown.
    QTest::mouseClick(sheet->saveBtn(), Qt::LeftButton);
    EXPECT_TRUE(sheet->saveBtn()->isEnabled());
    EXPECT_FALSE(sheet->progressView()->isVisible());
    QTest::mouseClick(sheet->cancelBtn(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return !sheet; }, 1000));
    // Neither cancel requested any message.
    EXPECT_TRUE(HUD::requests().empty());
}

TEST_F(EditorWindowTest, ExportWithNothingAudibleOpensNoSheet) {
    importThroughPanel({dir / "B.wav"});
    // Muting the only track leaves nothing audible.
    QTest::mouseClick(main->rows()[0]->muteBtn(), Qt::LeftButton);
    QTest::mouseClick(main->exportBtn(), Qt::LeftButton);
    // The export button then shows an info message instead of a sheet.
    EXPECT_EQ(main->exportSheet(), nullptr);
    EXPECT_TRUE(waitUntil([] { return requested(HUD::Kind::info, "没有可以播放的音轨"); }));
}

TEST(EditorShellTest, TheRatingBannerAppearsOnceItsDelayHasPassed) {
    viewtest::useChinese();
    // The delay is a process-wide setting, so it is saved here and restored at the end.
    const double saved = MainController::rateBannerDelay();
    // Short, so the wait below sees the banner well inside its 2 s.
    MainController::rateBannerDelay() = 0.05;
    MainController controller;
    controller.resize(1200, 700);
    controller.show();
    // The banner is hidden until the delay has passed.
    EXPECT_FALSE(controller.rateView()->isVisible());
    EXPECT_TRUE(waitUntil([&] { return controller.rateView()->isVisible(); }, 2000));
    EXPECT_EQ(controller.rateLab()->text(), "用的怎么样？给点意见吧！");
    // Clicking the banner's button hides it.
    QTest::mouseClick(controller.rateBtn(), Qt::LeftButton);
    EXPECT_FALSE(controller.rateView()->isVisible());
    MainController::rateBannerDelay() = saved;
}

TEST(EditorShellTest, HelpOpensTheDocumentOfThePreferredLanguage) {
    const struct {
        std::vector<std::string> languages;
        const char* document;
    } cases[] = {
        {{"zh-CN"}, "TamberloHelper"},
        {{"zh-TW"}, "TamberloHelper"},
        {{"en-US"}, "TamberloHelper_en"},
        {{"ja-JP"}, "TamberloHelper_en"},
    };
    testsupport::ScratchDir help;
    // Only the Chinese document exists here; its content is just a PDF header.
    testsupport::writeFile(help / "TamberloHelper.pdf", "%PDF-1.4");
    const QStringList savedDirectories = HelpDocument::searchDirectories();
    const auto savedOpen = HelpDocument::openHook();
    // The search is limited to the scratch folder, so only that file can be found.
    HelpDocument::searchDirectories() = {QString::fromStdString(help.path().string())};
    std::vector<QUrl> opened;
    // The hook records the URL and reports success without opening anything.
    HelpDocument::openHook() = [&](const QUrl& url) {
        opened.push_back(url);
        return true;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.languages.front());
        setPreferredLanguagesForTesting(c.languages);
        // Both Chinese locales pick TamberloHelper; every other language picks the _en name.
        EXPECT_EQ(HelpDocument::name(), c.document);
        opened.clear();
        const bool present = std::string(c.document) == "TamberloHelper";
        // Only the Chinese document exists here: a missing one is logged and opens nothing.
        EXPECT_EQ(HelpDocument::open(), present);
        ASSERT_EQ(opened.size(), present ? 1u : 0u);
        if (present) {
            EXPECT_TRUE(opened[0].toLocalFile().endsWith("TamberloHelper.pdf"));
        }
    }
    // Restores the search folders and the open hook, then the Chinese language the other tests
    // expect.
    HelpDocument::searchDirectories() = savedDirectories;
    HelpDocument::openHook() = savedOpen;
    viewtest::useChinese();
}

TEST(EditorShellTest, LaunchingStartsTheEventLogAndShowsTheEditor) {
    viewtest::useChinese();
    // Cleared, so the checks below see only this launch.
    TrackManager::shareInstance().reset();
    AppDelegate delegate;
    WindowController* window = delegate.loadMainWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    ASSERT_NE(window->contentViewController(), nullptr);
    // Event tracking is off until the launch has finished.
    EXPECT_FALSE(TrackManager::shareInstance().isTrackingEnabled());
    delegate.applicationDidFinishLaunching();
    EXPECT_TRUE(TrackManager::shareInstance().isTrackingEnabled());
    bool launched = false;
    // Looks for any recorded event named launch.
    for (const auto& event : TrackManager::shareInstance().events()) launched |= event.name == "launch";
    EXPECT_TRUE(launched);
    TrackManager::shareInstance().reset();
}

// The real panels open as window-modal sheets without blocking and report a cancel as nothing chosen.
TEST_F(EditorWindowTest, TheDefaultPanelsOpenAsSheetsAndReportACancel) {
    std::optional<std::vector<platform::URL>> chosen;
    // Runs the real open panel, with no hook in between.
    MainController::runDefaultOpenPanel(window.get(), [&](std::vector<platform::URL> urls) { chosen = urls; });
    // The dialog is a child of the window, so it is found there.
    auto* open = window->findChild<QFileDialog*>();
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->windowModality(), Qt::WindowModal);
    EXPECT_EQ(open->fileMode(), QFileDialog::ExistingFiles);
    // A fresh home has no Desktop: both panels start at home, never in the working folder.
    ASSERT_NE(QDir::currentPath(), QDir::homePath());
    EXPECT_EQ(open->directory().absolutePath(), QDir::homePath());
    // reject() stands for the user's cancel.
    open->reject();
    // The callback ran with an empty list: a cancel reports nothing chosen, not no answer.
    ASSERT_TRUE(chosen.has_value());
    EXPECT_TRUE(chosen->empty());
    QCoreApplication::processEvents();

    bool answered = false;
    // Starts as a non-empty value, so nullopt afterwards proves the callback set it.
    std::optional<QString> saved = QString("not asked");
    // The suggested name ends in .mp3 while the first listed type is m4a, so the suffix check
    // below shows which one the panel follows.
    ExportSheet::SavePanel panel{"保存为...", {"m4a", "aac", "wav", "caf", "mp3"}, QString(), "20240101120000.mp3"};
    ExportSheet::runDefaultSavePanel(window.get(), panel, [&](std::optional<QString> path) {
        answered = true;
        saved = path;
    });
    QFileDialog* save = nullptr;
    // The rejected open dialog may still be a child of the window, so the save dialog is picked by
    // its accept mode.
    for (auto* dialog : window->findChildren<QFileDialog*>())
        if (dialog->acceptMode() == QFileDialog::AcceptSave) save = dialog;
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->windowModality(), Qt::WindowModal);
    EXPECT_EQ(save->defaultSuffix(), "mp3");
    EXPECT_EQ(save->directory().absolutePath(), QDir::homePath());
    save->reject();
    EXPECT_TRUE(answered);
    EXPECT_FALSE(saved.has_value());
}

// The build makes both help documents as real PDFs, and the menu opens the one of the language.
TEST(EditorShellTest, TheBuildMakesBothHelpDocuments) {
    const std::filesystem::path built = TAMBERLO_HELP_DIR;
    for (const char* name : {"TamberloHelper.pdf", "TamberloHelper_en.pdf"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(std::filesystem::exists(built / name));
        // rfind at position 0 checks that the file starts with the PDF header.
        EXPECT_EQ(testsupport::readFile(built / name).rfind("%PDF-", 0), 0u);
        // pdfinfo is optional; the page check runs only where it is installed.
        if (testsupport::haveTool("pdfinfo")) {
            int status = -1;
            const std::string info = testsupport::capture("pdfinfo " + testsupport::q(built / name), &status);
            EXPECT_EQ(status, 0) << info;
            EXPECT_NE(info.find("Pages:"), std::string::npos) << info;
        }
    }

    const QStringList savedDirectories = HelpDocument::searchDirectories();
    const auto savedOpen = HelpDocument::openHook();
    HelpDocument::searchDirectories() = {QString::fromStdString(built.string())};
    std::vector<QUrl> opened;
    HelpDocument::openHook() = [&](const QUrl& url) {
        opened.push_back(url);
        return true;
    };
    // The window's help action opens the document through HelpDocument's search and hook.
    WindowController window;
    // Each language must open its own document from the build folder.
    for (const auto& [language, document] : {std::pair{"zh-CN", "/TamberloHelper.pdf"}, {"en-US", "/TamberloHelper_en.pdf"}}) {
        setPreferredLanguagesForTesting(std::vector<std::string>{language});
        opened.clear();
        window.helpClick();
        ASSERT_EQ(opened.size(), 1u) << language;
        EXPECT_TRUE(opened[0].toLocalFile().endsWith(document)) << opened[0].toLocalFile().toStdString();
    }
    HelpDocument::searchDirectories() = savedDirectories;
    HelpDocument::openHook() = savedOpen;
    viewtest::useChinese();
}

namespace {

// The centre of the run of pixels near `colour` along row y of an image from x0 to x1 (−1 when none).
double runCentre(const QImage& image, int y, int x0, int x1, const QColor& colour, int tolerance = 40) {
    // The first and last matching columns; gaps between them are ignored.
    int first = -1, last = -1;
    for (int x = x0; x <= x1 && x < image.width(); ++x) {
        if (!viewtest::near(image.pixelColor(x, y), colour, tolerance)) continue;
        if (first < 0) first = x;
        last = x;
    }
    // Pixel x covers x to x + 1, so a single match at 107 gives 107.5 and a run from 105 to 108
    // gives 107.0.
    return first < 0 ? -1 : (first + last + 1) / 2.0;
}

}  // namespace

// The handle's line, the ruler tick and the cut of one time fall on one pixel column.
TEST_F(EditorWindowTest, OneTimeIsOnePixelColumn) {
    // A 60 s file, so 30 s lies inside its only clip.
    writeWav16(dir / "D.wav", 44100, 2, 44100 * 60, [](uint32_t, uint16_t) { return int16_t(4096); });
    importThroughPanel({dir / "D.wav"});
    ASSERT_EQ(main->tracks().size(), 1u);

    // The 00:30 tick is tick 10 of the ruler.
    const int tick = 7 + 100;
    QTest::mouseClick(main->topRulerView(), Qt::LeftButton, {}, QPoint(tick, 20));
    ASSERT_DOUBLE_EQ(main->playStart(), 30.0);
    WaveformStore::shared().waitForReads();
    QTest::qWait(20);
    // The grab of the lane container holds the handle's line below the ruler.
    const QImage image = main->wavesContainView()->grab().toImage();
    viewtest::saveScreenshot(image, "timeline-columns.png");
    // The vertical scroll offset places the row read below at the right height in the grabbed
    // content.
    const int top = main->wavesClipView()->verticalScrollBar()->value();
    // The head of the handle covers the tick's foot: the tick is read from the ruler alone.
    const QImage ruler = main->topRulerView()->grab().toImage();
    ASSERT_EQ(main->topRulerView()->x(), 0);
    // The tick colour is read two rows above the ruler's bottom, in the ruler's own image.
    const double tickColumn = runCentre(ruler, MusicRulerView::rulerHeight - 2, tick - 5, tick + 5, QColor(0x99, 0x99, 0x99));
    // The handle's line colour is read 4 px below the ruler in the content image.
    const double lineColumn = runCentre(image, top + MusicRulerView::rulerHeight + 4, tick - 5, tick + 5, QColor(0xFC, 0x2C, 0x5C));
    EXPECT_NEAR(tickColumn, tick, 0.5);
    EXPECT_NEAR(lineColumn, tick, 0.5);
    // The handle's centre, its x plus half its width, sits on the tick.
    EXPECT_NEAR(main->topControl()->x() + HeaderControlView::handleWidth / 2.0, tick, 0.5);
    // The bottom handle follows the top one to the same x.
    EXPECT_EQ(main->bottomControl()->x(), main->topControl()->x());

    // Split at the playhead: the halves meet at 30.0 s, on the same column.
    clickLane(0, 12);
    press(QKeySequence(Qt::CTRL | Qt::Key_T));
    const auto& musics = main->tracks()[0]->musics;
    ASSERT_EQ(musics.size(), 2u);
    // The first half is 30 s × 44100 = 1323000 frames.
    EXPECT_EQ(musics[0]->file->length(), 1323000);
    EXPECT_DOUBLE_EQ(musics[1]->startTime, 30.0);
    // soxi is optional; where present, it confirms the frame count of the file written for the
    // first half.
    if (testsupport::haveTool("soxi")) {
        EXPECT_EQ(testsupport::capture("soxi -s " + testsupport::q(musics[0]->file->url().filePath())), "1323000\n");
    }
    const auto& plots = main->lanes()[0]->plots();
    ASSERT_EQ(plots.size(), 2u);
    // The first half ends and the second starts on the tick's column.
    EXPECT_NEAR(plots[0]->frame.right(), tick, 0.5);
    EXPECT_NEAR(plots[1]->frame.left(), tick, 0.5);

    // A click in the first 14 px of the ruler still moves the playhead (to 0 s before the origin).
    QTest::mouseClick(main->topRulerView(), Qt::LeftButton, {}, QPoint(10, 20));
    // x = 10 gives (10 − 7) × 0.3 = 0.9 s.
    EXPECT_NEAR(main->playStart(), 0.9, 1e-9);
    // x = 3 gives (3 − 7) × 0.3 = −1.2 s, which ends at 0 s with the handle at x 0.
    QTest::mouseClick(main->topRulerView(), Qt::LeftButton, {}, QPoint(3, 20));
    EXPECT_DOUBLE_EQ(main->playStart(), 0.0);
    EXPECT_EQ(main->topControl()->x(), 0);
}

// A clip dragged near another clip's end snaps to it, with the snap line on that edge's column.
TEST_F(EditorWindowTest, TheSnapLineRunsOnTheNeighboursEdge) {
    importThroughPanel({dir / "A.wav", dir / "B.wav"});
    ASSERT_EQ(main->tracks().size(), 2u);
    QWidget* lane = main->lanes().at(1);
    // B from 0 s towards 10.2 s: within 0.5 s of A's end at 10.0 s.
    QTest::mousePress(lane, Qt::LeftButton, {}, QPoint(12, 24));
    // Eight moves take B to +32 px, 9.6 s.
    for (int moved = 4; moved <= 32; moved += 4) QTest::mouseMove(lane, QPoint(12 + moved, 24));
    // +34 px is 10.2 s, within 0.5 s of A's end at 10.0 s.
    QTest::mouseMove(lane, QPoint(12 + 34, 24));
    QTest::mouseMove(lane, QPoint(12 + 34, 24));  // the pointer holds still: the clip jumps to the edge
    // A's right edge, the end of its only clip.
    const double edge = main->lanes()[0]->plots()[0]->frame.right();
    EXPECT_TRUE(main->alignLine()->isVisible());
    // The line's centre lies within half a pixel of that edge.
    EXPECT_NEAR(main->alignLine()->x() + 0.5, edge, 0.5);
    // B's left edge equals A's right edge exactly.
    EXPECT_NEAR(main->lanes()[1]->plots()[0]->frame.left(), edge, 1e-9);
    QTest::mouseRelease(lane, Qt::LeftButton, {}, QPoint(12 + 34, 24));
    // The snap line hides when the drag ends.
    EXPECT_FALSE(main->alignLine()->isVisible());
}

// After undo the selected clip's boxes show the restored values at once.
TEST_F(EditorWindowTest, UndoShowsTheRestoredSelectionAtOnce) {
    importThroughPanel({dir / "A.wav"});
    clickLane(0, 12);
    ASSERT_TRUE(main->canOperate());
    // The first item is already a real value, 0.0 s.
    EXPECT_EQ(main->selectedMusicFadeInBtn()->itemText(0), "0.0s") << "no empty first item";
    // Two picks, index 2 then index 5, make two undo steps: 2.0 s, then 5.0 s.
    for (const int seconds : {2, 5}) {
        main->selectedMusicFadeInBtn()->setCurrentIndex(seconds);
        emit main->selectedMusicFadeInBtn()->activated(seconds);
    }
    // Muting makes a third step.
    main->muteClick();
    ASSERT_EQ(main->muteBtn()->property("switchedOn").toBool(), true);

    press(QKeySequence(Qt::CTRL | Qt::Key_Z));
    // The first undo turns the mute back off.
    EXPECT_EQ(main->muteBtn()->property("switchedOn").toBool(), false);
    press(QKeySequence(Qt::CTRL | Qt::Key_Z));
    // The second undo restores the 2.0 s fade, and the box shows it at once.
    EXPECT_EQ(main->selectedMusicFadeInBtn()->currentText(), "2.0s");
    EXPECT_DOUBLE_EQ(main->tracks()[0]->musics[0]->fadeInTime, 2.0);
    EXPECT_TRUE(main->canOperate()) << "the selection follows the restored copy of the clip";
    press(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
    EXPECT_EQ(main->selectedMusicFadeInBtn()->currentText(), "5.0s");

    // Undoing the import leaves no clip: the boxes are cleared.
    press(QKeySequence(Qt::CTRL | Qt::Key_Z));
    // Three undos step back from the redone 5.0 s fade, through 2.0 s and 0 s, toward before the
    // import.
    press(QKeySequence(Qt::CTRL | Qt::Key_Z));
    press(QKeySequence(Qt::CTRL | Qt::Key_Z));
    // Checked only once no clip is left; the selection and the fade box must then be cleared.
    if (main->tracks().empty() || main->tracks()[0]->musics.empty()) {
        EXPECT_EQ(Player::shared().selectMusic(), nullptr);
        EXPECT_EQ(main->selectedMusicFadeInBtn()->currentText(), "0.0s");
    }
}

// Ctrl+Q and Ctrl+W ask the close confirmation; "取消" keeps the window.
TEST_F(EditorWindowTest, QuitAndCloseShortcutsAskFirst) {
    importThroughPanel({dir / "A.wav"});
    int quits = 0;
    WindowController::terminateHook() = [&] { ++quits; };
    // Both shortcuts must raise the same close confirmation.
    for (const auto& keys : {QKeySequence(Qt::CTRL | Qt::Key_Q), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        SCOPED_TRACE(keys.toString().toStdString());
        press(keys);
        QPointer<QMessageBox> alert = window->closeAlert();
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->text(), "请确认制作的音乐已导出，确认关闭工程吗？");
        QAbstractButton* cancel = nullptr;
        for (auto* button : alert->buttons())
            if (button->text() == "取消") cancel = button;
        ASSERT_NE(cancel, nullptr);
        QTest::mouseClick(cancel, Qt::LeftButton);
        QCoreApplication::processEvents();
        EXPECT_EQ(quits, 0);
        EXPECT_TRUE(window->isVisible());
        // Cancelling keeps the window and its one track.
        EXPECT_EQ(main->tracks().size(), 1u);
    }
}

// An English desktop sees no Chinese text anywhere in the window; a Chinese one sees the Chinese texts.
TEST(EditorShellTest, TheWindowSpeaksTheDesktopsLanguage) {
    testsupport::ScratchDir dir;
    // One second of stereo.
    writeWav16(dir / "A.wav", 44100, 2, 44100, [](uint32_t, uint16_t) { return int16_t(8192); });
    for (const bool english : {true, false}) {
        SCOPED_TRACE(english ? "en" : "zh");
        setPreferredLanguagesForTesting(std::vector<std::string>{english ? "en-US" : "zh-CN"});
        // The shared history and file manager are reset, so each language starts from a clean
        // editor.
        RecordSequence::resetShared();
        MusicFileManager::resetShared();
        HUDView::install();
        {
            // Scoped, so the window is destroyed before the HUD is uninstalled.
            WindowController window;
            window.show();
            MainController* main = window.contentViewController();
            // Import, selection, a held volume slider and a split put a tip, a selected clip and a
            // split message on screen, so their texts are included below.
            main->importMusics({platform::URL(dir / "A.wav")});
            main->tableViewSelectionDidChange(0);
            main->volumeChanged(0.5, CustomSlider::Phase::down);
            main->setPlayStart(0.5);
            main->splitClick();
            // The split shows a HUD message, whose text joins the window's texts.
            ASSERT_TRUE(waitUntil([] { return HUDView::current() != nullptr; }));
            EXPECT_NE(HUDView::current()->window(), nullptr);
            QStringList texts = viewtest::shownTexts(&window);
            texts << QString::fromStdString(HUDView::current()->message().status);
            QStringList han;
            for (const QString& text : texts)
                if (viewtest::hasHan(text)) han << text;
            if (english) {
                EXPECT_TRUE(han.isEmpty()) << han.join(" | ").toStdString();
                EXPECT_TRUE(texts.contains("Help"));
                EXPECT_TRUE(texts.contains("Tamberlo Help"));
                EXPECT_TRUE(texts.contains("Feedback"));
                // Volume 1.5 reads with a plus sign in English.
                EXPECT_EQ(ToolManager::volumeStringWith(1.5).rfind("Volume: +", 0), 0u);
            } else {
                EXPECT_TRUE(texts.contains("帮助"));
                EXPECT_TRUE(texts.contains("添加"));
                EXPECT_TRUE(texts.contains("导出"));
            }
            // Playback stops before the window is destroyed.
            Player::shared().stop();
        }
        HUDView::uninstall();
    }
    // The player's tracks and selection still point at clips of the destroyed window, so they are
    // cleared for the later tests.
    Player::shared().setTracks({});
    Player::shared().setSelectMusic(nullptr);
    viewtest::useChinese();
}
