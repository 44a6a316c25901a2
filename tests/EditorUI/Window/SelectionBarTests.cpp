// The bar under the lanes and what acts on it: the bar always names the track whose clip it shows
// and the clip commands act on that clip; the total length is right after every edit; the track
// commands that the rows' menus show act from the keyboard.
#include "EditorUI/Views/MusicTrackView.h"
#include "EditorUI/Views/MusicWaveView.h"
#include "EditorUI/Views/WaveformStore.h"
#include "EditorUI/Window/MainController.h"
#include "EditorUI/Window/WindowController.h"
#include "EditorUI/support/ViewFixtures.h"
#include "TamberloMac/EditorFixtures.h"
#include "TamberloMac/Interface/ToolManager.h"
#include "TamberloMac/Playback/Player.h"
#include "Widgets/ElidedLabel.h"
#include "main/TestSupport.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace tamberlo;
using viewtest::waitUntil;

namespace {

QString timeText(double seconds) { return QString::fromStdString(ToolManager::timeStringWith(seconds)); }

class SelectionBarTest : public ::testing::Test {
protected:
    void SetUp() override {
        viewtest::startEditor();
        savedTerminate = WindowController::terminateHook();
        WindowController::terminateHook() = [] {};
        // A.wav 20 s, B.wav 4 s: mono 8 kHz keeps the files small.
        editortest::writeWav16(dir / "A.wav", 8000, 1, 8000 * 20, [](uint32_t, uint16_t) { return int16_t(8192); });
        editortest::writeWav16(dir / "B.wav", 8000, 1, 8000 * 4, [](uint32_t, uint16_t) { return int16_t(4096); });
        window = std::make_unique<WindowController>();
        ASSERT_TRUE(viewtest::showActive(window.get()));
        main = window->contentViewController();
    }

    void TearDown() override {
        WindowController::terminateHook() = savedTerminate;
        window.reset();
        viewtest::settleEditor();
    }

    void import(const char* name) { main->importMusics({platform::URL(dir / name)}); }

    // A click on the first clip of a lane, as the user selects it.
    void clickClip(size_t lane) { QTest::mouseClick(main->lanes().at(lane), Qt::LeftButton, {}, QPoint(20, 24)); }

    // Keys as the user types them into the window, which has the keyboard again by then.
    void press(const QKeySequence& keys) {
        window->activateWindow();
        ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == window.get(); }));
        QTest::keySequence(window.get(), keys);
        QCoreApplication::processEvents();
    }

    std::string totalShown() const { return main->allTrackTimeTf()->text().toStdString(); }

    // The bar names the selected track; the clip it shows is one that track holds (its times and
    // mute state), or no clip at all (zeros, mute off, no fades).
    void expectBarAgrees() {
        const auto track = main->selectedTrack();
        const auto music = Player::shared().selectMusic();
        EXPECT_EQ(main->selectedMusicLab()->fullText().toStdString(), track ? track->name : "选中的音乐");
        if (music) {
            EXPECT_TRUE(main->canOperate()) << "the bar shows a clip that its track does not hold";
            EXPECT_EQ(main->selectedMusicStart()->text(), timeText(music->startTime));
            EXPECT_EQ(main->selectedMusicEnd()->text(), timeText(music->startTime + music->duration()));
            EXPECT_EQ(main->selectedMusicDuration()->text(), timeText(music->duration()));
            EXPECT_EQ(main->muteBtn()->property("switchedOn").toBool(), music->isMute);
        } else {
            for (QLabel* field : {main->selectedMusicStart(), main->selectedMusicEnd(), main->selectedMusicDuration()})
                EXPECT_EQ(field->text(), timeText(0));
            EXPECT_FALSE(main->muteBtn()->property("switchedOn").toBool());
            EXPECT_EQ(main->selectedMusicFadeInBtn()->currentText(), "0.0s");
        }
    }

    testsupport::ScratchDir dir;
    std::unique_ptr<WindowController> window;
    MainController* main = nullptr;
    std::function<void()> savedTerminate;
};

}  // namespace

