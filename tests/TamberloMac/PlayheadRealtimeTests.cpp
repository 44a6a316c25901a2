// The playhead against what the null output device played (captured to a file): where it stands at
// a stop, where the next play goes on, what an edit while playing does to the sound, that every
// clip of a large project sounds, and when a fade-in steps.
#include "EditorFixtures.h"

#include "Sonora/Internals/Engine/AudioEngine.h"
#include "TamberloMac/Interface/HUD.h"
#include "TamberloMac/Interface/NotifyManager.h"
#include "TamberloMac/Model/ClipName.h"
#include "TamberloMac/Playback/Player.h"
#include "TamberloMac/Shell/Localized.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/coreaudio/AudioDeviceRegistry.h"
#include "platform/coreaudio/AudioDeviceStream.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/avfaudio/detail/FileFeed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tamberlo;
namespace fs = std::filesystem;

namespace {

constexpr double kRate = 44100;
// One tick of the position timer, in frames.
constexpr int64_t kTick = 882;

// A 44.1 kHz stereo file whose frames name themselves: frame f holds f + 1 as left + 32768 × right
// (in steps of 1/32768), so a capture tells which frame of it the device played.
std::shared_ptr<MusicModel> countingClip(const fs::path& path, double seconds) {
    editortest::writeWav16(path, uint32_t(kRate), 2, uint32_t(seconds * kRate), [](uint32_t f, uint16_t c) {
        const uint32_t n = f + 1;
        return int16_t(c == 0 ? n % 32768 : n / 32768);
    });
    auto clip = MusicModel::make();
    clip->file = platform::AVAudioFile::forReading(platform::URL(path));
    return clip;
}

// Runs `work` with what the service writes to stdout (its graph, its scheduling) swallowed.
void quietly(const std::function<void()>& work) {
    testing::internal::CaptureStdout();
    work();
    testing::internal::GetCapturedStdout();
}

// One track of a 5 s counting clip, given to the service with the playhead at `from`.
std::shared_ptr<TrackModel> countingTrack(const testsupport::ScratchDir& dir, double from) {
    auto track = TrackModel::make();
    track->musics = {countingClip(dir / "count.wav", 5)};
    quietly([&] { Player::shared().setTracks({track}); });
    Player::shared().start = from;
    return track;
}

// The clip frame each captured frame names, −1 for silence.
std::vector<int64_t> framesNamed(const std::vector<float>& stereo) {
    std::vector<int64_t> named(stereo.size() / 2);
    for (size_t f = 0; f < named.size(); ++f)
        named[f] = std::lround(stereo[2 * f] * 32768) + 32768 * std::lround(stereo[2 * f + 1] * 32768) - 1;
    return named;
}

// Plays the tracks on the service with a capture, the playhead following every report as the
// window's does; `during` runs on the main thread while it plays (given the seconds since play)
// until `done` holds. Stops and returns what the device played.
std::vector<float> playCaptured(const fs::path& capture, const std::function<bool()>& done,
                                const std::function<void(double)>& during = {}) {
    auto& player = Player::shared();
    player.updateTimeBlock = [&player](double seconds) { player.start = seconds; };
    player.engineWillStart = [capture](sonora::AudioEngine& engine) {
        engine.avEngine()->outputNode()->deviceStream()->startCapture(capture);
    };
    quietly([&] {
        const auto began = std::chrono::steady_clock::now();
        player.play();
        editortest::spinUntil([&] {
            if (during) during(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
            return done();
        }, 60);
        player.stop();
    });
    player.engineWillStart = nullptr;
    player.updateTimeBlock = nullptr;
    return editortest::readSamples(capture);
}

std::vector<float> playCaptured(const fs::path& capture, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    return playCaptured(capture, [until] { return std::chrono::steady_clock::now() >= until; });
}

// The stretches of a capture that name consecutive clip frames: each one's first captured index,
// first clip frame and length; silence between them is not part of any.
struct Stretch {
    size_t at;
    int64_t first;
    int64_t length;
};
std::vector<Stretch> stretches(const std::vector<int64_t>& named) {
    std::vector<Stretch> list;
    for (size_t i = 0; i < named.size(); ++i) {
        if (named[i] < 0) continue;
        if (!list.empty() && list.back().at + size_t(list.back().length) == i &&
            named[i] == list.back().first + list.back().length)
            ++list.back().length;
        else
            list.push_back({i, named[i], 1});
    }
    return list;
}

}  // namespace

// Played from 0, stopped and played again three times: each play goes on at the frame after the
// last one the device played before the stop (nothing skipped or repeated by a device cycle or
// more), and the playhead at each stop stands there.
TEST(PlayheadRealtime, StopAndPlayAgainGoOnWhereTheSoundStopped) {
    testsupport::ScratchDir dir;
    auto& player = Player::shared();
    countingTrack(dir, 0);
    int64_t lastHeard = -1;
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        const auto played = stretches(framesNamed(playCaptured(dir / "capture.wav", 0.35 + 0.13 * run)));
        // One unbroken stretch of the clip, from where the last play stopped.
        ASSERT_EQ(played.size(), 1u);
        const Stretch& heard = played.front();
        const auto cycle = double(player.engine()->avEngine()->outputNode()->deviceStream()->framesPerCycle());
        if (run == 0) {
            EXPECT_EQ(heard.first, 0);
        } else {
            EXPECT_LT(std::abs(double(heard.first) - double(lastHeard + 1)), cycle) << "skipped (+) or repeated (-)";
        }
        lastHeard = heard.first + heard.length - 1;
        EXPECT_LT(std::abs(player.start * kRate - double(lastHeard + 1)), cycle) << "the playhead at the stop";
    }
}

