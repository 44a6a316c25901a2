// What the render thread's memory costs on the null output device: once the engine runs it takes no
// page fault, while file players start and their readers fill the rings, while clips at another
// rate come in through converters built as they come due, or while a sequencer on the render clock
// feeds an instrument; and players that do not sound yet cost little each.
#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/audiotoolbox/AVAudioUnitSampler.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/avfaudio/AVAudioMixerNode.h"
#include "platform/avfaudio/AVAudioPlayerNode.h"
#include "platform/avfaudio/AVAudioSourceNode.h"
#include "platform/coreaudio/AudioDevice.h"
#include "platform/coreaudio/AudioDeviceStream.h"

#include "main/TestSupport.h"
#include "platform/support/RampFiles.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

using namespace platform;

namespace {

constexpr double kOutputRate = testsupport::kRampOutputRate;
using testsupport::rampFile;
using testsupport::stereo;

// The minor page faults of one thread of this process, from its own counters.
long minorFaults(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis: state is field 3, minflt field 10.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 10 && fields >> field;) ++i;
    return std::stol(field);
}

// A silent source node whose render tells the render thread's id, and runs `each` every cycle.
struct RenderProbe {
    std::atomic<pid_t> tid{0};
    std::function<void(const AudioTimeStamp&)> each;
    std::shared_ptr<AVAudioSourceNode> node = std::make_shared<AVAudioSourceNode>(
        [this](bool& silent, const AudioTimeStamp& time, AVAudioFrameCount, AudioBufferList*) {
            if (tid.load(std::memory_order_relaxed) == 0) tid.store(pid_t(::syscall(SYS_gettid)));
            if (each) each(time);
            silent = true;
            return noErr;
        });
};

double secondsPlayed(const AVAudioEngine& engine) {
    const auto clock = engine.outputClock();
    return clock ? double(clock->sampleTime()) / kOutputRate : 0;
}

// Starts the engine on the null device with the probe attached, lets it run `warm` seconds, and
// returns the render thread's minor faults from then until `until` seconds of output.
// `meanwhile`, when given, runs on this thread once `warm` seconds have played.
long faultsWhileRunning(AVAudioEngine& engine, RenderProbe& probe, double warm, double until,
                        const std::function<void()>& meanwhile = {}) {
    engine.attach(probe.node);
    engine.connect(probe.node, engine.mainMixerNode(), stereo());
    engine.outputNode()->deviceStream()->open(kAudioDeviceNullOutput, kOutputRate, 2, 512);
    engine.start();
    EXPECT_TRUE(testsupport::spinUntil([&] { return probe.tid.load() != 0 && secondsPlayed(engine) >= warm; }, 20));
    const long before = minorFaults(probe.tid.load());
    if (meanwhile) meanwhile();
    EXPECT_TRUE(testsupport::spinUntil([&] { return secondsPlayed(engine) >= until; }, 60));
    const long after = minorFaults(probe.tid.load());
    engine.stop();
    return after - before;
}

// The render thread's faults in the second of two runs of a graph of `count` players at
// `playerRate` (the first puts the code in place): `schedule` gives each run's graph its work
// before the start, `meanwhile` runs once `warm` seconds have played.
long faultsInSecondRun(size_t count, double playerRate, double warm, double until,
                       const std::function<void(testsupport::PlayerGraph&)>& schedule,
                       const std::function<void(testsupport::PlayerGraph&)>& meanwhile = {}) {
    long faults = -1;
    for (int run = 0; run < 2; ++run) {
        testsupport::PlayerGraph rt(count, playerRate);
        schedule(rt);
        RenderProbe probe;
        faults = faultsWhileRunning(*rt.engine, probe, warm, until, meanwhile ? std::function<void()>([&] { meanwhile(rt); }) : nullptr);
    }
    return faults;
}

}  // namespace

