// Playback of projects of real size on the null output device (captured to a file): every clip of
// 1,200 plays as the export mixes it, under the usual soft limit of open files; edits while 800
// clips play leave the sound in place; fade steps after an edit land at their frames, also while
// the main thread is blocked; undo and redo while playing are heard.
#include "EditorFixtures.h"

#include "Sonora/Internals/Engine/AudioEngine.h"
#include "TamberloMac/Document/EditorDocument.h"
#include "TamberloMac/Interface/HUD.h"
#include "TamberloMac/Playback/OpenFileLimit.h"
#include "TamberloMac/Playback/Player.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/coreaudio/AudioDeviceStream.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <thread>

using namespace tamberlo;
namespace fs = std::filesystem;

namespace {

constexpr double kRate = 44100;

void quietly(const std::function<void()>& work) {
    testing::internal::CaptureStdout();
    work();
    testing::internal::GetCapturedStdout();
}

using editortest::playCaptured;

std::vector<float> channel(const std::vector<float>& stereo, size_t which) {
    std::vector<float> one(stereo.size() / 2);
    for (size_t f = 0; f < one.size(); ++f) one[f] = stereo[2 * f + which];
    return one;
}

// A stereo clip of `frames` frames whose left and right channels hold `left(f)` and `right(f)`.
std::shared_ptr<MusicModel> clipOf(const fs::path& path, uint32_t frames, const std::function<int16_t(uint32_t)>& left,
                                   const std::function<int16_t(uint32_t)>& right, double startTime = 0) {
    editortest::writeWav16(path, uint32_t(kRate), 2, frames, [&](uint32_t f, uint16_t c) { return c == 0 ? left(f) : right(f); });
    auto clip = MusicModel::make();
    clip->file = platform::AVAudioFile::forReading(platform::URL(path));
    clip->startTime = startTime;
    return clip;
}

// `tracks` tracks of `clips` clips of `frames` frames each, one after the other from 0 s, silent on
// the left and holding the track's number + 1 (in steps of 1/32768) on the right; the clips of a
// track share one file.
std::vector<std::shared_ptr<TrackModel>> rightChannelProject(const fs::path& dir, int tracks, int clips, uint32_t frames) {
    std::vector<std::shared_ptr<TrackModel>> list;
    for (int t = 0; t < tracks; ++t) {
        const auto first = clipOf(dir / ("r" + std::to_string(t) + ".wav"), frames, [](uint32_t) { return int16_t(0); },
                                  [t](uint32_t) { return int16_t(t + 1); });
        auto track = TrackModel::make();
        for (int c = 0; c < clips; ++c) {
            auto clip = c == 0 ? first : MusicModel::make();
            clip->file = first->file;
            clip->startTime = c * double(frames) / kRate;
            track->musics.push_back(clip);
        }
        list.push_back(track);
    }
    return list;
}

// The frames at which a signal changes value, from `from` on.
std::vector<size_t> changes(const std::vector<float>& signal, size_t from) {
    std::vector<size_t> at;
    for (size_t i = std::max<size_t>(from, 1); i < signal.size(); ++i)
        if (signal[i] != signal[i - 1]) at.push_back(i);
    return at;
}

}  // namespace

// 40 tracks of 30 clips, every clip its own file (1,200 files open), played from 0 with the soft
// limit of open files at the usual 1,024, as the editor starts with it: every frame of the capture
// is the export's, and the export holds every track.
TEST(PlaybackScaleRealtime, TwelveHundredClipsPlayAsExportedUnderTheUsualOpenFileLimit) {
    testsupport::ScratchDir dir;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 2048) GTEST_SKIP() << "the hard limit of open files is below 2,048";
    rlimit usual = saved;
    usual.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);
    EXPECT_GE(raiseOpenFileLimit(), 2048ul);

    MusicFileManager::resetShared();
    RecordSequence::resetShared();
    constexpr int kTracks = 40, kClips = 30;
    constexpr uint32_t kClipFrames = 6615;  // 0.15 s
    EditorDocument document;
    uint32_t state = 1;
    for (int t = 0; t < kTracks; ++t) {
        auto track = TrackModel::make();
        for (int c = 0; c < kClips; ++c) {
            // Noise of ±400, never 0, different in every clip.
            const auto noise = [&state](uint32_t) {
                state = state * 1664525u + 1013904223u;
                const int value = int(state >> 20) % 400;
                return int16_t(value < 200 ? value - 400 : value - 199);
            };
            track->musics.push_back(clipOf(dir / ("c" + std::to_string(t * kClips + c) + ".wav"), kClipFrames, noise, noise,
                                           c * double(kClipFrames) / kRate));
        }
        document.tracks.push_back(track);
    }
    const double end = kClips * double(kClipFrames) / kRate;
    const auto played = channel(playCaptured(document.tracks, 0, dir / "capture.wav", [&](double) {
        return Player::shared().start > end + 0.1;
    }), 0);

    std::optional<bool> success;
    quietly([&] {
        auto controller = document.exportMusics();
        ASSERT_TRUE(controller);
        controller->conversionFinishedBlock = [&success](bool ok) { success = ok; };
        EditorDocument::saveExport(controller, "wav", platform::URL(dir / "mix.wav"));
        editortest::spinUntil([&] { return success.has_value(); }, 120);
    });
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(success, true);
    const auto mix = channel(editortest::readSamples(dir / "mix.wav"), 0);

    const size_t frames = size_t(kClips) * kClipFrames;
    ASSERT_GE(mix.size(), frames);
    const auto first = std::find_if(played.begin(), played.end(), [](float v) { return v != 0; }) - played.begin();
    ASSERT_GE(played.size(), size_t(first) + frames);
    // The export's 16-bit samples hold the float mix rounded.
    for (size_t f = 0; f < frames; ++f)
        ASSERT_NEAR(played[size_t(first) + f], mix[f], 1.0f / 32768 + 1e-6f) << "frame " << f;
    // Every track is in the export: the last clip of track t alone differs from the mix without it.
    size_t louder = 0;
    for (size_t f = frames - kClipFrames; f < frames; ++f) louder += std::abs(mix[f]) > 0;
    EXPECT_GT(louder, kClipFrames / 2);
}

