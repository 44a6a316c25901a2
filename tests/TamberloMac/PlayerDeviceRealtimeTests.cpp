// The playback service and a failing output device: the play stops where the sound stopped and
// the status overlay names the device and the cause, in the user's language, as does a setting of
// TAMBERLO_AUDIO_DEVICE that names no device.
#include "EditorFixtures.h"

#include "Sonora/Internals/Engine/AudioEngine.h"
#include "TamberloMac/Interface/HUD.h"
#include "TamberloMac/Playback/Player.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/coreaudio/AudioDeviceFailure.h"
#include "platform/coreaudio/AudioDeviceRegistry.h"
#include "platform/coreaudio/AudioDeviceStream.h"
#include "platform/foundation/Localization.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace tamberlo;
namespace fs = std::filesystem;

namespace {

// Builds a one-track project of a single clip: 20 s of stereo at 44.1 kHz, every sample 1000, so
// any frame played is non-zero and a play started at 1 or 2 s does not reach the end during these
// tests.
std::shared_ptr<TrackModel> toneTrack(const fs::path& path) {
    editortest::writeWav16(path, 44100, 2, 44100 * 20, [](uint32_t, uint16_t) { return int16_t(1000); });
    auto clip = MusicModel::make();
    clip->file = platform::AVAudioFile::forReading(platform::URL(path));
    auto track = TrackModel::make();
    track->musics = {clip};
    return track;
}

// Scans every overlay request so far for an error whose status is exactly `text`; wording or kind
// that differs in any way, or no request at all, gives false.
bool shown(const std::string& text) {
    for (const auto& message : HUD::requests())
        if (message.kind == HUD::Kind::error && message.status == text) return true;
    return false;
}

// Swallows what the player prints for its scope: capture begins on construction and the captured
// text is read and dropped on destruction.
struct Quiet {
    Quiet() { testing::internal::CaptureStdout(); }
    ~Quiet() { testing::internal::GetCapturedStdout(); }
};

}  // namespace

TEST(PlayerDevice, TheOverlaySaysWhichDeviceFailedAndWhyInBothLanguages) {
    using platform::AudioDeviceFailure;
    using Kind = AudioDeviceFailure::Kind;
    using Cause = AudioDeviceFailure::Cause;
    // Each case is a failure built from its kind, the device's name and a cause text, with the
    // Chinese and English overlay text it must give. An empty cause leaves only the first clause
    // (the "Failing Output" case). The rate and the milliseconds reach the wording through
    // `causeText`.
    const std::vector<std::tuple<AudioDeviceFailure, std::string, std::string>> cases{
        {{Kind::stopped, "default", AudioDeviceFailure::causeText(Cause::serverNotRunning)},
         "音频设备“default”停止了：声音服务器没有运行",
         "The audio device \u201cdefault\u201d stopped: the sound server is not running"},
        // The first play after the server went: the device it had is refused for that, not for its rate.
        {{Kind::cannotOpen, "default", AudioDeviceFailure::causeText(Cause::serverNotRunning)},
         "无法打开音频设备“default”：声音服务器没有运行",
         "The audio device \u201cdefault\u201d could not be opened: the sound server is not running"},
        {{Kind::cannotOpen, "pulse", AudioDeviceFailure::causeText(Cause::rateRefused, 44100)},
         "无法打开音频设备“pulse”：它不能以 44100 Hz 播放",
         "The audio device \u201cpulse\u201d could not be opened: it does not play at 44100 Hz"},
        {{Kind::cannotOpen, "hw:0,0", AudioDeviceFailure::causeText(Cause::noLongerListed)},
         "无法打开音频设备“hw:0,0”：系统已不再列出这个设备",
         "The audio device \u201chw:0,0\u201d could not be opened: the system no longer lists it"},
        // A cause only the system words stays in its words.
        {{Kind::cannotOpen, "hw:0,0", "Device or resource busy"}, "无法打开音频设备“hw:0,0”：Device or resource busy",
         "The audio device \u201chw:0,0\u201d could not be opened: Device or resource busy"},
        {{Kind::cannotOpen, "Failing Output", ""}, "无法打开音频设备“Failing Output”",
         "The audio device \u201cFailing Output\u201d could not be opened"},
        {{Kind::noDevice, "", AudioDeviceFailure::causeText(Cause::noneFound)}, "没有可以播放声音的音频设备：系统中没有找到任何音频设备",
         "There is no audio output device: the system found none"},
        {{Kind::noDevice, "", AudioDeviceFailure::causeText(Cause::serverNotRunning)}, "没有可以播放声音的音频设备：声音服务器没有运行",
         "There is no audio output device: the sound server is not running"},
        {{Kind::notResponding, "default", ""}, "音频设备“default”没有响应",
         "The audio device \u201cdefault\u201d does not respond"},
        {{Kind::stopped, "Null Output", AudioDeviceFailure::causeText(Cause::streamEnded)},
         "音频设备“Null Output”停止了：设备结束了它的音频流",
         "The audio device \u201cNull Output\u201d stopped: the device ended its stream"},
        {{Kind::stopped, "Null Output", AudioDeviceFailure::causeText(Cause::notAsking, 1500)},
         "音频设备“Null Output”停止了：它已有 1500 毫秒没有要求音频",
         "The audio device \u201cNull Output\u201d stopped: it has not asked for audio for 1500 ms"},
        {{Kind::unknownSetting, "null:96k", ""},
         "TAMBERLO_AUDIO_DEVICE=“null:96k” 不是任何音频设备：它可以是 null，或 null:采样率（8000 到 384000）",
         "TAMBERLO_AUDIO_DEVICE=\u201cnull:96k\u201d names no audio device: it takes \u201cnull\u201d, or "
         "\u201cnull:RATE\u201d with RATE from 8000 to 384000"},
    };
    // The same failure is worded twice with the language switched between calls, so the message
    // follows the preferred language at the time of the call.
    for (const auto& [failure, chinese, english] : cases) {
        platform::setPreferredLanguagesForTesting(std::vector<std::string>{"zh-Hans-CN"});
        EXPECT_EQ(Player::deviceFailureMessage(failure.error()), chinese);
        platform::setPreferredLanguagesForTesting(std::vector<std::string>{"en-US"});
        EXPECT_EQ(Player::deviceFailureMessage(failure.error()), english);
    }
    // Passing nullopt undoes the override set in the loop, so the tests that follow are not left
    // in English.
    platform::setPreferredLanguagesForTesting(std::nullopt);
}

