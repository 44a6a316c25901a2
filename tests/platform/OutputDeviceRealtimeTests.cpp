// The output device's clock and its failures, on the null output: the clock exists only once the
// device has called back and names when each frame is heard; a stop drops what the device still
// holds and says which frame was heard last; a device that stops reaches the engine's owner.
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/avfaudio/AVAudioMixerNode.h"
#include "platform/avfaudio/AVAudioSourceNode.h"
#include "platform/coreaudio/AudioDeviceFailure.h"
#include "platform/coreaudio/AudioDeviceRegistry.h"
#include "platform/coreaudio/AudioDeviceStream.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/HostTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

using namespace platform;

namespace {

constexpr double kRate = 44100;

// An engine whose output counts the frames rendered, on the null output with the given timing.
struct Output {
    std::shared_ptr<AVAudioEngine> engine = AVAudioEngine::make();
    std::shared_ptr<std::atomic<int64_t>> rendered = std::make_shared<std::atomic<int64_t>>(0);

    explicit Output(AudioDeviceRegistry::NullOutputTiming timing) {
        setenv("TAMBERLO_AUDIO_DEVICE", "null", 1);
        AudioDeviceRegistry::setNullOutputTiming(timing);
        engine->outputNode()->deviceStream()->open(kAudioDeviceNullOutput, kRate, 2, 512);
        auto source = std::make_shared<AVAudioSourceNode>(
            [counter = rendered](bool&, const AudioTimeStamp&, AVAudioFrameCount frames, AudioBufferList*) {
                counter->fetch_add(frames);
                return noErr;
            });
        engine->attach(source);
        engine->connect(source, engine->mainMixerNode(), AVAudioFormat::standardFormatWithSampleRate(kRate, 2));
    }
    ~Output() {
        engine->stop();
        AudioDeviceRegistry::setNullOutputTiming({});
    }
    AudioDeviceStream& stream() { return *engine->outputNode()->deviceStream(); }
};

template <class Predicate>
bool waitUntil(Predicate done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        DispatchQueue::pumpMainQueue();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

TEST(OutputDeviceRealtime, TheClockWaitsForTheFirstCycleAndNamesWhenFramesAreHeard) {
    // The first cycle comes 1 s after the start and is heard 0.1 s after it renders.
    Output output({1.0, 0.1});
    const uint64_t before = mach_absolute_time();
    output.engine->start();
    const uint64_t after = mach_absolute_time();
    if (double(mach_absolute_time() - before) * 1e-9 < 0.8) {
        EXPECT_FALSE(output.engine->outputClock()) << "a clock before the device's first cycle";
        EXPECT_FALSE(output.engine->renderHorizon());
    }
    ASSERT_TRUE(waitUntil([&] { return output.engine->outputClock().has_value(); }, 10));
    ASSERT_TRUE(waitUntil([&] { return output.engine->outputClock()->sampleTime() >= 4096; }, 10));
    const AVAudioTime clock = *output.engine->outputClock();
    // Frame 0 is heard 1.1 s after the device thread started, which was during start().
    const double frameZero = double(clock.hostTime()) - double(clock.sampleTime()) * 1e9 / kRate;
    EXPECT_GE(frameZero, double(before) + 1.1e9 - 1e3);
    EXPECT_LE(frameZero, double(after) + 1.1e9 + 1e3);
    EXPECT_NEAR(double(output.stream().startHostTime()), frameZero, 1e3);
    const auto horizon = output.engine->renderHorizon();
    ASSERT_TRUE(horizon);
    EXPECT_GT(horizon->sampleTime(), clock.sampleTime());
}

TEST(OutputDeviceRealtime, AStopDropsWhatTheDeviceHoldsAndSaysTheLastFrameHeard) {
    constexpr double kLatency = 0.1;
    Output output({0, kLatency});
    EXPECT_FALSE(output.engine->heardAtStop());
    output.engine->start();
    ASSERT_TRUE(waitUntil([&] { return *output.rendered >= 20000; }, 10));
    const uint64_t frameZero = output.stream().startHostTime();
    const uint64_t before = mach_absolute_time();
    output.engine->stop();
    const uint64_t after = mach_absolute_time();
    const auto heard = output.engine->heardAtStop();
    ASSERT_TRUE(heard);
    EXPECT_GE(heard->hostTime(), before);
    EXPECT_LE(heard->hostTime(), after);
    // The frame heard at the stop, on the device's exact line (frame 0 heard at `frameZero`).
    const double expected = double(int64_t(heard->hostTime() - frameZero)) * 1e-9 * kRate;
    EXPECT_NEAR(double(heard->sampleTime()), expected, 2);
    // What was rendered but still in the device (its latency's worth) is not counted as heard.
    const int64_t rendered = *output.rendered;
    EXPECT_LE(heard->sampleTime(), rendered - int64_t(kLatency * kRate) + 512);
    EXPECT_GE(heard->sampleTime(), rendered - int64_t(kLatency * kRate) - 3 * 512);
    // The next start forgets it.
    output.engine->start();
    EXPECT_FALSE(output.engine->heardAtStop());
}

TEST(OutputDeviceRealtime, ADeviceThatStopsReachesTheOwnerOnTheMainThread) {
    const std::thread::id mainThread = std::this_thread::get_id();
    for (const auto fault : {AudioDeviceStream::NullFault::end, AudioDeviceStream::NullFault::stall}) {
        SCOPED_TRACE(fault == AudioDeviceStream::NullFault::end ? "ended" : "stalled");
        Output output({0, 0});
        std::optional<NSError> reported;
        bool onMain = false;
        output.engine->setDeviceFailureHandler([&](const NSError& error) {
            reported = error;
            onMain = std::this_thread::get_id() == mainThread;
        });
        output.engine->start();
        ASSERT_TRUE(waitUntil([&] { return *output.rendered >= 10000; }, 10));
        output.stream().injectNullFault(fault);
        ASSERT_TRUE(waitUntil([&] { return reported.has_value(); }, 20)) << "no failure reported";
        EXPECT_TRUE(onMain);
        EXPECT_FALSE(output.engine->isRunning());
        ASSERT_TRUE(output.engine->heardAtStop());
        EXPECT_LE(output.engine->heardAtStop()->sampleTime(), output.rendered->load());
        const auto failure = AudioDeviceFailure::from(*reported);
        ASSERT_TRUE(failure) << reported->localizedDescription;
        EXPECT_EQ(failure->kind, AudioDeviceFailure::Kind::stopped);
        EXPECT_EQ(failure->device, "Null Output");
        EXPECT_FALSE(failure->cause.empty());
        // Once stopped, the engine starts again on the device.
        const int64_t renderedBefore = *output.rendered;
        output.engine->start();
        EXPECT_TRUE(waitUntil([&] { return *output.rendered > renderedBefore + 4096; }, 10));
    }
}

TEST(OutputDeviceRealtime, ACycleThatRunsLateIsNotADeviceThatStopped) {
    // One render holds the device's thread for 0.6 s, as a busy machine may: no failure.
    Output output({0, 0});
    bool reported = false;
    output.engine->setDeviceFailureHandler([&](const NSError&) { reported = true; });
    std::atomic<bool> hold{false};
    auto slow = std::make_shared<AVAudioSourceNode>(
        [&hold](bool&, const AudioTimeStamp&, AVAudioFrameCount, AudioBufferList*) {
            if (hold.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(600));
            return noErr;
        });
    output.engine->attach(slow);
    output.engine->connect(slow, output.engine->mainMixerNode(), AVAudioFormat::standardFormatWithSampleRate(kRate, 2));
    output.engine->start();
    ASSERT_TRUE(waitUntil([&] { return *output.rendered >= 4096; }, 10));
    hold = true;
    const int64_t rendered = *output.rendered;
    ASSERT_TRUE(waitUntil([&] { return *output.rendered > rendered + 8192; }, 10));
    waitUntil([] { return false; }, 0.3);
    EXPECT_FALSE(reported);
    EXPECT_TRUE(output.engine->isRunning());
}
