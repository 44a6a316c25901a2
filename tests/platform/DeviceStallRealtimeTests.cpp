// An output device that stops calling back (a sound server held still) while it holds a quarter
// of a second: what is heard follows its clock no further than it played, at once after the start
// (it only filled its buffer: nothing heard) or in the middle of a run.
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/avfaudio/AVAudioMixerNode.h"
#include "platform/coreaudio/AudioDevice.h"
#include "platform/coreaudio/AudioDeviceRegistry.h"
#include "platform/coreaudio/AudioDeviceStream.h"
#include "platform/foundation/HostTime.h"

#include "main/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

using namespace platform;

TEST(DeviceStallRealtime, AStalledOutputIsHeardNoFurtherThanItPlayed) {
    constexpr double kRate = 44100, kLatency = 0.25;
    setenv("TAMBERLO_AUDIO_DEVICE", "null", 1);
    AudioDeviceRegistry::setNullOutputTiming({0, kLatency});
    for (const double stallAfter : {0.0, 0.6}) {
        SCOPED_TRACE(testing::Message() << "stalled " << stallAfter << " s after the first cycle");
        auto engine = AVAudioEngine::make();
        engine->outputNode()->deviceStream()->open(kAudioDeviceNullOutput, kRate, 2, 512);
        engine->mainMixerNode();
        bool failed = false;
        engine->setDeviceFailureHandler([&failed](const NSError&) { failed = true; });
        engine->start();
        auto stream = engine->outputNode()->deviceStream();
        ASSERT_TRUE(testsupport::spinUntil([&] { return engine->outputClock().has_value(); }, 10));
        testsupport::spinUntil([] { return false; }, stallAfter);
        stream->injectNullFault(AudioDeviceStream::NullFault::stall);
        testsupport::spinUntil([] { return false; }, 0.1);
        // The last cycle the device called back for: it played up to its frame heard when it woke
        // (a latency before the cycle's own), and one more cycle at most while it was due again;
        // a loaded machine may have woken it a little late.
        const AVAudioTime last = *engine->outputClock();
        const double played = std::max(0.0, double(last.sampleTime()) + 512 - kLatency * kRate);
        const double slack = 0.05 * kRate;
        const auto heard = engine->heardSampleTime(mach_absolute_time());
        ASSERT_TRUE(heard.has_value());
        EXPECT_LE(*heard, played + slack) << "rendered through " << last.sampleTime() + 512;
        testsupport::spinUntil([] { return false; }, 0.2);
        EXPECT_LE(engine->heardSampleTime(mach_absolute_time()).value_or(0), played + slack)
            << "the stalled device was heard to play on";
        // The watchdog's verdict stops the run where the sound stopped.
        ASSERT_TRUE(testsupport::spinUntil([&] { return failed; }, 10));
        ASSERT_TRUE(engine->heardAtStop().has_value());
        const double atStop = double(engine->heardAtStop()->sampleTime());
        EXPECT_LE(atStop, played + slack);
        EXPECT_GE(atStop, std::max(0.0, played - 2 * slack));
        // A device that only filled its buffer played nothing of it.
        if (played == 0) EXPECT_EQ(atStop, 0);
        engine->stop();
    }
    AudioDeviceRegistry::setNullOutputTiming({});
}