// Edits while playing (a volume that changes nothing, a mute and its undo): the sound goes on on
// the same timeline, nothing skipped or repeated beyond a timer tick, silent at most two device
// cycles at each edit.
TEST(PlayheadRealtime, AnEditWhilePlayingKeepsTheTimeline) {
    testsupport::ScratchDir dir;
    auto& player = Player::shared();
    const auto track = countingTrack(dir, 0.5);
    int edits = 0;
    const auto played = framesNamed(playCaptured(
        dir / "capture.wav", [&] { return edits == 4 && player.start > 2.2; },
        [&](double seconds) {
            if (edits >= 4 || seconds < 0.3 + 0.3 * edits) return;
            if (edits == 1) track->isMute = true;
            if (edits == 2) track->isMute = false;
            player.updatePlayer();
            ++edits;
        }));
    const auto heard = stretches(played);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front().first, int64_t(0.5 * kRate));
    const int64_t cycle = player.engine()->avEngine()->outputNode()->deviceStream()->framesPerCycle();
    // The mute and its undo leave one gap, as long as the mute lasted; every other edit none
    // longer than two cycles.
    int gaps = 0;
    for (size_t k = 1; k < heard.size(); ++k) {
        const auto& before = heard[k - 1];
        const auto& after = heard[k];
        const int64_t silence = int64_t(after.at) - int64_t(before.at) - before.length;
        const int64_t jump = after.first - (before.first + before.length) - silence;
        EXPECT_LE(std::abs(jump), kTick) << "skipped (+) or repeated (-) at clip frame " << after.first;
        if (silence > 2 * cycle) ++gaps;
    }
    EXPECT_LE(gaps, 1);
    EXPECT_GE(heard.back().first + heard.back().length, int64_t(2.2 * kRate));
}

// 40 tracks of 20 clips each, one after the other, played from 0: every clip sounds in its place.
// Track t's clips hold t + 1 (in steps of 1/32768), so each 0.1 s of the mix holds 820 steps only
// when all 40 clips of it sound, and nothing sounds before the first.
TEST(PlayheadRealtime, EveryClipOfALargeProjectSounds) {
    testsupport::ScratchDir dir;
    constexpr int kTracks = 40, kClips = 20;
    constexpr uint32_t kClipFrames = 4410;
    std::vector<std::shared_ptr<TrackModel>> tracks;
    for (int t = 0; t < kTracks; ++t) {
        const fs::path path = dir / ("t" + std::to_string(t) + ".wav");
        editortest::writeWav16(path, uint32_t(kRate), 2, kClipFrames, [t](uint32_t, uint16_t) { return int16_t(t + 1); });
        auto track = TrackModel::make();
        const auto file = platform::AVAudioFile::forReading(platform::URL(path));
        for (int c = 0; c < kClips; ++c) {
            auto clip = MusicModel::make();
            clip->file = file;
            clip->startTime = c * double(kClipFrames) / kRate;
            track->musics.push_back(clip);
        }
        tracks.push_back(track);
    }
    auto& player = Player::shared();
    quietly([&] { player.setTracks(tracks); });
    player.start = 0;
    const double end = kClips * double(kClipFrames) / kRate;
    const auto played = playCaptured(dir / "capture.wav", [&] { return player.start > end + 0.1; });

    const float all = 820.0f / 32768.0f;
    const auto first = std::find_if(played.begin(), played.end(), [](float v) { return v != 0; }) - played.begin();
    ASSERT_LT(size_t(first), played.size());
    const size_t frames = size_t(kClips) * kClipFrames;
    ASSERT_GE(played.size(), size_t(first) + 2 * (frames + 100));
    for (size_t f = 0; f < frames; ++f)
        ASSERT_EQ(played[size_t(first) + 2 * f], all) << "clip " << f / kClipFrames << ", frame " << f % kClipFrames;
    for (size_t k = size_t(first) + 2 * frames; k < played.size(); ++k) ASSERT_EQ(played[k], 0.0f) << k;
}