TEST(PlayerDevice, ADeviceThatStopsWhilePlayingStopsThePlayAndIsShown) {
    testsupport::ScratchDir dir;
    auto& player = Player::shared();
    std::vector<double> reports;
    // Keeps every playhead position the player reports; the last entry is where the play was most
    // recently.
    player.updateTimeBlock = [&](double seconds) { reports.push_back(seconds); };
    platform::setPreferredLanguagesForTesting(std::vector<std::string>{"en-US"});
    // Clears earlier overlay requests so that `shown` sees only what this play produces.
    HUD::clearRequests();
    {
        Quiet quiet;
        player.setTracks({toneTrack(dir / "tone.wav")});
        player.start = 1.0;
        player.play();
    }
    // Waits until the playhead is past 1.3 s, so the null device is really cycling before it is
    // made to fail.
    ASSERT_TRUE(editortest::spinUntil([&] { return !reports.empty() && reports.back() > 1.3; }, 10));
    // Makes the null output end its stream, which should be reported as a stop with the
    // "streamEnded" cause.
    player.engine()->avEngine()->outputNode()->deviceStream()->injectNullFault(platform::AudioDeviceStream::NullFault::end);
    const double failedAt = reports.back();
    // The player must stop the play by itself; nothing here calls stop.
    ASSERT_TRUE(editortest::spinUntil([&] { return !player.isPlay(); }, 20)) << "the play goes on";
    EXPECT_TRUE(shown("The audio device \u201cNull Output\u201d stopped: the device ended its stream"));
    // The playhead stops about where the sound stopped: the device is noticed within the
    // watchdog's tick of 0.1 s, and the main thread may be late on a busy machine.
    EXPECT_NEAR(reports.back(), failedAt, 0.3);
    // Once stopped, the position timer is off too, so `reports` takes no more entries.
    EXPECT_FALSE(player.isTimerRunning());

    // The next play sounds again.
    reports.clear();
    {
        Quiet quiet;
        player.play();
    }
    // A running output clock shows that the device was opened again after the failure.
    EXPECT_TRUE(editortest::spinUntil([&] { return player.engine()->avEngine()->outputClock().has_value(); }, 10));
    {
        Quiet quiet;
        // Stopping and emptying the shared player leaves it clean for the tests that follow, since
        // `Player::shared()` outlives this test.
        player.stop();
        player.setTracks({});
    }
    player.updateTimeBlock = nullptr;
    platform::setPreferredLanguagesForTesting(std::nullopt);
}

