// The output device's rate against the plays of one editor run: the device's rate changes between
// plays (learnt after the first one, or the desktop's output switched), and even between a play's
// planning and its start. Every play is captured from the null output and compared with the mix
// resampled to the rate it played at.
#include "EditorFixtures.h"

#include "Sonora/Internals/Engine/AudioEngine.h"
#include "TamberloMac/Playback/Player.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/coreaudio/AudioDeviceRegistry.h"
#include "platform/coreaudio/AudioDeviceStream.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tamberlo;
namespace fs = std::filesystem;

namespace {

// Stereo noise at 44.1 kHz, different for every seed, never 0, peaks at ±4000 (two mix unclipped).
std::vector<float> writeNoise(const fs::path& path, double seconds, uint32_t seed) {
    uint32_t state = seed * 2654435761u + 1;
    editortest::writeWav16(path, 44100, 2, uint32_t(seconds * 44100), [&state](uint32_t, uint16_t) {
        state = state * 1664525u + 1013904223u;
        const int value = int(state >> 20) % 4000;
        return int16_t(value < 2000 ? value - 4000 : value - 1999);
    });
    return editortest::readSamples(path);
}

std::shared_ptr<MusicModel> clipOf(const fs::path& path, double startTime) {
    auto clip = MusicModel::make();
    clip->file = platform::AVAudioFile::forReading(platform::URL(path));
    clip->startTime = startTime;
    return clip;
}

}  // namespace

// Five plays of one editor run, the device's rate changed before each play is planned and again
// while it waits for its start (after its run was planned at the old rate): each play's stream
// opens at the rate its run was planned at, and what it played is the mix resampled to that rate
// from the playhead on, a clip coming in on its frame; the next play follows the device.
TEST(OutputRateRealtime, EveryPlayOpensAtTheRateItWasPlannedAtAndTheNextFollowsTheDevice) {
    struct Restore {
        ~Restore() {
            platform::AudioDeviceRegistry::setNullOutputRate(0);
            Player::shared().engineWillStart = nullptr;
            Player::shared().updateTimeBlock = nullptr;
        }
    } restore;
    testsupport::ScratchDir dir;
    // Two tracks: noise from 0 s, and other noise from 1.3 s (the play starts before it).
    const auto a = writeNoise(dir / "a.wav", 4.0, 1);
    const auto b = writeNoise(dir / "b.wav", 1.0, 2);
    std::vector<float> mix = a;
    const size_t bAt = size_t(std::llround(1.3 * 44100)) * 2;
    for (size_t k = 0; k < b.size() && bAt + k < mix.size(); ++k) mix[bAt + k] += b[k];
    auto trackA = TrackModel::make();
    trackA->musics = {clipOf(dir / "a.wav", 0)};
    auto trackB = TrackModel::make();
    trackB->musics = {clipOf(dir / "b.wav", 1.3)};

    auto& player = Player::shared();
    player.updateTimeBlock = [&player](double seconds) { player.start = seconds; };
    testing::internal::CaptureStdout();
    player.setTracks({trackA, trackB});
    testing::internal::GetCapturedStdout();
    const auto engine = player.engine();
    // The rate each play is planned at, and the one the device switches to before it starts.
    const std::vector<std::pair<double, double>> plays{
        {44100, 48000}, {48000, 96000}, {96000, 88200}, {88200, 44100}, {44100, 44100}};
    for (size_t p = 0; p < plays.size(); ++p) {
        const auto [rate, next] = plays[p];
        SCOPED_TRACE(testing::Message() << "play " << p << " at " << rate << " Hz");
        platform::AudioDeviceRegistry::setNullOutputRate(rate);
        const fs::path capture = dir / ("capture" + std::to_string(p) + ".wav");
        player.engineWillStart = [&, next = next](sonora::AudioEngine& started) {
            started.avEngine()->outputNode()->deviceStream()->startCapture(capture);
            platform::AudioDeviceRegistry::setNullOutputRate(next);
        };
        testing::internal::CaptureStdout();
        player.start = 1.0;
        player.play();
        // Until the playhead is past the second clip's entry, however late the sound began.
        editortest::spinUntil([&] { return player.start > 1.6; }, 60);
        player.stop();
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(player.engine(), engine) << "the graph was built anew";

        double capturedRate = 0;
        const auto played = editortest::readSamples(capture, nullptr, &capturedRate);
        ASSERT_EQ(capturedRate, rate);
        const auto expected = editortest::resampled(mix, 44100, rate);
        // Where the capture holds the timeline's 1.2 s tells where it holds every other frame.
        const float tolerance = 3.0f / 32768;
        const auto playhead = ptrdiff_t(std::llround(1.0 * rate)) * 2;
        const ptrdiff_t mark = playhead + ptrdiff_t(0.2 * rate) * 2;
        ptrdiff_t shift = -1;  // captured index − expected index
        for (ptrdiff_t at = 0; at + 64 <= ptrdiff_t(played.size()) && shift < 0; at += 2)
            if (std::equal(expected.begin() + mark, expected.begin() + mark + 64, played.begin() + at,
                           [tolerance](float m, float q) { return std::abs(m - q) <= tolerance; }))
                shift = at - mark;
        ASSERT_GE(shift + playhead, 0) << "the capture never holds the mix's frames at the planned speed";
        // From the playhead (after the output converter's ring-in) past the second clip's entry.
        const ptrdiff_t settle = ptrdiff_t(0.02 * rate) * 2;
        const ptrdiff_t end = ptrdiff_t(played.size()) - shift;
        ASSERT_GT(end, ptrdiff_t(1.4 * rate) * 2) << "the play ended before the second clip came in";
        for (ptrdiff_t k = playhead + settle; k < end; ++k)
            ASSERT_NEAR(played[size_t(k + shift)], expected[size_t(k)], tolerance) << "at " << double(k / 2) / rate << " s";
        for (ptrdiff_t k = 0; k < playhead + shift; ++k) ASSERT_EQ(played[size_t(k)], 0.0f) << "frame " << k / 2;
    }
}