// A clip with a 1 s fade-in played from its start (beside a clip without a fade that marks where
// the sound starts): its ten steps come at the start + k × 0.1 s, never before (the steps are
// timed from the instant the clips start, not from the play command).
TEST(PlayheadRealtime, AFadeInStepsFromWhereTheSoundStarts) {
    testsupport::ScratchDir dir;
    editortest::writeWav16(dir / "fade.wav", uint32_t(kRate), 2, uint32_t(2 * kRate), [](uint32_t, uint16_t) { return int16_t(8192); });
    editortest::writeWav16(dir / "mark.wav", uint32_t(kRate), 2, uint32_t(2 * kRate), [](uint32_t, uint16_t) { return int16_t(1024); });
    auto faded = MusicModel::make();
    faded->file = platform::AVAudioFile::forReading(platform::URL(dir / "fade.wav"));
    faded->fadeInTime = 1.0;
    auto mark = MusicModel::make();
    mark->file = platform::AVAudioFile::forReading(platform::URL(dir / "mark.wav"));
    auto& player = Player::shared();
    quietly([&] { player.setTracks(editortest::tracksFor({faded, mark})); });
    player.start = 0;
    const auto played = playCaptured(dir / "capture.wav", [&] { return player.start > 1.6; });

    std::vector<float> left;
    for (size_t k = 0; k < played.size(); k += 2) left.push_back(played[k]);
    const auto start = std::find_if(left.begin(), left.end(), [](float v) { return v != 0; }) - left.begin();
    ASSERT_GE(left.size(), size_t(start) + size_t(1.5 * kRate));
    EXPECT_EQ(left[size_t(start)], 1024.0f / 32768.0f) << "the faded clip starts silent";
    std::vector<double> steps;  // seconds after the start
    for (size_t i = size_t(start) + 1; i < left.size(); ++i)
        if (left[i] != left[i - 1]) steps.push_back(double(i - size_t(start)) / kRate);
    ASSERT_EQ(steps.size(), 10u);
    for (size_t k = 0; k < steps.size(); ++k) {
        // A step is a main-queue timer: late on a busy machine, never early.
        EXPECT_GE(steps[k], 0.1 * double(k + 1) - 1e-3) << k;
        EXPECT_LT(steps[k], 0.1 * double(k + 1) + 0.15) << k;
    }
    EXPECT_EQ(left.back(), (8192.0f + 1024.0f) / 32768.0f);
}

// The playhead moved while playing (start set, then updatePlayer): the sound starts again from its
// very frame, and goes on from there without a break.
TEST(PlayheadRealtime, APlayheadMovedWhilePlayingRestartsFromIt) {
    testsupport::ScratchDir dir;
    auto& player = Player::shared();
    countingTrack(dir, 0.25);
    bool moved = false;
    const auto heard = stretches(framesNamed(playCaptured(
        dir / "capture.wav", [&] { return moved && player.start > 3.0; },
        [&](double seconds) {
            if (moved || seconds < 0.5) return;
            player.start = 2.0;
            player.updatePlayer();
            moved = true;
        })));
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].first, int64_t(0.25 * kRate));
    EXPECT_EQ(heard[1].first, int64_t(2.0 * kRate));
    EXPECT_GE(heard[1].first + heard[1].length, int64_t(3.0 * kRate));
    // Silent at most for the moment the restart needs.
    EXPECT_LT(int64_t(heard[1].at) - int64_t(heard[0].at) - heard[0].length, int64_t(0.3 * kRate));
}