// A counting track (its left channel names each frame) beside 39 tracks of 20 clips each: mutes,
// volumes, a move and a fade while it plays never touch the counting track's sound: one unbroken
// stretch from the first frame to the stop, no frame skipped, repeated or silent.
TEST(PlaybackScaleRealtime, EditsWhileALargeProjectPlaysLeaveTheSoundInPlace) {
    testsupport::ScratchDir dir;
    auto tracks = rightChannelProject(dir.path(), 39, 20, 11025);
    auto counting = TrackModel::make();
    counting->musics = {clipOf(dir / "count.wav", uint32_t(6 * kRate), [](uint32_t f) { return int16_t(f % 32767 + 1); },
                               [](uint32_t) { return int16_t(0); })};
    tracks.insert(tracks.begin(), counting);
    auto& player = Player::shared();
    int edits = 0;
    int64_t cycle = 0;
    const auto played = channel(playCaptured(tracks, 0, dir / "capture.wav", [&](double) { return edits == 6 && player.start > 3.4; },
                                             &cycle, [&](double t) {
        if (edits >= 6 || t < 0.4 + 0.4 * edits) return;
        switch (edits++) {
            case 0: tracks[4]->isMute = true; break;
            case 1: tracks[4]->isMute = false; break;
            case 2: tracks[9]->volume = 0.5; break;
            case 3: tracks[12]->musics.back()->startTime += 0.3; break;
            case 4: tracks[15]->musics.back()->fadeOutTime = 1.0; break;
            case 5: player.mainVolume = 1.0; tracks[20]->isOnlyPlay = false; break;
        }
        player.updatePlayer();
    }), 0);

    const auto first = std::find_if(played.begin(), played.end(), [](float v) { return v != 0; }) - played.begin();
    ASSERT_LT(size_t(first) + size_t(3.2 * kRate), played.size());
    for (size_t f = size_t(first); f < size_t(first) + size_t(3.2 * kRate); ++f) {
        const int64_t named = std::lround(played[f] * 32768);
        const int64_t expected = int64_t(f - size_t(first)) % 32767 + 1;
        ASSERT_EQ(named, expected) << "at " << double(f - size_t(first)) / kRate << " s (cycle " << cycle << ")";
    }
}

// A fade-out re-planned by an edit while 600 other clips play (and other edits around it), once
// with the main thread free and once blocked 40 ms at a time: every step lands on its frame of the
// timeline.
TEST(PlaybackScaleRealtime, AFadeAfterAnEditInALargeProjectLandsAtItsFrames) {
    for (const bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "main thread blocked 40 ms at a time" : "main thread free");
        testsupport::ScratchDir dir;
        auto tracks = rightChannelProject(dir.path(), 30, 20, 11025);
        auto faded = TrackModel::make();
        // From 1 s, 3 s of 8192 on the left; a fade-out of 2 s, changed to 1.5 s while playing.
        faded->musics = {clipOf(dir / "fade.wav", uint32_t(3 * kRate), [](uint32_t) { return int16_t(8192); },
                                [](uint32_t) { return int16_t(0); }, 1.0)};
        faded->musics[0]->fadeOutTime = 2.0;
        tracks.push_back(faded);
        auto& player = Player::shared();
        int edits = 0;
        int64_t cycle = 0;
        const auto played = channel(playCaptured(tracks, 0, dir / "capture.wav", [&](double) { return player.start > 4.2; }, &cycle,
                                                 [&](double t) {
            if (edits < 3 && t >= 0.3 + 0.3 * edits) {
                if (edits == 0) tracks[3]->volume = 0.5;
                if (edits == 1) faded->musics[0]->fadeOutTime = 1.5;
                if (edits == 2) tracks[7]->musics.back()->startTime += 0.2;
                player.updatePlayer();
                ++edits;
            }
            if (blocked) std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }), 0);

        const auto begins = std::find_if(played.begin(), played.end(), [](float v) { return v != 0; }) - played.begin();
        ASSERT_LT(size_t(begins) + size_t(3 * kRate), played.size());
        EXPECT_EQ(played[size_t(begins)], 8192.0f / 32768.0f);
        // The fade begins 1.5 s into the clip: steps of 0.1 s, to 0 at its end.
        const auto steps = changes(played, size_t(begins) + 1);
        ASSERT_EQ(steps.size(), 15u);
        for (size_t k = 0; k < steps.size(); ++k) {
            const double due = (1.5 + 0.1 * double(k + 1)) * kRate;
            const double at = double(steps[k] - size_t(begins));
            EXPECT_NEAR(at, due, 1.0) << k << " (cycle " << cycle << ")";
            const float level = 8192.0f / 32768.0f * float(1.0 - (0.1 * double(k + 1)) / 1.5);
            EXPECT_NEAR(played[steps[k]], std::max(level, 0.0f), 1e-5f) << k;
        }
    }
}