// A's clip is selected and muted, then the user turns to track B in one of the ways a user does:
// the bar and the commands stay on one clip of one track, and B's own clip is reachable at once.
TEST_F(SelectionBarTest, TheBarShowsAndActsOnOneClipOfOneTrack) {
    import("A.wav");
    import("B.wav");
    ASSERT_EQ(main->tracks().size(), 2u);
    const auto a = main->tracks()[0];
    const auto b = main->tracks()[1];
    const auto clickRow = [&](QPoint at) { QTest::mouseClick(main->rows()[1], Qt::LeftButton, {}, at); };
    CustomSlider* slider = main->rows()[1]->slider();
    const struct {
        const char* name;
        std::function<void()> turnToB;
        const char* screenshot;
    } ways[] = {
        {"a click on B's volume slider", [&] { QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(60, 10)); },
         "selection-bar-after-slider-click.png"},
        {"a click just above B's volume slider", [&] { clickRow(slider->geometry().topLeft() + QPoint(60, -2)); },
         "selection-bar-after-click-beside-slider.png"},
        {"a click on B's name", [&] { clickRow(QPoint(30, 12)); }, nullptr},
        {"B chosen in the list", [&] { main->tableViewSelectionDidChange(1); }, nullptr},
        {"no track chosen in the list", [&] { main->tableViewSelectionDidChange(-1); }, nullptr},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        a->musics[0]->isMute = false;
        a->musics[0]->fadeInTime = 0;
        clickClip(0);
        ASSERT_EQ(Player::shared().selectMusic(), a->musics[0]);
        main->muteClick();
        ASSERT_TRUE(a->musics[0]->isMute);

        way.turnToB();
        QCoreApplication::processEvents();
        expectBarAgrees();
        if (way.screenshot) {
            WaveformStore::shared().waitForReads();
            QCoreApplication::processEvents();
            viewtest::saveScreenshot(main->selectedMusicLab()->parentWidget()->grab().toImage(), way.screenshot);
            viewtest::saveScreenshot(window->grab().toImage(), std::string("window-") + way.screenshot);
        }

        // The fade chosen in the bar lands on the clip the bar shows and stays chosen; with no
        // clip shown the pop-up goes back to no fade and no clip changes.
        const auto shown = Player::shared().selectMusic();
        main->selectedMusicFadeInBtn()->setCurrentIndex(2);
        emit main->selectedMusicFadeInBtn()->activated(2);
        EXPECT_EQ(main->selectedMusicFadeInBtn()->currentText(), shown ? "2.0s" : "0.0s");
        EXPECT_DOUBLE_EQ(a->musics[0]->fadeInTime, shown == a->musics[0] ? 2.0 : 0.0);
        EXPECT_DOUBLE_EQ(b->musics[0]->fadeInTime, shown == b->musics[0] ? 2.0 : 0.0);

        // B's clip, clicked in its lane, is shown with B's name and obeys the commands.
        clickClip(1);
        EXPECT_EQ(main->selectedTrack(), b);
        expectBarAgrees();
        main->muteClick();
        EXPECT_TRUE(b->musics[0]->isMute);
        expectBarAgrees();
        main->muteClick();
        EXPECT_FALSE(b->musics[0]->isMute);
        b->musics[0]->fadeInTime = 0;
    }

    // The track of the shown clip is deleted, and brought back.
    clickClip(0);
    emit main->rows()[0]->deleteBlock();
    ASSERT_EQ(main->tracks().size(), 1u);
    expectBarAgrees();
    main->undoClick();
    ASSERT_EQ(main->tracks().size(), 2u);
    expectBarAgrees();
}

// The total under the clock is the longest track after every edit, not what it was while the
// edit was half done.
TEST_F(SelectionBarTest, TheTotalLengthIsRightAfterEveryEdit) {
    const struct {
        const char* name;
        std::function<void()> edit;
        const char* total;
    } steps[] = {
        {"import", [&] { import("A.wav"); }, "/ 00:00:20"},
        {"split at 12 s",
         [&] {
             clickClip(0);
             main->setPlayStart(12);
             press(QKeySequence(Qt::CTRL | Qt::Key_T));
             ASSERT_EQ(main->tracks()[0]->musics.size(), 2u);
         },
         "/ 00:00:20"},
        {"move the second half 3 s on",
         [&] {
             // Its 12 s start is at x = 47 in the lane; 10 px are 3 s.
             QWidget* lane = main->lanes()[0];
             QTest::mousePress(lane, Qt::LeftButton, {}, QPoint(60, 24));
             for (int dx = 2; dx <= 10; dx += 2) QTest::mouseMove(lane, QPoint(60 + dx, 24));
             QTest::mouseRelease(lane, Qt::LeftButton, {}, QPoint(70, 24));
             ASSERT_NEAR(main->tracks()[0]->musics[1]->startTime, 15.0, 0.31);
         },
         "/ 00:00:23"},
        {"undo", [&] { press(QKeySequence(Qt::CTRL | Qt::Key_Z)); }, "/ 00:00:20"},
        {"redo", [&] { press(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z)); }, "/ 00:00:23"},
        {"delete the second half",
         [&] {
             main->document().select(main->tracks()[0], main->tracks()[0]->musics[1]);
             main->deleteClick();
         },
         "/ 00:00:12"},
        {"import a shorter file", [&] { import("B.wav"); }, "/ 00:00:12"},
        {"duplicate the first track",
         [&] {
             main->rows()[0]->copyClick();
             ASSERT_EQ(main->tracks().size(), 3u);
         },
         "/ 00:00:12"},
        {"delete the first half on both",
         [&] {
             for (const size_t track : {size_t(0), size_t(2)}) {
                 main->document().select(main->tracks()[track], main->tracks()[track]->musics[0]);
                 main->deleteClick();
             }
         },
         "/ 00:00:04"},
        {"undo twice", [&] { press(QKeySequence(Qt::CTRL | Qt::Key_Z)); press(QKeySequence(Qt::CTRL | Qt::Key_Z)); },
         "/ 00:00:12"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.edit();
        EXPECT_EQ(totalShown(), step.total);
    }
}

