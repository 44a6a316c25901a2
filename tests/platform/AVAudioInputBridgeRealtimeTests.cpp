// The input node in real time: the null input plays a sine file through the engine's mixer into
// the null output, at a rate like or unlike the output's, and the output's capture is checked.
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/avfaudio/AVAudioMixerNode.h"
#include "platform/coreaudio/AudioDeviceRegistry.h"
#include "platform/coreaudio/AudioDeviceStream.h"

#include "main/TestSupport.h"
#include "platform/support/AudioFileSamples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <numbers>
#include <thread>

using namespace platform;

namespace {

constexpr double kFrequency = 441;  // a whole number of periods in a whole second at both rates
constexpr float kAmplitude = 0.5f;
constexpr AVAudioFrameCount kCycle = 512;

// A stereo sine from phase 0 (its first frame is 0), ending on a whole period.
std::filesystem::path writeSine(const std::filesystem::path& path, double rate, double seconds) {
    const auto format = AVAudioFormat::standardFormatWithSampleRate(rate, 2);
    const auto frames = AVAudioFrameCount(std::llround(rate * seconds));
    auto buffer = AVAudioPCMBuffer::make(format, frames);
    for (uint32_t c = 0; c < 2; ++c)
        for (AVAudioFrameCount i = 0; i < frames; ++i)
            buffer->floatChannelData()[c][i] = kAmplitude * float(std::sin(2 * std::numbers::pi * kFrequency * i / rate));
    buffer->setFrameLength(frames);
    AVAudioFile::forWriting(URL::fileURLWithPath(path.string()), format.settings())->write(*buffer);
    return path;
}

struct Case {
    double inputRate;
    double outputRate;
    double seconds;
};

// The most any thread of the process waited for a processor within any stretch of `window` seconds,
// sampled as a run goes: how far a busy machine held a device's thread back at some moment.
class HeldBack {
public:
    explicit HeldBack(double window) : window_(window) {}
    // The most held back in the last window, up to now.
    double sample() {
        const auto now = std::chrono::steady_clock::now();
        samples_.emplace_back(now, testsupport::processorWaits());
        // The oldest sample kept is the last one at least a window old.
        while (samples_.size() > 2 && std::chrono::duration<double>(now - samples_[1].first).count() >= window_)
            samples_.pop_front();
        // No thread waits longer than the stretch lasted (one missing from the first sample, say,
        // started within it).
        const double stretch = std::chrono::duration<double>(now - samples_.front().first).count();
        double most = 0;
        for (const auto& [thread, waited] : samples_.back().second) {
            const auto before = samples_.front().second.find(thread);
            most = std::max(most, std::min(stretch, waited - (before == samples_.front().second.end() ? 0.0 : before->second)));
        }
        return most;
    }

private:
    double window_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::map<int, double>>> samples_;
};

struct Played {
    AVAudioInputNode::MonitorCounts counts;
    AVAudioFrameCount latency = 0;
    // Whether every fault of the bridge came with a thread held back for a processor at least the
    // excuse within the window before it was seen, and the most any was held back in the first
    // half second (the input device starts after the output).
    bool faultsExcused = true;
    double leastHeldBackAtFault = INFINITY, heldBackAtStart = 0;
    uint64_t faults() const { return counts.underruns + counts.overflows + counts.dropped + counts.repeated; }
};

// Plays the case's input through the mixer into the captured null output, watching the bridge's
// counts and the process's waits for a processor as it goes.
Played play(const Case& test, const std::filesystem::path& capture, double excuse) {
    Played run;
    auto engine = AVAudioEngine::make();
    auto stream = engine->outputNode()->deviceStream();
    stream->open(stream->deviceID(), test.outputRate, 2, kCycle);
    stream->startCapture(capture);
    auto input = engine->inputNode();
    engine->connect(input, engine->mainMixerNode(), std::nullopt);
    HeldBack heldBack(0.2);
    heldBack.sample();
    const auto waitsAtStart = testsupport::processorWaits();
    const auto began = std::chrono::steady_clock::now();
    engine->start();
    EXPECT_TRUE(engine->isRunning());
    run.latency = input->monitorLatency();
    const double seconds = test.seconds + 1.0 + run.latency / test.inputRate;
    for (bool stopped = false; !stopped;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        // Stopped once the output has played that long (a busy machine may hold its thread back
        // behind the clock for a while, which it catches up), or long after.
        const auto clock = engine->outputClock();
        const double played = clock ? double(clock->sampleTime()) / test.outputRate : 0.0;
        if (played >= seconds + run.heldBackAtStart || elapsed >= 3 * seconds) {
            engine->stop();
            stopped = true;
        }
        const double held = heldBack.sample();
        if (elapsed < 0.5) run.heldBackAtStart = testsupport::longestProcessorWaitSince(waitsAtStart);
        // A fault is seen within a poll of when it happened: the window before it covers its cause.
        const auto counts = input->monitorCounts();
        if (counts.underruns + counts.overflows + counts.dropped + counts.repeated > run.faults()) {
            run.leastHeldBackAtFault = std::min(run.leastHeldBackAtFault, held);
            if (held < excuse) run.faultsExcused = false;
        }
        run.counts = counts;
    }
    return run;
}

}  // namespace