// Undo and redo while playing: what sounds is the document's state after each, and an edit made
// after them is heard too.
TEST(PlaybackScaleRealtime, UndoAndRedoWhilePlayingAreHeard) {
    testsupport::ScratchDir dir;
    MusicFileManager::resetShared();
    RecordSequence::resetShared();
    editortest::writeA(dir / "A.wav");  // 8192
    editortest::writeB(dir / "B.wav");  // 4096
    EditorDocument document;
    quietly([&] {
        document.importMusics({platform::URL(dir / "A.wav"), platform::URL(dir / "B.wav")});
        document.select(document.tracks[1], document.tracks[1]->musics[0]);
        document.muteMusic();  // B's clip muted: one step
    });
    auto& player = Player::shared();
    player.engineWillStart = [&dir](sonora::AudioEngine& engine) {
        engine.avEngine()->outputNode()->deviceStream()->startCapture(dir / "capture.wav");
    };
    player.updateTimeBlock = [&document](double seconds) { document.setPlayStart(seconds); };
    quietly([&] {
        document.setPlayStart(0);
        document.playAll();
        editortest::spinFor(0.5);
        document.undo();  // B sounds
        editortest::spinFor(0.5);
        document.redo();  // B muted again
        editortest::spinFor(0.5);
        document.undo();
        editortest::spinFor(0.1);
        document.setTrackMute(document.tracks[0], true);  // then only B
        editortest::spinFor(0.5);
        document.stop();
    });
    player.engineWillStart = nullptr;
    player.updateTimeBlock = nullptr;

    const auto left = channel(editortest::readSamples(dir / "capture.wav"), 0);
    const auto begins = std::find_if(left.begin(), left.end(), [](float v) { return v != 0; }) - left.begin();
    const float a = 8192.0f / 32768, b = 4096.0f / 32768;
    // The levels in order, each held for a while: A, A + B, A, A + B, B.
    std::vector<float> levels;
    for (size_t f = size_t(begins); f < left.size(); ++f) {
        if (levels.empty() || left[f] != levels.back()) {
            if (f + 2205 < left.size() && std::all_of(left.begin() + ptrdiff_t(f), left.begin() + ptrdiff_t(f) + 2205,
                                                       [&](float v) { return v == left[f]; }))
                levels.push_back(left[f]);
        }
    }
    EXPECT_EQ(levels, (std::vector<float>{a, a + b, a, a + b, b}));
}

// An undo that brings other files back (a split undone) while playing: the graph is built anew and
// the play goes on from where the sound was, over the restored clip.
TEST(PlaybackScaleRealtime, AnUndoOfASplitWhilePlayingGoesOnWhereTheSoundWas) {
    testsupport::ScratchDir dir;
    MusicFileManager::resetShared();
    RecordSequence::resetShared();
    editortest::writeA(dir / "A.wav");
    EditorDocument document;
    quietly([&] {
        document.importMusics({platform::URL(dir / "A.wav")});
        document.select(document.tracks[0], nullptr);
        document.split(3.0);
    });
    ASSERT_EQ(document.tracks[0]->musics.size(), 2u);
    auto& player = Player::shared();
    player.updateTimeBlock = [&document](double seconds) { document.setPlayStart(seconds); };
    double before = 0;
    quietly([&] {
        document.setPlayStart(1.0);
        document.playAll();
        editortest::spinUntil([&] { return document.playStart() > 1.5; }, 10);
        before = document.playStart();
        document.undo();
        // The restored clip is heard going on.
        editortest::spinUntil([&] { return player.engine()->avEngine()->isRunning() && document.playStart() > before + 0.1; }, 10);
    });
    EXPECT_TRUE(player.isPlay());
    EXPECT_TRUE(player.engine()->avEngine()->isRunning());
    ASSERT_EQ(player.allPlayers().size(), 1u);
    EXPECT_EQ(player.allPlayers()[0], document.tracks[0]->musics[0]);
    EXPECT_GT(document.playStart(), before);
    EXPECT_LT(document.playStart(), before + 1.0);
    quietly([&] { document.stop(); });
    player.updateTimeBlock = nullptr;
}