// Twelve players whose files (at the output's rate and at 48 kHz, converted by their readers)
// start one after the other from 0.6 s and play for 2 s, longer than their rings, so the readers
// open and refill them while the render plays: the render thread faults no page in from 0.3 s on.
// A first run of the same graph puts the code in place.
TEST(RenderPageFaultsRealtime, FilePlayersStartingAndRefillingFaultNoPageOnTheRenderThread) {
    if (testsupport::kSanitizerFaultsPages) GTEST_SKIP() << "the sanitizer's runtime faults pages in of its own";
    setenv("TAMBERLO_AUDIO_DEVICE", "null", 1);
    testsupport::ScratchDir dir;
    const auto at44 = rampFile(dir / "a.wav", AVAudioFrameCount(2 * kOutputRate), kOutputRate);
    const auto at48 = rampFile(dir / "b.wav", 96000, 48000);
    const long faults = faultsInSecondRun(12, kOutputRate, 0.3, 4.5, [&](testsupport::PlayerGraph& rt) {
        for (size_t i = 0; i < rt.players.size(); ++i) {
            rt.players[i]->scheduleFile(i % 2 ? at48 : at44, AVAudioTime(int64_t((0.6 + 0.15 * double(i)) * kOutputRate), kOutputRate));
            rt.players[i]->play(AVAudioTime(int64_t(0), kOutputRate));
        }
    });
    EXPECT_EQ(faults, 0) << "minor faults on the render thread";
}

// Clips at 48 kHz behind their mixers' rate converters that come in one after the other from 4 s:
// each converter is built while the engine runs, about 3 s before its clip sounds, and the render
// thread faults no page in when it takes the converter and converts through it, nor when the clip
// sounds. A first run of the same graph puts the code in place.
TEST(RenderPageFaultsRealtime, ResampledClipsComingInFaultNoPageOnTheRenderThread) {
    if (testsupport::kSanitizerFaultsPages) GTEST_SKIP() << "the sanitizer's runtime faults pages in of its own";
    setenv("TAMBERLO_AUDIO_DEVICE", "null", 1);
    testsupport::ScratchDir dir;
    constexpr double kClipRate = 48000;
    const auto at48 = rampFile(dir / "b.wav", 48000, kClipRate);
    const long faults = faultsInSecondRun(6, kClipRate, 0.3, 6.5, [&](testsupport::PlayerGraph& rt) {
        for (size_t i = 0; i < rt.players.size(); ++i) {
            rt.players[i]->scheduleFile(at48, AVAudioTime(int64_t((4.0 + 0.25 * double(i)) * kClipRate), kClipRate));
            rt.players[i]->play(AVAudioTime(int64_t(0), kClipRate));
        }
    });
    EXPECT_EQ(faults, 0) << "minor faults on the render thread";
}

// Clips at 48 kHz behind their mixers' rate converters, each moved while it plays: its player hands
// over to a segment from another place in the file on one output frame, and its mixer to a
// converter primed with the file's frames there. The render thread faults no page in when it skips
// the frames the primed converter has seen and converts through it. A first run puts the code in place.
TEST(RenderPageFaultsRealtime, MovedClipsHandedOverToPrimedConvertersFaultNoPageOnTheRenderThread) {
    if (testsupport::kSanitizerFaultsPages) GTEST_SKIP() << "the sanitizer's runtime faults pages in of its own";
    setenv("TAMBERLO_AUDIO_DEVICE", "null", 1);
    testsupport::ScratchDir dir;
    constexpr double kClipRate = 48000;
    const auto at48 = rampFile(dir / "b.wav", 4 * 48000, kClipRate);
    const long faults = faultsInSecondRun(
        4, kClipRate, 0.3, 2.5,
        [&](testsupport::PlayerGraph& rt) {
            for (const auto& player : rt.players) {
                player->scheduleFile(at48, AVAudioTime(int64_t(0), kClipRate));
                player->play(AVAudioTime(int64_t(0), kClipRate));
            }
        },
        [&](testsupport::PlayerGraph& rt) {
            // 0.2 s ahead, on a frame where both rates meet; each clip goes on from 0.5 s further in.
            const int64_t frame = (int64_t((secondsPlayed(*rt.engine) + 0.2) * kOutputRate) / 147 + 1) * 147;
            const int64_t clipFrame = frame * 160 / 147;
            for (size_t i = 0; i < rt.players.size(); ++i) {
                const AVAudioTime zero(clipFrame, kClipRate);
                rt.players[i]->stop(zero);
                rt.players[i]->scheduleSegment(at48, clipFrame + 24000, AVAudioFrameCount(at48->length() - clipFrame - 24000),
                                               AVAudioTime(int64_t(0), kClipRate));
                rt.players[i]->play(zero);
                rt.groups[i / 500]->handOverInput(AVAudioNodeBus(i % 500), frame, at48->url(), at48->identity(), clipFrame + 24000);
            }
        });
    EXPECT_EQ(faults, 0) << "minor faults on the render thread";
}