// Unlike rates go through the mixer's converter, which the ring feeds at its own pace: the sine
// arrives whole (no step larger than its own), as long as it was, after the stated latency; like
// rates arrive bit for bit. The ring holds a few tens of milliseconds beyond what the output takes
// at once: a busy machine that keeps a device's thread from a processor for about that long makes
// it run dry or drift, as it would a sound card's. Such a run (the kernel counted the wait) is
// played again; the bridge may never fault where no thread was held back.
TEST(AVAudioInputBridgeRealtime, TheInputReachesTheOutputWholeAtAnyRate) {
    setenv("TAMBERLO_AUDIO_DEVICE", "null", 1);
    constexpr int kAttempts = 4;
    for (const Case& test : {Case{48000, 44100, 10}, Case{44100, 48000, 10}, Case{44100, 44100, 3}}) {
        SCOPED_TRACE(std::to_string(int(test.inputRate)) + " Hz into " + std::to_string(int(test.outputRate)) + " Hz");
        // Input frames the ring holds beyond one pull of the output and one cycle of the input:
        // half of that, waited by one thread, may already empty it.
        const auto pull = std::ceil(kCycle * test.inputRate / test.outputRate);
        const double slack = (AVAudioInputNode::monitorLatency(kCycle, test.inputRate, kCycle, test.outputRate) - pull - kCycle) /
                             test.inputRate;
        for (int attempt = 1;; ++attempt) {
            testsupport::ScratchDir dir;
            const auto sinePath = writeSine(dir / "sine.wav", test.inputRate, test.seconds);
            ASSERT_TRUE(AudioDeviceRegistry::setNullInputFile(sinePath));
            const Played run = play(test, dir / "capture.wav", slack / 2);
            AudioDeviceRegistry::setNullInputFile({});
            if (run.faults() > 0 && run.faultsExcused) {
                std::cout << "attempt " << attempt << ": the bridge faulted (" << run.counts.underruns << " underruns, "
                          << run.counts.overflows << " overflows, " << run.counts.dropped + run.counts.repeated
                          << " frames dropped or repeated), each time with a thread held back " << slack / 2 * 1e3
                          << " ms or more for a processor" << std::endl;
                // Each time the machine held it back so: nothing is left to check.
                if (attempt < kAttempts) continue;
                break;
            }
            EXPECT_EQ(run.latency, AVAudioInputNode::monitorLatency(kCycle, test.inputRate, kCycle, test.outputRate));
            EXPECT_EQ(run.faults(), 0u) << run.counts.underruns << " underruns, " << run.counts.overflows << " overflows, "
                                        << run.counts.dropped + run.counts.repeated << " frames dropped or repeated; "
                                        << "a thread was held back at most " << run.leastHeldBackAtFault * 1e3
                                        << " ms for a processor before one, against an excuse of " << slack / 2 * 1e3 << " ms";

            const auto captured = testsupport::readChannels(dir / "capture.wav");
            ASSERT_EQ(captured.size(), 2u);
            const auto& left = captured[0];
            // The sine's span: a converter rings faintly before and after it.
            const float floor = test.inputRate == test.outputRate ? 0.0f : 0.2f * kAmplitude;
            const auto audible = [floor](float x) { return std::fabs(x) > floor; };
            const auto first = size_t(std::find_if(left.begin(), left.end(), audible) - left.begin());
            const auto end = size_t(std::find_if(left.rbegin(), left.rend(), audible).base() - left.begin());
            ASSERT_LT(first, end);
            // Heard once the ring held the latency (the input device starts a moment after the
            // output, later by what the machine held its threads back).
            const double latencyOut = run.latency * test.outputRate / test.inputRate;
            EXPECT_GE(double(first), latencyOut - 2);
            EXPECT_LE(double(first), latencyOut + (0.5 + run.heldBackAtStart) * test.outputRate);
            // As long as the file, within one cycle.
            const double ideal = test.seconds * test.outputRate;
            EXPECT_LE(std::abs(double(end - first) - ideal), kCycle) << "first " << first << " end " << end;

            if (test.inputRate == test.outputRate) {
                const auto source = testsupport::readChannels(sinePath);
                // The sine's first frame is 0, so the capture starts at its second.
                for (int c = 0; c < 2; ++c)
                    for (size_t i = 1; i < source[c].size(); ++i)
                        ASSERT_EQ(captured[c][first + i - 1], source[c][i]) << "channel " << c << " frame " << i;
                break;
            }
            const double step = 2 * std::numbers::pi * kFrequency / test.outputRate * kAmplitude;
            for (int c = 0; c < 2; ++c) {
                double worst = 0;
                size_t worstAt = 0;
                for (size_t i = first + 1; i < end; ++i)
                    if (const double d = std::fabs(captured[c][i] - captured[c][i - 1]); d > worst) {
                        worst = d;
                        worstAt = i;
                    }
                EXPECT_LE(worst, step * 1.25) << "channel " << c << " at frame " << worstAt;
            }
            break;
        }
    }
}