// Ctrl+Shift+C and Ctrl+Backspace, shown in every row's menu and in the help, copy and delete the
// selected track; with a row's menu open they act on that row, as its items do.
TEST_F(SelectionBarTest, TheTrackShortcutsActAsShown) {
    import("A.wav");
    import("B.wav");
    const auto a = main->tracks()[0];
    const QKeySequence copyKeys(Qt::CTRL | Qt::SHIFT | Qt::Key_C), deleteKeys(Qt::CTRL | Qt::Key_Backspace);
    const auto confirmDelete = [&](MusicTrackView* row) {
        ASSERT_TRUE(waitUntil([&] { return row->deleteAlert() != nullptr; }));
        QMessageBox* alert = row->deleteAlert();
        for (auto* button : alert->buttons())
            if (alert->buttonRole(button) == QMessageBox::AcceptRole) button->click();
        QCoreApplication::processEvents();
    };

    // The menu shows the keys that act.
    EXPECT_EQ(main->rows()[0]->copyAction()->shortcut(), copyKeys);
    EXPECT_EQ(main->rows()[0]->deleteAction()->shortcut(), deleteKeys);

    // No track selected: nothing happens.
    main->tableViewSelectionDidChange(-1);
    press(copyKeys);
    press(deleteKeys);
    EXPECT_EQ(main->tracks().size(), 2u);
    for (auto* row : main->rows()) EXPECT_EQ(row->deleteAlert(), nullptr);

    // The selected track, with no menu open.
    main->tableViewSelectionDidChange(1);
    press(copyKeys);
    ASSERT_EQ(main->tracks().size(), 3u);
    EXPECT_EQ(main->tracks()[2]->name, "B-1.wav");
    press(deleteKeys);
    EXPECT_EQ(main->rows()[0]->deleteAlert(), nullptr);
    confirmDelete(main->rows()[1]);
    ASSERT_EQ(main->tracks().size(), 2u);
    EXPECT_EQ(main->tracks()[0], a);
    EXPECT_EQ(main->tracks()[1]->name, "B-1.wav");

    // With the first row's menu open (the second track selected), its keys act on the first row.
    main->tableViewSelectionDidChange(1);
    const struct {
        QKeySequence keys;
        size_t tracksAfter;
    } inMenu[] = {{copyKeys, 3}, {deleteKeys, 2}};
    for (const auto& step : inMenu) {
        SCOPED_TRACE(step.keys.toString().toStdString());
        MusicTrackView* row = main->rows()[0];
        row->menu()->popup(row->mapToGlobal(QPoint(20, 20)));
        ASSERT_TRUE(waitUntil([&] { return QApplication::activePopupWidget() == row->menu(); }));
        QTest::keySequence(QApplication::activePopupWidget(), step.keys);
        QCoreApplication::processEvents();
        EXPECT_FALSE(row->menu()->isVisible());
        if (step.keys == deleteKeys) confirmDelete(row);
        EXPECT_EQ(main->tracks().size(), step.tracksAfter);
    }
    ASSERT_EQ(main->tracks().size(), 2u);
    EXPECT_EQ(main->tracks()[0]->name, "B-1.wav") << "the first row's track went";
    EXPECT_EQ(main->tracks()[1]->name, "A-1.wav") << "the first row's track was copied";
}
