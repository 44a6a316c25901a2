// Fades as the null output device plays them (captured to a file): long fades in a project of
// thousands of clips step on their frames across the plan's top-ups and a master-volume edit; the
// fade-out of a file that decodes fewer frames than it claims ends where its
// frames end.
#include "EditorFixtures.h"

#include "Sonora/Internals/Engine/AudioEngine.h"
#include "TamberloMac/Playback/OpenFileLimit.h"
#include "TamberloMac/Playback/Player.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/coreaudio/AudioDeviceStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>

using namespace tamberlo;
namespace fs = std::filesystem;

namespace {

constexpr double kRate = 44100;
constexpr float kLevel = 8192.0f / 32768.0f;

// Plays the tracks from 0 with a capture until `done` (seconds since play), running `during` on the
// main thread meanwhile. Returns the capture's left channel.
std::vector<float> playCaptured(const std::vector<std::shared_ptr<TrackModel>>& tracks, const fs::path& capture,
                                const std::function<bool(double)>& done, const std::function<void(double)>& during = {}) {
    const auto stereo = editortest::playCaptured(tracks, 0, capture, done, nullptr, during);
    std::vector<float> left;
    for (size_t f = 0; f + 1 < stereo.size(); f += 2) left.push_back(stereo[f]);
    return left;
}

// A stereo clip whose left channel holds `left` and right channel `right` in every frame.
std::shared_ptr<MusicModel> constantClip(const fs::path& path, uint32_t frames, int16_t left, int16_t right) {
    editortest::writeWav16(path, uint32_t(kRate), 2, frames, [&](uint32_t, uint16_t c) { return c == 0 ? left : right; });
    auto clip = MusicModel::make();
    clip->file = platform::AVAudioFile::forReading(platform::URL(path));
    return clip;
}

size_t firstSound(const std::vector<float>& signal) {
    return size_t(std::find_if(signal.begin(), signal.end(), [](float v) { return v != 0; }) - signal.begin());
}

}  // namespace

// 2,000 clips of 60 s with fades of 25 s (about a million steps on the timeline) on the right
// channel; on the left one clip with a fade-in of 6 s, twice as long as the steps planned ahead,
// and a master-volume edit 1 s into the play. Every step of the fade-in lands on its frame at the
// gain of its time. (Overruns are measured by the editor benchmark: a loaded machine makes some.)
TEST(FadeRealtime, LongFadesInALargeProjectStepOnTheirFramesAcrossTopUpsAndAnEdit) {
    if (testsupport::kSanitizerSlowsTheRender) GTEST_SKIP() << "2,000 clips do not keep real-time pace under the sanitizer";
    raiseOpenFileLimit();
    testsupport::ScratchDir dir;
    const auto minute = constantClip(dir / "minute.wav", uint32_t(60 * kRate), 0, 16);
    std::vector<std::shared_ptr<TrackModel>> tracks;
    for (int t = 0; t < 40; ++t) {
        auto track = TrackModel::make();
        for (int c = 0; c < 50; ++c) {
            auto clip = MusicModel::make();
            clip->file = minute->file;
            clip->startTime = 60.0 * c;
            clip->fadeInTime = clip->fadeOutTime = 25;
            track->musics.push_back(clip);
        }
        tracks.push_back(track);
    }
    auto faded = TrackModel::make();
    faded->musics = {constantClip(dir / "left.wav", uint32_t(8 * kRate), 8192, 0)};
    faded->musics[0]->fadeInTime = 6;
    tracks.push_back(faded);

    auto& player = Player::shared();
    bool edited = false;
    const auto left = playCaptured(tracks, dir / "capture.wav", [&](double) { return player.start > 8.3; }, [&](double) {
        if (!edited && player.start > 1.0) {
            player.mainVolume = 0.5;
            player.updatePlayer();
            edited = true;
        }
    });
    player.mainVolume = 1.0;
    ASSERT_TRUE(edited);

    // The clip's frames reach to its end at 8 s, which places step k of the fade-in 0.1 k s after
    // its start (its first frames may come late on a loaded machine: they do not tell where it
    // starts). From 2 s on, every step is on its frame at half its value, the edit's gain: the
    // steps past the first 3 s were planned by the timer's top-ups.
    const auto last = std::find_if(left.rbegin(), left.rend(), [](float v) { return v != 0; });
    ASSERT_NE(last, left.rend());
    const size_t end = size_t(left.rend() - last);
    ASSERT_GE(end, size_t(8 * kRate));
    const size_t clipStart = end - size_t(8 * kRate);
    for (int k = 20; k <= 60; ++k) {
        const size_t from = clipStart + size_t(std::llround(0.1 * k * kRate));
        const size_t to = k < 60 ? clipStart + size_t(std::llround(0.1 * (k + 1) * kRate)) : end;
        const float half = 0.5f * kLevel * float(k) / 60.0f;
        ASSERT_NE(left[from], left[from - 1]) << "step " << k << " is not on its frame";
        for (size_t f = from; f < to; ++f)
            ASSERT_NEAR(left[f], half, 1e-5f) << "step " << k << ", " << double(f - from) / kRate << " s into it";
    }
    // Before 2 s: a step holds one value but for the edit's change.
    size_t changes = 0;
    for (int k = 10; k < 20; ++k) {
        const size_t from = clipStart + size_t(std::llround(0.1 * k * kRate));
        const size_t to = clipStart + size_t(std::llround(0.1 * (k + 1) * kRate));
        for (size_t f = from + 1; f < to; ++f) changes += left[f] != left[f - 1];
    }
    EXPECT_LE(changes, 1u);
}