// An instrument fed on the render thread at 5 notes per 512 frames (a sequencer's pace): its
// 32,768-cell MIDI queue is made resident when the engine allocates it, so pushing into cells not
// used before faults no page in, however long the play.
TEST(RenderPageFaultsRealtime, ASequencerFeedingAnInstrumentFaultsNoPageOnTheRenderThread) {
    if (testsupport::kSanitizerFaultsPages) GTEST_SKIP() << "the sanitizer's runtime faults pages in of its own";
    setenv("TAMBERLO_AUDIO_DEVICE", "null", 1);
    long faults = -1;
    for (int run = 0; run < 2; ++run) {
        auto engine = AVAudioEngine::make();
        auto sampler = std::make_shared<AVAudioUnitSampler>();
        engine->attach(sampler);
        engine->connect(sampler, engine->mainMixerNode(), stereo());
        RenderProbe probe;
        const AUScheduleMIDIEventBlock schedule = sampler->auAudioUnit()->scheduleMIDIEventBlock();
        uint8_t key = 40;
        probe.each = [&](const AudioTimeStamp& time) {
            for (int n = 0; n < 5; ++n, key = uint8_t(key == 80 ? 40 : key + 1)) {
                const uint8_t on[3] = {0x90, key, 90}, off[3] = {0x80, key, 0};
                schedule(AUEventSampleTime(time.mSampleTime) + 100 * n, 0, 3, on);
                schedule(AUEventSampleTime(time.mSampleTime) + 100 * n + 50, 0, 3, off);
            }
        };
        faults = faultsWhileRunning(*engine, probe, 0.3, 4.0);
    }
    EXPECT_EQ(faults, 0) << "minor faults on the render thread";
}

// 1,000 players, each with a 10-second file scheduled a minute ahead (beyond the readers' look-ahead),
// on a running engine: they hold no file, and together cost at most 100 KB of memory each.
TEST(RenderPageFaultsRealtime, PlayersThatDoNotSoundYetCostLittleMemory) {
    if (testsupport::kSanitizerFaultsPages) GTEST_SKIP() << "the sanitizer's allocator adds its own memory to every block";
    setenv("TAMBERLO_AUDIO_DEVICE", "null", 1);
    testsupport::ScratchDir dir;
    const auto file = rampFile(dir / "long.wav", AVAudioFrameCount(10 * kOutputRate), kOutputRate);
    auto resident = [] {
        std::ifstream in("/proc/self/statm");
        long size = 0, pages = 0;
        in >> size >> pages;
        return pages * ::sysconf(_SC_PAGESIZE);
    };
    constexpr size_t kPlayers = 1000;
    const long before = resident();
    testsupport::PlayerGraph rt(kPlayers, kOutputRate);
    const size_t files = testsupport::openDescriptors();

    for (auto& player : rt.players) {
        player->scheduleFile(file, AVAudioTime(int64_t(60 * kOutputRate), kOutputRate));
        player->play(AVAudioTime(int64_t(0), kOutputRate));
    }
    rt.engine->outputNode()->deviceStream()->open(kAudioDeviceNullOutput, kOutputRate, 2, 512);
    rt.engine->start();
    ASSERT_TRUE(testsupport::spinUntil([&] { return secondsPlayed(*rt.engine) >= 0.5; }, 20));
    const long after = resident();

    EXPECT_LE(testsupport::openDescriptors(), files + 2) << "files opened for players that do not sound within minutes";
    rt.engine->stop();
    EXPECT_LE(double(after - before) / kPlayers, 100.0 * 1024) << "bytes per player (" << (after - before) / 1024 << " KiB in all)";
}
