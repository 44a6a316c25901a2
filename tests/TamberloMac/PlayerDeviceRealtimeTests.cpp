// The playback service and a failing output device: the play stops where the sound stopped and
// the status overlay names the device and the cause, in the user's language.
#include "EditorFixtures.h"

#include "Sonora/Internals/Engine/AudioEngine.h"
#include "TamberloMac/Interface/HUD.h"
#include "TamberloMac/Playback/Player.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/coreaudio/AudioDeviceFailure.h"
#include "platform/coreaudio/AudioDeviceStream.h"
#include "platform/foundation/Localization.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace tamberlo;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<TrackModel> toneTrack(const fs::path& path) {
    editortest::writeWav16(path, 44100, 2, 44100 * 20, [](uint32_t, uint16_t) { return int16_t(1000); });
    auto clip = MusicModel::make();
    clip->file = platform::AVAudioFile::forReading(platform::URL(path));
    auto track = TrackModel::make();
    track->musics = {clip};
    return track;
}

bool shown(const std::string& text) {
    for (const auto& message : HUD::requests())
        if (message.kind == HUD::Kind::error && message.status == text) return true;
    return false;
}

struct Quiet {
    Quiet() { testing::internal::CaptureStdout(); }
    ~Quiet() { testing::internal::GetCapturedStdout(); }
};

}  // namespace

TEST(PlayerDevice, TheOverlaySaysWhichDeviceFailedAndWhyInBothLanguages) {
    using platform::AudioDeviceFailure;
    using Kind = AudioDeviceFailure::Kind;
    const std::vector<std::tuple<AudioDeviceFailure, std::string, std::string>> cases{
        {{Kind::stopped, "default", "Connection refused"},
         "音频设备“default”停止了：Connection refused",
         "The audio device \u201cdefault\u201d stopped: Connection refused"},
        {{Kind::cannotOpen, "pulse", "Connection refused"},
         "无法打开音频设备“pulse”：Connection refused",
         "The audio device \u201cpulse\u201d could not be opened: Connection refused"},
        {{Kind::cannotOpen, "Failing Output", ""}, "无法打开音频设备“Failing Output”",
         "The audio device \u201cFailing Output\u201d could not be opened"},
        {{Kind::noDevice, "", "No such file or directory"}, "没有可以播放声音的音频设备：No such file or directory",
         "There is no audio output device: No such file or directory"},
        {{Kind::notResponding, "default", ""}, "音频设备“default”没有响应",
         "The audio device \u201cdefault\u201d does not respond"},
    };
    for (const auto& [failure, chinese, english] : cases) {
        platform::setPreferredLanguagesForTesting(std::vector<std::string>{"zh-Hans-CN"});
        EXPECT_EQ(Player::deviceFailureMessage(failure.error()), chinese);
        platform::setPreferredLanguagesForTesting(std::vector<std::string>{"en-US"});
        EXPECT_EQ(Player::deviceFailureMessage(failure.error()), english);
    }
    platform::setPreferredLanguagesForTesting(std::nullopt);
}

TEST(PlayerDevice, ADeviceThatStopsWhilePlayingStopsThePlayAndIsShown) {
    testsupport::ScratchDir dir;
    auto& player = Player::shared();
    std::vector<double> reports;
    player.updateTimeBlock = [&](double seconds) { reports.push_back(seconds); };
    platform::setPreferredLanguagesForTesting(std::vector<std::string>{"en-US"});
    HUD::clearRequests();
    {
        Quiet quiet;
        player.setTracks({toneTrack(dir / "tone.wav")});
        player.start = 1.0;
        player.play();
    }
    ASSERT_TRUE(editortest::spinUntil([&] { return !reports.empty() && reports.back() > 1.3; }, 10));
    player.engine()->avEngine()->outputNode()->deviceStream()->injectNullFault(platform::AudioDeviceStream::NullFault::end);
    const double failedAt = reports.back();
    ASSERT_TRUE(editortest::spinUntil([&] { return !player.isPlay(); }, 20)) << "the play goes on";
    EXPECT_TRUE(shown("The audio device \u201cNull Output\u201d stopped: the device ended its stream"));
    // The playhead stops about where the sound stopped: the device is noticed within the
    // watchdog's tick of 0.1 s, and the main thread may be late on a busy machine.
    EXPECT_NEAR(reports.back(), failedAt, 0.3);
    EXPECT_FALSE(player.isTimerRunning());

    // The next play sounds again.
    reports.clear();
    {
        Quiet quiet;
        player.play();
    }
    EXPECT_TRUE(editortest::spinUntil([&] { return player.engine()->avEngine()->outputClock().has_value(); }, 10));
    {
        Quiet quiet;
        player.stop();
        player.setTracks({});
    }
    player.updateTimeBlock = nullptr;
    platform::setPreferredLanguagesForTesting(std::nullopt);
}

TEST(PlayerDevice, ADeviceThatCannotOpenStopsThePlayAndIsShown) {
    testsupport::ScratchDir dir;
    auto& player = Player::shared();
    platform::setPreferredLanguagesForTesting(std::vector<std::string>{"zh-Hans-CN"});
    HUD::clearRequests();
    const std::string previous = std::getenv("TAMBERLO_AUDIO_DEVICE") ? std::getenv("TAMBERLO_AUDIO_DEVICE") : "";
    ::setenv("TAMBERLO_AUDIO_DEVICE", "fail", 1);
    {
        Quiet quiet;
        player.setTracks({toneTrack(dir / "tone.wav")});
        player.start = 2.0;
        player.play();
    }
    ::setenv("TAMBERLO_AUDIO_DEVICE", previous.c_str(), 1);
    EXPECT_TRUE(shown("无法打开音频设备“Failing Output”"));
    EXPECT_TRUE(editortest::spinUntil([&] { return !player.isPlay(); }, 10)) << "a silent play goes on";
    EXPECT_NEAR(player.start, 2.0, 0.05);
    {
        Quiet quiet;
        player.stop();
        player.setTracks({});
    }
    platform::setPreferredLanguagesForTesting(std::nullopt);
}
