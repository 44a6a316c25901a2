/*
 * Builds the shared fixtures of the window tests: small mono 16-bit PCM WAV files written byte by
 * byte, clips and tracks over them, and pixel, text and screenshot helpers. startEditor and
 * settleEditor bracket each window test. The first resets the shared history, file store, overlay
 * requests and player selection and installs the overlay. The second waits out waveform reads and
 * the overlay's pending dismissals, then removes the overlay and empties the player. waitUntil is
 * the polling loop that settleEditor and the tests use for every other wait.
 */
#include "EditorUI/support/ViewFixtures.h"

#include "TamberloMac/Shell/Localized.h"
#include "platform/avfaudio/AVAudioFile.h"

#include "EditorUI/Views/TBPopLabel.h"
#include "EditorUI/Views/WaveformStore.h"
#include "TamberloMac/Files/MusicFileManager.h"
#include "TamberloMac/Interface/GCD.h"
#include "TamberloMac/History/RecordSequence.h"
#include "TamberloMac/Playback/Player.h"
#include "Widgets/HUDView.h"

#include <QTest>

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QDeadlineTimer>
#include <QDir>
#include <QThread>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <vector>

namespace viewtest {

namespace {
// Little-endian, low byte first, as RIFF needs; put32 writes the low half first, so 0x12345678
// goes out as 78 56 34 12.
void put16(std::ofstream& out, uint16_t v) { out.put(char(v & 0xFF)).put(char(v >> 8)); }
void put32(std::ofstream& out, uint32_t v) { put16(out, uint16_t(v & 0xFFFF)), put16(out, uint16_t(v >> 16)); }
}  // namespace

// The header fields in order: RIFF size (the 36 header bytes after it plus the data), a 16-byte
// fmt chunk, PCM format 1, one channel, the rate, a byte rate of rate*2 and a block align of 2 for
// one 16-bit channel, 16 bits, then the data chunk. For example, 1 s at 8000 Hz gives 8000 frames,
// 16000 data bytes and a RIFF size of 16036.
void writeWav(const std::filesystem::path& path, double seconds, double amplitude, int rate) {
    const uint32_t frames = uint32_t(std::lround(seconds * rate));
    std::ofstream out(path, std::ios::binary);
    out.write("RIFF", 4);
    put32(out, 36 + frames * 2);
    out.write("WAVEfmt ", 8);
    put32(out, 16);
    put16(out, 1);
    put16(out, 1);
    put32(out, uint32_t(rate));
    put32(out, uint32_t(rate) * 2);
    put16(out, 2);
    put16(out, 16);
    out.write("data", 4);
    put32(out, frames * 2);
    // Each sample is a 440 Hz sine scaled by 32767*amplitude, rounded, and stored as its
    // two's-complement bits; the default amplitude of 0.1 peaks near ±3277.
    for (uint32_t i = 0; i < frames; ++i)
        put16(out, uint16_t(int16_t(std::lround(32767 * amplitude * std::sin(2 * M_PI * 440 * i / rate)))));
}

// The file is written before forReading opens it; the clip's name is only the file name, so
// "/x/a.wav" gives "a.wav".
std::shared_ptr<tamberlo::MusicModel> makeClip(const std::filesystem::path& path, double seconds, double start,
                                               double amplitude) {
    writeWav(path, seconds, amplitude);
    auto clip = tamberlo::MusicModel::make();
    clip->file = platform::AVAudioFile::forReading(platform::URL(path));
    clip->name = path.filename().string();
    clip->startTime = start;
    return clip;
}

std::shared_ptr<tamberlo::TrackModel> makeTrack(std::vector<std::shared_ptr<tamberlo::MusicModel>> clips,
                                                const std::string& name) {
    auto track = tamberlo::TrackModel::make();
    track->name = name;
    track->musics = std::move(clips);
    return track;
}

// Only red, green and blue are compared, and alpha is ignored: with a tolerance of 3, (10,10,10)
// agrees with (13,7,10) but not with (14,10,10).
bool near(QColor a, QColor b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

QColor pixel(const QImage& image, int x, int y) { return image.pixelColor(x, y); }

void useChinese() { tamberlo::setPreferredLanguagesForTesting(std::vector<std::string>{"zh-CN"}); }

std::string saveScreenshot(const QImage& image, const std::string& name) {
    const QString dir = QStringLiteral(TAMBERLO_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    const QString path = dir + "/" + QString::fromStdString(name);
    image.save(path);
    return path.toStdString();
}

void startEditor() {
    useChinese();
    tamberlo::RecordSequence::resetShared();
    tamberlo::MusicFileManager::resetShared();
    tamberlo::HUD::clearRequests();
    tamberlo::HUD::setMessageLifetime(0.1);
    tamberlo::HUDView::install();
    // The player is shared across tests, so a clip that an earlier test selected is dropped here.
    tamberlo::Player::shared().setSelectMusic(nullptr);
}

void settleEditor() {
    tamberlo::WaveformStore::shared().waitForReads();
    // Let the overlay's pending dismissals run here, not in a later test. Each is due a lifetime
    // after its message showed, and the main queue takes due work in the order of the deadlines:
    // once the messages already asked for have shown, a marker sent with the same delay runs after
    // every dismissal (however late a loaded machine runs them).
    QCoreApplication::processEvents();
    // The flag is held by a shared_ptr, so it outlives this call if the wait ends before the
    // callback runs.
    auto settled = std::make_shared<std::atomic<bool>>(false);
    tamberlo::GCDAfterMain([settled] { *settled = true; }, tamberlo::HUD::messageLifetime());
    waitUntil([&] { return settled->load(); }, 60000);
    tamberlo::HUDView::uninstall();
    // This undoes the 0.1 s lifetime that startEditor set.
    tamberlo::HUD::setMessageLifetime(1.0);
    auto& player = tamberlo::Player::shared();
    player.stop();
    player.setTracks({});
    player.setSelectMusic(nullptr);
}

bool requested(tamberlo::HUD::Kind kind, const std::string& status) {
    for (const auto& message : tamberlo::HUD::requests())
        if (message.kind == kind && message.status == status) return true;
    return false;
}

// Checks UTF-16 code units against three blocks: CJK ideographs, CJK symbols and punctuation, and
// half- and full-width forms.
bool hasHan(const QString& text) {
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if ((u >= 0x4E00 && u <= 0x9FFF) || (u >= 0x3000 && u <= 0x303F) || (u >= 0xFF00 && u <= 0xFFEF)) return true;
    }
    return false;
}

QStringList shownTexts(QWidget* root) {
    QStringList texts;
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    // findChildren returns only descendants, so the root's own texts are added here.
    widgets.prepend(root);
    for (QWidget* widget : widgets) {
        texts << widget->toolTip();
        if (widget->isWindow()) texts << widget->windowTitle();
        if (auto* label = qobject_cast<QLabel*>(widget)) texts << label->text();
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) texts << button->text();
        if (auto* line = qobject_cast<QLineEdit*>(widget)) texts << line->placeholderText();
        if (auto* edit = qobject_cast<QPlainTextEdit*>(widget)) texts << edit->placeholderText();
        if (auto* alert = qobject_cast<QMessageBox*>(widget)) texts << alert->text() << alert->informativeText();
        if (auto* bubble = qobject_cast<tamberlo::TBPopLabel*>(widget)) texts << bubble->text();
        if (auto* overlay = qobject_cast<tamberlo::HUDView*>(widget))
            texts << QString::fromStdString(overlay->message().status);
        if (auto* popUp = qobject_cast<QComboBox*>(widget))
            for (int i = 0; i < popUp->count(); ++i) texts << popUp->itemText(i);
        for (QAction* action : widget->actions()) {
            texts << action->text() << action->toolTip();
            if (action->menu()) {
                texts << action->menu()->title();
                for (QAction* item : action->menu()->actions()) texts << item->text();
            }
        }
    }
    // Drops unset texts such as empty tooltips, so only real text is counted; menu items are read
    // one level deep.
    texts.removeAll(QString());
    return texts;
}

bool showActive(QWidget* window) {
    window->show();
    if (!QTest::qWaitForWindowExposed(window)) return false;
    window->activateWindow();
    return QTest::qWaitForWindowActive(window, 20000);
}

// done is checked before the deadline, so a condition that already holds returns true even with ms
// at 0. Each pass handles events for up to 10 ms, then sleeps 2 ms so that work on other threads
// can move on.
bool waitUntil(const std::function<bool()>& done, int ms) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

}  // namespace viewtest