// A device that cannot open, and a TAMBERLO_AUDIO_DEVICE that names no device (malformed or
// unknown), stop the play where it was and say why: the setting is refused, never passed over.
TEST(PlayerDevice, ADeviceThatCannotOpenStopsThePlayAndIsShown) {
    testsupport::ScratchDir dir;
    auto& player = Player::shared();
    platform::setPreferredLanguagesForTesting(std::vector<std::string>{"zh-Hans-CN"});
    // An unset variable is saved as the empty string, which the last test shows the registry takes
    // as naming a device.
    const std::string previous = std::getenv("TAMBERLO_AUDIO_DEVICE") ? std::getenv("TAMBERLO_AUDIO_DEVICE") : "";
    // "fail" names a device that exists but cannot open. The other three name no device (a rate
    // with letters, a rate below 8000, an unknown name), so they share the unknown-setting text.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"fail", "无法打开音频设备“Failing Output”"},
        {"null:96k", "TAMBERLO_AUDIO_DEVICE=“null:96k” 不是任何音频设备：它可以是 null，或 null:采样率（8000 到 384000）"},
        {"null:1000", "TAMBERLO_AUDIO_DEVICE=“null:1000” 不是任何音频设备：它可以是 null，或 null:采样率（8000 到 384000）"},
        {"speakers", "TAMBERLO_AUDIO_DEVICE=“speakers” 不是任何音频设备：它可以是 null，或 null:采样率（8000 到 384000）"},
    };
    for (const auto& [setting, message] : cases) {
        SCOPED_TRACE(setting);
        HUD::clearRequests();
        ::setenv("TAMBERLO_AUDIO_DEVICE", setting.c_str(), 1);
        {
            Quiet quiet;
            player.setTracks({toneTrack(dir / "tone.wav")});
            player.start = 2.0;
            player.play();
        }
        // The play must end by itself within 10 s rather than going on without sound.
        EXPECT_TRUE(editortest::spinUntil([&] { return !player.isPlay(); }, 10)) << "a silent play goes on";
        ::setenv("TAMBERLO_AUDIO_DEVICE", previous.c_str(), 1);
        // On failure this prints the latest overlay status, or "nothing shown" when there is none.
        EXPECT_TRUE(shown(message)) << (HUD::requests().empty() ? std::string("nothing shown") : HUD::requests().back().status);
        // The playhead stays at the 2.0 s it was given: the play stops where it was instead of
        // running on silently.
        EXPECT_NEAR(player.start, 2.0, 0.05);
        {
            Quiet quiet;
            player.stop();
            player.setTracks({});
        }
    }
    platform::setPreferredLanguagesForTesting(std::nullopt);
}

// The settings the null devices take, and the ones that name no device.
TEST(PlayerDevice, OnlyASettingThatNamesADeviceIsTaken) {
    const std::string previous = std::getenv("TAMBERLO_AUDIO_DEVICE") ? std::getenv("TAMBERLO_AUDIO_DEVICE") : "";
    // Accepted settings: empty, plain "null", "null:" with a rate from 8000 to 384000 (both ends
    // included), and "fail".
    for (const char* taken : {"", "null", "null:8000", "null:48000", "null:384000", "fail"}) {
        ::setenv("TAMBERLO_AUDIO_DEVICE", taken, 1);
        EXPECT_EQ(platform::AudioDeviceRegistry::settingNamingNoDevice(), std::nullopt) << taken;
    }
    // Refused settings: a rate with letters, an empty rate, 7999, trailing characters after the
    // rate, a near-miss of "null" and other device names. Each comes back word for word, so the
    // message can quote it.
    for (const char* refused : {"null:96k", "null:", "null:7999", "null:48000x", "nul", "speakers", "hw:9,0"}) {
        ::setenv("TAMBERLO_AUDIO_DEVICE", refused, 1);
        EXPECT_EQ(platform::AudioDeviceRegistry::settingNamingNoDevice(), std::optional<std::string>(refused));
    }
    ::setenv("TAMBERLO_AUDIO_DEVICE", previous.c_str(), 1);
}
