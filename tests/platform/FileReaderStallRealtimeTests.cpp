// The engine's file readers and files that answer slowly or never (a mount that stopped
// answering, simulated by the reader's test hook or by a close() that sleeps, loaded into a child
// process): the other clips sound whole, the caller's thread never waits on such a file, the
// readers are not used up however many plays there are, and the process still exits.
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/avfaudio/AVAudioMixerNode.h"
#include "platform/avfaudio/AVAudioPlayerNode.h"
#include "platform/avfaudio/detail/FileFeed.h"
#include "platform/coreaudio/AudioDevice.h"
#include "platform/coreaudio/AudioDeviceStream.h"

#include "main/TestSupport.h"
#include "platform/support/AudioFileSamples.h"
#include "platform/support/RampFiles.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

using namespace platform;
namespace fs = std::filesystem;

namespace {

constexpr double kOutputRate = testsupport::kRampOutputRate;

// Every call into a file whose name begins with "hung" sleeps for good.
void hangForGood(const URL& url, detail::FileFeed::IOCall) {
    if (url.lastPathComponent().rfind("hung", 0) == 0)
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// A stereo file of `frames` frames holding `left` and `right` throughout, opened for reading.
std::shared_ptr<AVAudioFile> levelFile(const fs::path& path, AVAudioFrameCount frames, float left, float right,
                                       double rate = kOutputRate) {
    const auto format = testsupport::stereo(rate);
    {
        auto buffer = AVAudioPCMBuffer::make(format, frames);
        std::fill_n(buffer->floatChannelData()[0], frames, left);
        std::fill_n(buffer->floatChannelData()[1], frames, right);
        buffer->setFrameLength(frames);
        auto file = AVAudioFile::forWriting(URL::fileURLWithPath(path.string()), format.settings());
        file->write(*buffer);
    }
    return AVAudioFile::forReading(URL::fileURLWithPath(path.string()));
}

// A clip: a file on a player, after the player's previous one or from a player frame.
struct Clip {
    Clip(std::shared_ptr<AVAudioFile> file, size_t player, std::optional<int64_t> at = std::nullopt)
        : file(std::move(file)), player(player), at(at) {}
    std::shared_ptr<AVAudioFile> file;
    size_t player;
    std::optional<int64_t> at;
};

struct Played {
    std::vector<std::vector<float>> heard;  // what the device was given, per channel
    double startBlockedMs = 0;              // the schedules, plays and the engine's start
    double stopBlockedMs = 0;               // the stop and the engine going away
    size_t threads = 0;                     // of the process, a second into the play
    std::shared_ptr<std::vector<std::string>> failures = std::make_shared<std::vector<std::string>>();  // as said
    // The most frames a player was told it was silent for want of its mixer's converter.
    std::shared_ptr<int64_t> convertedLate = std::make_shared<int64_t>(0);
};

size_t threadsOfTheProcess() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// Plays the clips on the null device for `seconds` (at least one), measuring how long the calling
// thread was blocked in each step; `during` is given the graph a second into the play. The players
// play at `playerRate`, which their mixers convert to the output's.
Played play(const testsupport::ScratchDir& dir, const std::vector<Clip>& clips, size_t players, double seconds,
            const std::function<void(testsupport::PlayerGraph&)>& during = {}, double playerRate = kOutputRate) {
    Played played;
    testsupport::PlayerGraph rt(players, playerRate);
    for (auto& player : rt.players)
        player->setFailureHandler([failures = played.failures](const URL& url, const NSError& error) {
            failures->push_back(url.lastPathComponent() + ": " + error.localizedDescription);
        });
    for (auto& player : rt.players)
        player->setLateHandler([late = played.convertedLate](const URL&, int64_t missed, AVAudioPlayerNodeLateCause cause) {
            if (cause == AVAudioPlayerNodeLateCause::conversion) *late = std::max(*late, missed);
        });
    auto stream = rt.engine->outputNode()->deviceStream();
    stream->open(kAudioDeviceNullOutput, kOutputRate, 2, 512);
    const auto capture = dir / "capture.wav";
    stream->startCapture(capture);
    played.startBlockedMs = testsupport::millisecondsBlockedIn([&] {
        for (const Clip& clip : clips)
            rt.players[clip.player]->scheduleFile(clip.file, clip.at ? std::optional(AVAudioTime(*clip.at, playerRate)) : std::nullopt);
        for (auto& player : rt.players) player->play();
        rt.engine->start();
    });
    const auto sampleTime = [&] { return rt.engine->outputClock() ? rt.engine->outputClock()->sampleTime() : 0; };
    testsupport::spinUntil([&] { return sampleTime() > kOutputRate; }, 30);
    played.threads = threadsOfTheProcess();
    if (during) during(rt);
    testsupport::spinUntil([&] { return sampleTime() > seconds * kOutputRate; }, 60);
    // The late sound told so far reaches the main queue.
    testsupport::spinUntil([] { return false; }, 0.1);
    played.stopBlockedMs = testsupport::millisecondsBlockedIn([&] {
        rt.engine->stop();
        for (auto& player : rt.players) player->stop();
        rt.players.clear();
        rt.groups.clear();
        rt.engine.reset();
    });
    played.heard = testsupport::readChannels(capture);
    return played;
}

// The first frame of channel 0 that is not silent: where the players started.
size_t firstSound(const Played& played) {
    const auto& left = played.heard.at(0);
    return size_t(std::find_if(left.begin(), left.end(), [](float v) { return v != 0; }) - left.begin());
}

// Frames of `channel` in [from, from + frames) of the capture that are neither `level` nor silence
// told as late (a hand-over that missed its frame silences its clip for a while, and says so): at
// most as many silent frames as the players were told they missed for want of their converters.
size_t framesNeitherAtNorToldLate(const Played& played, uint32_t channel, size_t from, size_t frames, float level) {
    const auto& samples = played.heard.at(channel);
    int64_t silent = 0;
    size_t wrong = 0;
    for (size_t f = from; f < from + frames; ++f) {
        if (f < samples.size() && std::abs(samples[f] - level) <= 1e-3f) continue;
        wrong += f >= samples.size() || samples[f] != 0 || ++silent > *played.convertedLate;
    }
    return wrong;
}

// Frames of `channel` in [from, from + frames) of the capture that are not `level`; the first in `first`.
size_t framesNotAt(const Played& played, uint32_t channel, size_t from, size_t frames, float level, size_t& first) {
    const auto& samples = played.heard.at(channel);
    size_t wrong = 0;
    for (size_t f = from; f < from + frames; ++f)
        if ((f >= samples.size() || samples[f] != level) && wrong++ == 0) first = f - from;
    return wrong;
}

// Runs `body` in a child process (death-test style: readers stuck for good die with it), with
// `environment` set for it; the child exits 0 when all is well and says why otherwise.
void inAChild(const std::vector<std::pair<std::string, std::string>>& environment, const std::function<void()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("TAMBERLO_AUDIO_DEVICE", "null", 1);
    std::vector<std::optional<std::string>> saved;
    for (const auto& [name, value] : environment) {
        const char* was = std::getenv(name.c_str());
        saved.push_back(was ? std::optional<std::string>(was) : std::nullopt);
        setenv(name.c_str(), value.c_str(), 1);
    }
    EXPECT_EXIT(
        {
            body();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    for (size_t i = 0; i < environment.size(); ++i) {
        if (saved[i]) setenv(environment[i].first.c_str(), saved[i]->c_str(), 1);
        else unsetenv(environment[i].first.c_str());
    }
}

[[noreturn]] void failChild(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::_Exit(1);
}

// Makes the closes of files whose path holds `text` take `milliseconds` (only once the file was
// read through, when `onlyReadThrough`), in the child the close() shim is loaded into.
using SlowClose = void (*)(const char* text, long milliseconds, int onlyReadThrough);

// Runs `body` in a child with the close() shim loaded, handing it the shim's switch.
void inAChildWithSlowCloses(const std::function<void(SlowClose)>& body) {
    const std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    inAChild({{"LD_PRELOAD", TAMBERLO_SLOW_CLOSE_SHIM}, {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"}}, [&] {
        const auto slowClose = reinterpret_cast<SlowClose>(dlsym(RTLD_DEFAULT, "tamberlo_slow_close"));
        if (!slowClose) failChild("the close() shim is not loaded");
        body(slowClose);
    });
}

// Opening a file never blocks the caller this long; a start waits at most for the engine's bounded
// read-ahead of the first frames (250 ms) and a little. A stop and the engine going away wait for
// the device's thread and for the converters' work done side by side, which a loaded machine
// keeps from a processor for a while; a wait on a hung reader or on a slow close lasts longer.
constexpr double kMostBlockedMs = 50;
constexpr double kMostStartBlockedMs = 300;
constexpr double kMostStopBlockedMs = 1000;

}  // namespace

// Twice in a row, an engine plays a good clip beside a clip whose file hangs for good: the good
// clip sounds, stop and teardown do not wait on the hung reader, and the process exits at once.
TEST(FileReaderStallRealtime, AReadHungForGoodHoldsUpNeitherStopNorTheNextPlayNorExit) {
    testsupport::ScratchDir dir;
    testsupport::rampFile(dir / "hung.wav", AVAudioFrameCount(kOutputRate), kOutputRate);
    levelFile(dir / "good.wav", AVAudioFrameCount(kOutputRate), 0.25f, 0);
    inAChild({}, [&] {
        detail::FileFeed::setIOHook(hangForGood);
        for (int round = 0; round < 2; ++round) {
            const std::vector<Clip> clips{{AVAudioFile::forReading(URL(dir / "hung.wav")), 0},
                                          {AVAudioFile::forReading(URL(dir / "good.wav")), 1}};
            const Played played = play(dir, clips, 2, 1.5);
            size_t first = 0;
            const size_t missing = played.heard.empty() ? size_t(kOutputRate) : framesNotAt(played, 0, firstSound(played), size_t(kOutputRate), 0.25f, first);
            if (played.stopBlockedMs > kMostStopBlockedMs || missing > 0)
                failChild("play " + std::to_string(round) + ": stop and teardown blocked " + std::to_string(played.stopBlockedMs) +
                          " ms; " + std::to_string(missing) + " frames of the good clip missing, the first at " + std::to_string(first));
        }
    });
}

// More files hung for good than there are readers (six, all due at the start), a clip from the
// start on the left and one due 0.3 s later on the right, over ten plays in one process: both good
// clips sound at every frame in every play, the hung files are not handed to new readers play
// after play (the threads do not climb), no step blocks the caller, and the process exits.
TEST(FileReaderStallRealtime, MoreFilesHungForGoodThanReadersNeverUseUpTheReadersOverTenPlays) {
    testsupport::ScratchDir dir;
    constexpr int kHung = 6;
    static_assert(kHung > int(detail::FileFeedReader::kReaders));
    for (int i = 0; i < kHung; ++i) levelFile(dir / ("hung" + std::to_string(i) + ".wav"), AVAudioFrameCount(kOutputRate), 0.5f, 0.5f);
    levelFile(dir / "steady.wav", AVAudioFrameCount(2 * kOutputRate), 0.25f, 0);
    levelFile(dir / "later.wav", AVAudioFrameCount(kOutputRate), 0, 0.125f);
    inAChild({}, [&] {
        detail::FileFeed::setIOHook(hangForGood);
        size_t firstThreads = 0;
        for (int round = 0; round < 10; ++round) {
            std::vector<Clip> clips{{AVAudioFile::forReading(URL(dir / "steady.wav")), 0},
                                    {AVAudioFile::forReading(URL(dir / "later.wav")), 1, int64_t(0.3 * kOutputRate)}};
            for (int i = 0; i < kHung; ++i)
                clips.push_back({AVAudioFile::forReading(URL(dir / ("hung" + std::to_string(i) + ".wav"))), size_t(2 + i)});
            const Played played = play(dir, clips, 2 + kHung, 1.6);
            const std::string said = "play " + std::to_string(round) + ": ";
            if (played.heard.size() < 2) failChild(said + "nothing captured");
            const size_t start = firstSound(played);
            size_t first = 0;
            if (const size_t wrong = framesNotAt(played, 0, start, size_t(1.5 * kOutputRate), 0.25f, first))
                failChild(said + std::to_string(wrong) + " frames of the clip from the start missing, the first at " + std::to_string(first));
            if (const size_t wrong = framesNotAt(played, 1, start + size_t(0.3 * kOutputRate), size_t(kOutputRate), 0.125f, first))
                failChild(said + std::to_string(wrong) + " frames of the clip due at 0.3 s missing, the first at " + std::to_string(first));
            if (played.startBlockedMs > kMostStartBlockedMs || played.stopBlockedMs > kMostStopBlockedMs)
                failChild(said + "start blocked " + std::to_string(played.startBlockedMs) + " ms, stop and teardown " +
                          std::to_string(played.stopBlockedMs) + " ms");
            if (round == 0) firstThreads = played.threads;
            // A new engine's readers and render come and go, and so do the closers (at most eight
            // not stuck) as the plays' files are let go; a reader per hung file per play would add
            // six a play, past this bound by the third.
            if (played.threads > firstThreads + 2 + 8)
                failChild(said + std::to_string(played.threads) + " threads, against " + std::to_string(firstThreads) + " in the first");
        }
    });
}

namespace {

// Every call into a file whose name begins with "slow" takes 150 ms (a busy network share): under
// the stall bound, so that its reader is never replaced as stuck.
void answerSlowly(const URL& url, detail::FileFeed::IOCall) {
    if (url.lastPathComponent().rfind("slow", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

}  // namespace

// Four, then eight files whose every call takes 150 ms, all due at the start, beside a clip from
// the start on the left and one due 0.3 s later on the right whose files answer at once: the slow
// files' next calls never take the readers the good clips need, so both sound at every frame.
TEST(FileReaderStallRealtime, FilesAnsweringSlowlyHoldUpNoClipWhoseFileAnswers) {
    testsupport::ScratchDir dir;
    levelFile(dir / "steady.wav", AVAudioFrameCount(2 * kOutputRate), 0.25f, 0);
    levelFile(dir / "later.wav", AVAudioFrameCount(kOutputRate), 0, 0.125f);
    // Silent: they come in late, whenever their calls let them.
    for (int i = 0; i < 8; ++i) levelFile(dir / ("slow" + std::to_string(i) + ".wav"), AVAudioFrameCount(2 * kOutputRate), 0, 0);
    detail::FileFeed::setIOHook(answerSlowly);
    for (const int slowFiles : {4, 8}) {
        SCOPED_TRACE(std::to_string(slowFiles) + " slow files");
        std::vector<Clip> clips{{AVAudioFile::forReading(URL(dir / "steady.wav")), 0},
                                {AVAudioFile::forReading(URL(dir / "later.wav")), 1, int64_t(0.3 * kOutputRate)}};
        for (int i = 0; i < slowFiles; ++i)
            clips.push_back({AVAudioFile::forReading(URL(dir / ("slow" + std::to_string(i) + ".wav"))), size_t(2 + i)});
        const Played played = play(dir, clips, size_t(2 + slowFiles), 1.6);
        ASSERT_EQ(played.heard.size(), 2u);
        const size_t start = firstSound(played);
        size_t first = 0;
        EXPECT_EQ(framesNotAt(played, 0, start, size_t(1.5 * kOutputRate), 0.25f, first), 0u)
            << "of the clip from the start, the first at " << first;
        EXPECT_EQ(framesNotAt(played, 1, start + size_t(0.3 * kOutputRate), size_t(kOutputRate), 0.125f, first), 0u)
            << "of the clip due at 0.3 s, the first at " << first;
    }
    detail::FileFeed::setIOHook(nullptr);
}

// A clip at 48 kHz behind its mixer's rate converter, moved forty times while it plays, each move
// to be primed from a file whose calls hang for good (a mount gone dead): no move waits, the file
// holds a few readers at most and is then read no more (the threads do not climb with the moves),
// the clip goes on through its converter at every frame but those its missed hand-overs silenced,
// which its player is told of as late sound, and the process exits.
TEST(FileReaderStallRealtime, MovesPrimedFromAFileThatHangsHoldAFewReadersAtMostAndNeverWait) {
    testsupport::ScratchDir dir;
    constexpr double kClipRate = 48000;
    constexpr int kMoves = 40;
    levelFile(dir / "hung.wav", AVAudioFrameCount(3 * kClipRate), 0.5f, 0.5f, kClipRate);
    const auto steady = levelFile(dir / "steady.wav", AVAudioFrameCount(3 * kClipRate), 0.25f, 0, kClipRate);
    inAChild({}, [&] {
        detail::FileFeed::setIOHook(hangForGood);
        // Blocked beyond what the threads of the process were held back waiting for a processor (a
        // busy machine may keep a thread that holds a lock the call takes for a moment from running).
        double mostBlockedMs = 0, heldBackMs = 0;
        size_t threadsAfter = 0;
        const Played played = play(dir, {{steady, 0}}, 1, 2.6, [&](testsupport::PlayerGraph& rt) {
            const auto sampleTime = [&] { return rt.engine->outputClock()->sampleTime(); };
            for (int move = 0; move < kMoves; ++move) {
                // 0.2 s ahead, on a frame where both rates meet; the file from 0.5 s in.
                const int64_t frame = (int64_t(sampleTime() + 0.2 * kOutputRate) / 147 + 1) * 147;
                const auto waits = testsupport::processorWaits();
                const double blocked = testsupport::millisecondsBlockedIn([&] {
                    rt.groups[0]->handOverInput(0, frame, URL(dir / "hung.wav"), std::nullopt, int64_t(0.5 * kClipRate));
                });
                const double heldBack = testsupport::longestProcessorWaitSince(waits) * 1e3;
                if (blocked - heldBack > mostBlockedMs - heldBackMs) mostBlockedMs = blocked, heldBackMs = heldBack;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // Readers stuck that long are replaced, once each.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            threadsAfter = threadsOfTheProcess();
        }, kClipRate);
        if (mostBlockedMs - heldBackMs > kMostBlockedMs)
            failChild("a move blocked " + std::to_string(mostBlockedMs) + " ms, with threads held back " + std::to_string(heldBackMs) + " ms");
        if (threadsAfter > played.threads + detail::FileFeedReader::kReaders + 2)
            failChild(std::to_string(threadsAfter) + " threads after the moves, against " + std::to_string(played.threads) + " before");
        if (played.heard.empty()) failChild("nothing captured");
        // From after the converter's ring-in to the end of the clip.
        const auto& left = played.heard[0];
        const size_t from = firstSound(played) + 1024, to = std::min(left.size(), firstSound(played) + size_t(2.5 * kOutputRate));
        if (*played.convertedLate == 0) failChild("no missed hand-over was told as late sound");
        if (const size_t off = framesNeitherAtNorToldLate(played, 0, from, to - from, 0.25f))
            failChild(std::to_string(off) + " frames of the moved clip are neither its level nor silence told as late");
        if (played.stopBlockedMs > kMostStopBlockedMs) failChild("stop and teardown blocked " + std::to_string(played.stopBlockedMs) + " ms");
    });
}

// A clip at 48 kHz behind its mixer's rate converter, moved while it plays just after another file
// was renamed over its path: the move's converter is primed from the clip's own file or not at all
// (the clip is then silent a while, and its player told so), so nothing of the other file (which
// alone sounds on the right) is ever heard.
TEST(FileReaderStallRealtime, AMoveIsNeverPrimedFromAFileRenamedOverTheClipsPath) {
    testsupport::ScratchDir dir;
    constexpr double kClipRate = 48000;
    const auto clip = levelFile(dir / "moved.wav", AVAudioFrameCount(3 * kClipRate), 0.25f, 0, kClipRate);
    levelFile(dir / "other.wav", AVAudioFrameCount(3 * kClipRate), 0.5f, 0.5f, kClipRate);
    const Played played = play(dir, {{clip, 0}}, 1, 2.2, [&](testsupport::PlayerGraph& rt) {
        fs::rename(dir / "other.wav", dir / "moved.wav");
        // 0.2 s ahead, on a frame where both rates meet; the file from 1.5 s in.
        const int64_t frame = (int64_t(rt.engine->outputClock()->sampleTime() + 0.2 * kOutputRate) / 147 + 1) * 147;
        rt.groups[0]->handOverInput(0, frame, clip->url(), clip->identity(), int64_t(1.5 * kClipRate));
    }, kClipRate);
    ASSERT_EQ(played.heard.size(), 2u);
    const size_t from = firstSound(played) + 1024, to = std::min(played.heard[0].size(), firstSound(played) + size_t(2 * kOutputRate));
    const auto& right = played.heard[1];
    EXPECT_EQ(std::count_if(right.begin(), right.end(), [](float v) { return v != 0; }), 0) << "the other file was heard";
    EXPECT_GT(*played.convertedLate, 0) << "the move primed from no file was not told as late sound";
    EXPECT_EQ(framesNeitherAtNorToldLate(played, 0, from, to - from, 0.25f), 0u);
}

// Closes that take two seconds (a busy network mount), wherever in the process they are made,
// with the limit of open files lowered so that the files kept open turn over: 80 files opened (an
// import), after which each close of one of them is slow; a play of a clip from the start beside
// eight clips of 0.25 s one after another, whose files' closes once read through are slow too;
// then ten more files opened, and all of them dropped. Every clip sounds at every frame, and
// neither the opens, nor the play's steps, nor the drop block the caller.
TEST(FileReaderStallRealtime, SlowClosesOfIdleAndOfPlayedFilesHoldUpNoClipAndNoCaller) {
    testsupport::ScratchDir dir;
    constexpr int kIdle = 80, kPlayed = 8, kLater = 10;
    constexpr auto kPiece = AVAudioFrameCount(kOutputRate / 4);
    const auto name = [](const char* kind, int i) { return std::string(kind) + std::to_string(i) + ".wav"; };
    for (int i = 0; i < kIdle; ++i) levelFile(dir / name("idle", i), 4410, 0.5f, 0.5f);
    for (int i = 0; i < kLater; ++i) levelFile(dir / name("later", i), 4410, 0.5f, 0.5f);
    for (int i = 0; i < kPlayed; ++i) levelFile(dir / name("played", i), kPiece, 0, float(i + 1) / 64);
    levelFile(dir / "steady.wav", AVAudioFrameCount(2.2 * kOutputRate), 0.25f, 0);
    inAChildWithSlowCloses([&](SlowClose slowClose) {
        // Half of it, 64, is how many files for reading keep their descriptor; the rest leaves room
        // for the descriptors of idle files whose slow closes are under way.
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 128;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) failChild("cannot lower the limit of open files");
        std::vector<std::shared_ptr<AVAudioFile>> files;
        const auto open = [&](const char* kind, int count) {
            return testsupport::millisecondsBlockedIn([&] {
                for (int i = 0; i < count; ++i) files.push_back(AVAudioFile::forReading(URL(dir / name(kind, i))));
            });
        };
        open("idle", kIdle);
        slowClose("/idle", 2000, 0);
        slowClose("/played", 2000, 1);

        std::vector<Clip> clips{{AVAudioFile::forReading(URL(dir / "steady.wav")), 0}};
        for (int i = 0; i < kPlayed; ++i) clips.push_back({AVAudioFile::forReading(URL(dir / name("played", i))), 1});
        const Played played = play(dir, clips, 2, 2.3);
        clips.clear();
        if (played.heard.size() < 2) failChild("nothing captured");
        const size_t start = firstSound(played);
        size_t first = 0;
        if (const size_t wrong = framesNotAt(played, 0, start, size_t(2 * kOutputRate), 0.25f, first))
            failChild(std::to_string(wrong) + " frames of the clip from the start missing, the first at " + std::to_string(first));
        for (int i = 0; i < kPlayed; ++i)
            if (const size_t wrong = framesNotAt(played, 1, start + i * kPiece, kPiece, float(i + 1) / 64, first))
                failChild(std::to_string(wrong) + " frames of clip " + std::to_string(i) + " missing, the first at " + std::to_string(first));
        if (played.startBlockedMs > kMostStartBlockedMs || played.stopBlockedMs > kMostStopBlockedMs)
            failChild("start blocked " + std::to_string(played.startBlockedMs) + " ms, stop and teardown " +
                      std::to_string(played.stopBlockedMs) + " ms");
        if (const double ms = open("later", kLater); ms > kMostBlockedMs)
            failChild("opening 10 files after the play blocked " + std::to_string(ms) + " ms");
        // Dozens of them still hold their descriptor: dropping the last reference waits on no close
        // (the child exits without waiting for them either).
        if (AVAudioFile::openReaderCount() < 20) failChild("too few files keep their descriptor to show a wait");
        if (const double ms = testsupport::millisecondsBlockedIn([&] { files.clear(); }); ms > kMostBlockedMs)
            failChild("dropping the files blocked " + std::to_string(ms) + " ms");
    });
}

namespace {

// Descriptors the process holds now, and those naming a path that holds `text`.
size_t descriptors(const char* text = nullptr) {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        if (!text) {
            ++count;
            continue;
        }
        std::error_code error;
        const auto target = fs::read_symlink(entry.path(), error);
        if (!error && target.string().find(text) != std::string::npos) ++count;
    }
    return count;
}

// The process's resident memory, in MB.
double residentMB() {
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return double(resident) * double(::sysconf(_SC_PAGESIZE)) / 1e6;
}

}  // namespace

// Twelve files whose closes never return (a mount that died), dropped first; then six plays one
// after another, each of forty short clips of their own files (two players of twenty pieces one
// after another) whose closes, once read through, take two seconds (a slow network share), under
// the usual limit of 1,024 open files: every clip of every play sounds at every frame, the
// descriptors and the memory stay within what a few plays' slow closes hold instead of climbing
// play after play, and the files whose closes hang count as hung.
TEST(FileReaderStallRealtime, SlowAndHungClosesOverManyPlaysNeverUseUpTheDescriptors) {
    testsupport::ScratchDir dir;
    constexpr int kDead = 12, kPlays = 6, kPieces = 20;
    constexpr auto kPiece = AVAudioFrameCount(kOutputRate / 20);
    const auto piece = [&](int play, int player, int i) {
        return dir / ("copy" + std::to_string(play) + "-" + std::to_string(player) + "-" + std::to_string(i) + ".wav");
    };
    const auto level = [](int player, int i) { return float(1 + i + 32 * player) / 128; };
    for (int i = 0; i < kDead; ++i) levelFile(dir / ("dead" + std::to_string(i) + ".wav"), 4410, 0.5f, 0.5f);
    for (int round = 0; round < kPlays; ++round)
        for (int i = 0; i < kPieces; ++i) {
            levelFile(piece(round, 0, i), kPiece, level(0, i), 0);
            levelFile(piece(round, 1, i), kPiece, 0, level(1, i));
        }
    inAChildWithSlowCloses([&](SlowClose slowClose) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = std::min<rlim_t>(1024, limit.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) failChild("cannot set the limit of open files");
        // Opening a file closes a descriptor of it too: the dead files are opened before their mount dies.
        std::vector<std::shared_ptr<AVAudioFile>> dead;
        for (int i = 0; i < kDead; ++i) dead.push_back(AVAudioFile::forReading(URL(dir / ("dead" + std::to_string(i) + ".wav"))));
        // The files the test wrote are closed by then.
        if (!testsupport::spinUntil([] { return AVAudioFile::closingCount() == 0; }, 10)) failChild("the written files never closed");
        slowClose("/dead", 1000L * 1000 * 1000, 0);
        slowClose("/copy", 2000, 1);
        dead.clear();
        size_t mostDescriptors = 0, firstDescriptors = 0;
        double firstMB = 0, mostMB = 0;
        for (int round = 0; round < kPlays; ++round) {
            std::vector<Clip> clips;
            // From 0.5 s on: forty files are opened and read ahead in time however loaded the machine.
            for (size_t player = 0; player < 2; ++player)
                for (int i = 0; i < kPieces; ++i)
                    clips.push_back({AVAudioFile::forReading(URL(piece(round, int(player), i))), player,
                                     i == 0 ? std::optional<int64_t>(int64_t(0.5 * kOutputRate)) : std::nullopt});
            const Played played = play(dir, clips, 2, 1.55);
            clips.clear();
            const std::string said = "play " + std::to_string(round) + ": ";
            if (played.heard.size() < 2) failChild(said + "nothing captured");
            if (!played.failures->empty()) failChild(said + played.failures->front());
            const size_t start = firstSound(played);
            size_t first = 0;
            for (int i = 0; i < kPieces; ++i)
                for (uint32_t player = 0; player < 2; ++player)
                    if (const size_t wrong = framesNotAt(played, player, start + i * kPiece, kPiece, level(int(player), i), first))
                        failChild(said + std::to_string(wrong) + " frames of piece " + std::to_string(i) + " of player " +
                                  std::to_string(player) + " missing, the first at " + std::to_string(first));
            const size_t now = descriptors();
            const double mb = residentMB();
            if (round == 0) firstDescriptors = now, firstMB = mb;
            mostDescriptors = std::max(mostDescriptors, now);
            mostMB = std::max(mostMB, mb);
        }
        // The slow closes of the plays of the last two seconds hold their descriptors, and no more:
        // closes that wait behind stuck ones would add forty a play.
        if (mostDescriptors > firstDescriptors + 3 * 2 * kPieces)
            failChild("descriptors climbed from " + std::to_string(firstDescriptors) + " to " + std::to_string(mostDescriptors));
        // The sanitizer keeps freed memory out of use for a while: there the descriptors alone tell.
        if (!testsupport::kSanitizerHoldsFreedMemory && mostMB > firstMB + 40)
            failChild("memory climbed from " + std::to_string(firstMB) + " to " + std::to_string(mostMB) + " MB");
        if (descriptors("/dead") != size_t(kDead)) failChild("the dead closes do not hold their descriptors");
        if (!detail::FileFeedReader::isHung((dir / "dead0.wav").string())) failChild("a file whose close hangs is not hung");
    });
}

// A file dropped just after a closer entered a close that hangs (the same dead mount, but its own
// file answers): its descriptor goes at once, not when some later file is dropped.
TEST(FileReaderStallRealtime, AFileDroppedBesideACloseThatHangsIsClosedAtOnce) {
    testsupport::ScratchDir dir;
    levelFile(dir / "dead.wav", 4410, 0.5f, 0.5f);
    levelFile(dir / "fine.wav", 4410, 0.5f, 0.5f);
    inAChildWithSlowCloses([&](SlowClose slowClose) {
        auto dead = AVAudioFile::forReading(URL(dir / "dead.wav"));
        auto fine = AVAudioFile::forReading(URL(dir / "fine.wav"));
        if (!testsupport::spinUntil([] { return AVAudioFile::closingCount() == 0; }, 10)) failChild("the written files never closed");
        slowClose("/dead", 1000L * 1000 * 1000, 0);
        dead.reset();
        if (!testsupport::spinUntil([] { return descriptors("/dead") == 1 && AVAudioFile::closingCount() == 1; }, 5))
            failChild("the close that hangs was not under way");
        fine.reset();
        if (!testsupport::spinUntil([] { return descriptors("/fine") == 0; }, 5)) failChild("the dropped file's descriptor is still open");
    });
}

// A clip's file replaced by a pipe after it was scheduled (nothing ever writes to it): that clip
// fails at once as no regular file, the clip beside it sounds whole, and nothing waits on the pipe.
TEST(FileReaderStallRealtime, APipeInPlaceOfAClipsFileFailsThatClipAloneAtOnce) {
    testsupport::ScratchDir dir;
    const auto steady = levelFile(dir / "steady.wav", AVAudioFrameCount(1.2 * kOutputRate), 0.25f, 0);
    const auto piped = levelFile(dir / "piped.wav", AVAudioFrameCount(kOutputRate), 0, 0.5f);
    fs::remove(dir / "piped.wav");
    ASSERT_EQ(mkfifo((dir / "piped.wav").c_str(), 0600), 0);
    const Played played = play(dir, {{steady, 0}, {piped, 1}}, 2, 1.3);
    // Lets go of a reader that an open of the pipe would hold for good.
    if (const int fd = ::open((dir / "piped.wav").c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);

    ASSERT_EQ(played.heard.size(), 2u);
    size_t first = 0;
    EXPECT_EQ(framesNotAt(played, 0, firstSound(played), size_t(1.2 * kOutputRate), 0.25f, first), 0u) << "the first at " << first;
    EXPECT_EQ(std::count(played.heard[1].begin(), played.heard[1].end(), 0.5f), 0) << "the pipe's clip sounded";
    ASSERT_EQ(played.failures->size(), 1u) << "the pipe's clip fails once, when it is due";
    EXPECT_NE(played.failures->front().find("piped.wav"), std::string::npos) << played.failures->front();
    EXPECT_NE(played.failures->front().find("not a regular file"), std::string::npos) << played.failures->front();
    EXPECT_LE(played.startBlockedMs, kMostStartBlockedMs);
    EXPECT_LE(played.stopBlockedMs, kMostStopBlockedMs);
}