// A FLAC file garbled from 45 % up to its last frame claims 4 s and decodes less: its clip's 1 s
// fade-out ends where its frames end. The reader learns that end only a little ahead of the sound,
// so in the first play the fade's last steps are certain; the next play knows it from the start
// and plays all of it.
TEST(FadeRealtime, AFadeOutEndsWhereAFileThatDecodesShortEnds) {
    testsupport::ScratchDir dir;
    // A constant left channel to read the fade from; noise on the right keeps the file large.
    uint32_t noise = 3;
    editortest::writeWav16(dir / "whole.wav", uint32_t(kRate), 2, uint32_t(4 * kRate), [&noise](uint32_t, uint16_t c) {
        noise = noise * 1664525u + 1013904223u;
        return c == 0 ? int16_t(8192) : int16_t(int(noise >> 20) % 4000);
    });
    ASSERT_EQ(testsupport::run("sox " + testsupport::q(dir / "whole.wav") + " " + testsupport::q(dir / "cut.flac")), 0);
    editortest::garbleUpToTheLastFlacFrame(dir / "cut.flac", 0.45);

    auto clip = MusicModel::make();
    clip->file = platform::AVAudioFile::forReading(platform::URL(dir / "cut.flac"));
    ASSERT_EQ(clip->file->length(), int64_t(4 * kRate));
    // The frames the file gives.
    int64_t given = 0;
    {
        auto reader = platform::AVAudioFile::forReading(platform::URL(dir / "cut.flac"));
        auto buffer = platform::AVAudioPCMBuffer::make(reader->processingFormat(), 4096);
        for (reader->read(*buffer); buffer->frameLength() > 0; reader->read(*buffer)) given += buffer->frameLength();
    }
    ASSERT_GT(given, int64_t(kRate));
    ASSERT_LT(given, int64_t(3 * kRate));
    clip->startTime = 0.5;
    clip->fadeOutTime = 1.0;
    auto track = TrackModel::make();
    track->musics = {clip};

    auto& player = Player::shared();
    for (const int play : {1, 2}) {
        SCOPED_TRACE(play == 1 ? "first play: the end learnt while playing" : "second play: the end known");
        const auto left = playCaptured({track}, dir / "capture.wav", [&](double) { return player.start > 0.5 + double(given) / kRate + 0.3; });
        // The sound ends with the file's frames (its first ones may come late on a loaded machine,
        // never its last), not with the frames it claims.
        const size_t begins = firstSound(left);
        const auto last = std::find_if(left.rbegin(), left.rend(), [](float v) { return v != 0; });
        ASSERT_NE(last, left.rend());
        const size_t end = size_t(left.rend() - last);
        ASSERT_LE(end, begins + size_t(given));
        ASSERT_GT(end, begins + size_t(given) / 2);
        ASSERT_LT(end + size_t(0.2 * kRate), left.size());
        // Steps due at 0.1 s before the end and earlier: the first play is sure of the last 0.3 s,
        // the second of every step.
        const int sure = play == 1 ? 3 : 10;
        for (int k = 1; k <= sure; ++k) {
            const size_t due = end - size_t(std::llround(0.1 * k * kRate));
            const float level = kLevel * float(k) / 10.0f;
            EXPECT_NEAR(left[due + 1], level, 1e-5f) << "the step " << k * 0.1 << " s before the end";
            EXPECT_NEAR(left[due + size_t(0.09 * kRate)], level, 1e-5f) << "the step " << k * 0.1 << " s before the end";
        }
        if (play == 2) EXPECT_NEAR(left[end - size_t(1.05 * kRate)], kLevel, 1e-5f) << "full level before the fade";
    }
    player.setTracks({});
}