// Every call on "hanging.wav" waits while this is set, as on a disk that stopped answering.
namespace {
std::atomic<bool> hangingHeld{false};
void holdHangingFile(const platform::URL& url, platform::detail::FileFeed::IOCall) {
    if (url.lastPathComponent() != "hanging.wav") return;
    while (hangingHeld.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}
}  // namespace

// A play whose clip at the playhead cannot be read yet (its file hangs whoever opens it, as on a
// stalled disk) waits a moment to start the engine. Stopped then, after an earlier play on the
// same engine, it leaves the playhead where it began: nothing was heard, whatever the earlier play
// heard; a stop at once passes without a word. The play does not wait for that clip for good: a
// second later the engine runs, the playhead goes on, and the clip is named as late.
TEST(PlayheadRealtime, AStopBeforeTheFirstSoundLeavesThePlayheadWhereThePlayBegan) {
    testsupport::ScratchDir dir;
    auto& player = Player::shared();
    auto track = TrackModel::make();
    track->musics = {countingClip(dir / "count.wav", 2)};
    auto hanging = countingClip(dir / "hanging.wav", 1);
    hanging->startTime = 20;
    auto later = TrackModel::make();
    later->musics = {hanging};
    quietly([&] { player.setTracks({track, later}); });
    player.start = 0.5;
    playCaptured(dir / "capture.wav", [&] { return player.start > 0.9; });
    ASSERT_GT(player.start, 0.9);
    struct Hang {
        Hang() { platform::detail::FileFeed::setIOHook(holdHangingFile); }
        ~Hang() {
            hangingHeld = false;
            platform::detail::FileFeed::setIOHook(nullptr);
        }
    } hang;

    const std::string silent = localized("播放没有出声：片段的文件没能及时读取");
    const std::string late = localizedWith("片段的文件“%1”读取过慢，读到之前静音", {clipDisplayName(*hanging, later.get())});
    for (const double wait : {0.0, 1.0}) {
        SCOPED_TRACE(wait);
        hangingHeld = true;
        HUD::clearRequests();
        player.start = 19.75;
        std::vector<double> reported;
        player.updateTimeBlock = [&](double seconds) {
            reported.push_back(seconds);
            player.start = seconds;
        };
        quietly([&] {
            player.play();
            editortest::spinFor(wait);
        });
        const bool waited = !player.engine()->avEngine()->isRunning();
        quietly([&] {
            player.stop();
            editortest::spinFor(0.1);
        });
        player.updateTimeBlock = nullptr;
        const auto messages = HUD::requests();

        // The disk answers again: the stuck call returns.
        hangingHeld = false;
        editortest::spinFor(0.1);

        ASSERT_FALSE(reported.empty());
        EXPECT_FALSE(std::any_of(messages.begin(), messages.end(), [&](const HUD::Message& m) { return m.status == silent; }));
        const bool namedLate = std::any_of(messages.begin(), messages.end(), [&](const HUD::Message& m) { return m.status == late; });
        if (wait == 0) {
            ASSERT_TRUE(waited) << "the engine started without its clip at once";
            EXPECT_FALSE(player.hasSounded());
            EXPECT_EQ(reported.back(), 19.75);
            EXPECT_EQ(player.start, 19.75);
            EXPECT_FALSE(namedLate);
        } else {
            EXPECT_FALSE(waited) << "the engine waited a second for a clip it cannot read";
            EXPECT_GT(reported.back(), 20.0) << "the playhead did not go on";
            std::string said;
            for (const auto& m : messages) said += m.status + "\n";
            EXPECT_TRUE(namedLate) << "the hung clip was not named; the window said:\n" << said;
        }
    }
}

// On a device that plays each cycle 0.25 s after it is rendered (a sound server's buffer), the
// playhead moved while playing: every position reported after the move is at or after the new
// one, and goes forward from there, while the device still plays what it held from before.
TEST(PlayheadRealtime, APlayheadMovedOnALaggingDeviceIsNeverReportedBeforeIt) {
    struct Lag {
        Lag() { platform::AudioDeviceRegistry::setNullOutputTiming({0, 0.25}); }
        ~Lag() { platform::AudioDeviceRegistry::setNullOutputTiming({}); }
    } lag;
    testsupport::ScratchDir dir;
    auto& player = Player::shared();
    countingTrack(dir, 0.25);
    std::vector<double> after;  // every report after the move
    bool moved = false;
    double movedAt = 0;
    std::map<int, double> waitsAtTheMove;
    std::optional<double> heldBack;  // how long a busy machine held a thread back in the move's first 0.5 s
    const auto heard = stretches(framesNamed(playCaptured(
        dir / "capture.wav", [&] { return moved && player.start > 2.8; },
        [&](double seconds) {
            if (moved) {
                if (after.empty() || after.back() != player.start) after.push_back(player.start);
                if (!heldBack && seconds > movedAt + 0.5) heldBack = testsupport::longestProcessorWaitSince(waitsAtTheMove);
                return;
            }
            if (seconds < 0.6) return;
            waitsAtTheMove = testsupport::processorWaits();
            movedAt = seconds;
            player.start = 2.0;
            player.updatePlayer();
            moved = true;
        })));
    ASSERT_GE(after.size(), 10u);
    for (size_t k = 0; k < after.size(); ++k) {
        EXPECT_GE(after[k], 2.0) << k;
        if (k) EXPECT_GE(after[k], after[k - 1]) << k;
    }
    ASSERT_FALSE(heard.empty());
    ASSERT_TRUE(heldBack.has_value());
    // The sound after the move begins with the new playhead's frame. Its file's reader has 10 ms to
    // be ahead of it: a machine that held a thread back longer may make its first frames silent
    // (the clip then comes in on its frames, never earlier), by no more than that.
    const auto next = std::find_if(heard.begin(), heard.end(), [](const Stretch& s) { return s.first >= int64_t(1.9 * kRate); });
    ASSERT_NE(next, heard.end()) << "nothing after the move was heard";
    const int64_t late = next->first - int64_t(2.0 * kRate);
    EXPECT_GE(late, 0);
    if (late > 0)
        EXPECT_LE(double(late) / kRate, *heldBack) << "the sound after the move began " << late
                                                    << " frames late while no thread waited that long for a processor";
}

// An undo that leaves no clip while playing ends the play: the state says so (the window's play
// button follows it), the timer stops, and the playhead stands after the last frame heard.
TEST(PlayheadRealtime, AnUndoToNoClipsWhilePlayingEndsThePlay) {
    testsupport::ScratchDir dir;
    auto& player = Player::shared();
    countingTrack(dir, 0.5);
    int posts = 0;
    struct Observer {
        platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter();
        platform::NotificationCenter::ObserverToken token = 0;
        ~Observer() { center.removeObserver(token); }
    } observer;
    observer.token = observer.center.addObserver(NotifyManager::PlayStateDidChange(), [&](const platform::Notification&) { ++posts; });
    bool emptied = false;
    std::optional<bool> playingAfter;
    int postsAfter = 0;
    const auto played = stretches(framesNamed(playCaptured(
        dir / "capture.wav", [&] { return emptied; },
        [&](double) {
            // Once the sound has gone on for a moment, however late it began.
            if (emptied || player.start < 0.8) return;
            player.replaceTracks({});
            playingAfter = player.isPlay();
            postsAfter = posts;
            emptied = true;
        })));
    ASSERT_TRUE(playingAfter.has_value());
    EXPECT_FALSE(*playingAfter);
    EXPECT_FALSE(player.isTimerRunning());
    EXPECT_EQ(postsAfter, 2);  // the play, and its end
    ASSERT_EQ(played.size(), 1u);
    const int64_t nextFrame = played.front().first + played.front().length;
    const auto cycle = double(player.engine()->avEngine()->outputNode()->deviceStream()->framesPerCycle());
    EXPECT_LT(std::abs(player.start * kRate - double(nextFrame)), cycle) << "the playhead at the end";
}

// A clip moved 0.5 s later while it plays, the move undone and redone (each step when the playhead
// passes it, however late the sound began), beside a silent clip at 8 or 44.1 kHz: each time the
// moved clip changes on one output frame, from its old frames to its new ones, with at most a
// device cycle of silence between, and the timeline goes on. Moved at 44.1 kHz, its frames are
// counted in the capture; at 8 kHz (its converter pulls its player far ahead of the output) its
// sound never misses for more than a cycle.
TEST(PlayheadRealtime, AClipMovedWhilePlayingChangesOnOneFrame) {
    for (const bool counted : {true, false}) {
        SCOPED_TRACE(counted ? "44.1 kHz moved, 8 kHz beside it" : "8 kHz moved, 44.1 kHz beside it");
        testsupport::ScratchDir dir;
        std::shared_ptr<MusicModel> moved = counted ? countingClip(dir / "moved.wav", 5) : MusicModel::make();
        if (!counted) {
            editortest::writeWav16(dir / "moved.wav", 8000, 2, 40000, [](uint32_t, uint16_t) { return int16_t(4000); });
            moved->file = platform::AVAudioFile::forReading(platform::URL(dir / "moved.wav"));
        }
        const uint32_t besideRate = counted ? 8000 : 44100;
        editortest::writeWav16(dir / "beside.wav", besideRate, 2, 5 * besideRate, [](uint32_t, uint16_t) { return int16_t(0); });
        const auto besideFile = platform::AVAudioFile::forReading(platform::URL(dir / "beside.wav"));
        // The document's tracks with the moved clip at `start`, as an undo or a redo restores them.
        const auto tracksAt = [&](double start) {
            auto clip = MusicModel::make();
            clip->file = moved->file;
            clip->startTime = start;
            auto beside = MusicModel::make();
            beside->file = besideFile;
            return editortest::tracksFor({clip, beside});
        };
        auto& player = Player::shared();
        auto tracks = tracksAt(0);
        quietly([&] { player.setTracks(tracks); });
        player.start = 0.2;
        int edits = 0;
        const auto played = playCaptured(
            dir / "capture.wav", [&] { return edits == 3 && player.start > 2.4; },
            [&](double) {
                if (edits == 3 || player.start < 0.6 + 0.6 * edits) return;
                if (edits == 0) {
                    tracks.front()->musics.front()->startTime = 0.5;
                    player.updatePlayer();
                } else {
                    player.replaceTracks(tracksAt(edits == 1 ? 0.0 : 0.5));
                }
                ++edits;
            });
        const int64_t cycle = player.engine()->avEngine()->outputNode()->deviceStream()->framesPerCycle();
        if (counted) {
            const auto heard = stretches(framesNamed(played));
            ASSERT_EQ(heard.size(), 4u);
            EXPECT_EQ(heard[0].first, int64_t(0.2 * kRate));
            for (size_t k = 1; k < heard.size(); ++k) {
                SCOPED_TRACE(k);
                const Stretch& before = heard[k - 1];
                const Stretch& after = heard[k];
                const int64_t silence = int64_t(after.at) - int64_t(before.at) - before.length;
                EXPECT_LE(silence, cycle);
                // Later by 0.5 s, back, later again: the clip's frame jumps by that much, the timeline none.
                EXPECT_EQ(after.first - (before.first + before.length) - silence, k == 2 ? 22050 : -22050);
            }
        } else {
            const auto first = (std::find_if(played.begin(), played.end(), [](float v) { return v != 0; }) - played.begin()) / 2;
            ASSERT_LT(size_t(first + 2 * kRate), played.size() / 2);
            // After the resampler's ring-in, to the stop: never below the clip's level for a cycle.
            int64_t quiet = 0, longest = 0;
            for (size_t f = size_t(first) + 2048; f < played.size() / 2 - 1024; ++f) {
                quiet = played[2 * f] < 3500.0f / 32768 ? quiet + 1 : 0;
                longest = std::max(longest, quiet);
            }
            EXPECT_LE(longest, cycle);
        }
    }
}

// A clip moved while it sounds to where it has ended before the playhead: it still sounds up to the
// frame the move takes effect on (a moment past what was heard at the move), not a frame less.
TEST(PlayheadRealtime, AClipMovedAwayFromThePlayheadSoundsUpToItsHandOver) {
    testsupport::ScratchDir dir;
    auto clip = countingClip(dir / "count.wav", 0.8);
    clip->startTime = 0.5;
    auto& player = Player::shared();
    quietly([&] { player.setTracks(editortest::tracksFor({clip})); });
    player.start = 0.5;
    std::optional<double> movedAt;
    const auto heard = stretches(framesNamed(playCaptured(
        dir / "capture.wav", [&] { return movedAt && player.start > *movedAt + 0.4; },
        [&](double) {
            if (movedAt || player.start < 1.0) return;
            movedAt = player.start;
            clip->startTime = 0;  // 0 to 0.8 s: over before the playhead
            player.updatePlayer();
        })));
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].first, 0);
    const double lastHeard = 0.5 + double(heard[0].first + heard[0].length) / kRate;
    EXPECT_GE(lastHeard, *movedAt + 0.1);
    EXPECT_LT(lastHeard, 1.3);
}
