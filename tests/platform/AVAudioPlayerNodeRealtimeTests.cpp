// The player node on the null output device: a start given by sample time while the engine runs
// lands on its output frame, and of thousands of scheduled files only the ones due soon are open.
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/avfaudio/AVAudioMixerNode.h"
#include "platform/avfaudio/AVAudioPlayerNode.h"
#include "platform/coreaudio/AudioDevice.h"
#include "platform/coreaudio/AudioDeviceStream.h"

#include "main/TestSupport.h"
#include "platform/support/RampFiles.h"
#include "platform/support/AudioFileSamples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace platform;

namespace {

constexpr double kOutputRate = testsupport::kRampOutputRate;
using testsupport::openDescriptors;
using testsupport::ramp;
using testsupport::rampFile;
using testsupport::stereo;

using Graph = testsupport::PlayerGraph;

}  // namespace

// For players at 8, 22.05, 44.1 and 48 kHz behind the mixer's converter and at several device
// cycle sizes: a play(at:) by sample time given while the device runs (past the render horizon)
// sounds on the output frame it names, sample for sample as the offline render of the same start.
TEST(AVAudioPlayerNodeRealtime, ASampleTimeStartWhileTheDeviceRunsLandsOnItsOutputFrame) {
    setenv("TAMBERLO_AUDIO_DEVICE", "null", 1);
    testsupport::ScratchDir dir;
    for (const double rate : {8000.0, 22050.0, 44100.0, 48000.0}) {
        auto file = rampFile(dir / ("r" + std::to_string(int(rate)) + ".wav"), AVAudioFrameCount(rate / 5), rate);
        for (const AVAudioFrameCount cycle : {64u, 512u, 4096u}) {
            SCOPED_TRACE("player at " + std::to_string(rate) + " Hz, device cycles of " + std::to_string(cycle));
            Graph rt(1, rate);
            auto stream = rt.engine->outputNode()->deviceStream();
            stream->open(kAudioDeviceNullOutput, kOutputRate, 2, cycle);
            const auto capture = dir / "capture.wav";
            stream->startCapture(capture);
            rt.engine->start();
            ASSERT_TRUE(rt.engine->isRunning());
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            const auto horizon = rt.engine->renderHorizon();
            ASSERT_TRUE(horizon && horizon->isSampleTimeValid());
            // Some way past the horizon (a loaded machine may hold this thread a while), at a
            // player frame that falls between two output frames.
            const auto start = int64_t(std::ceil(double(horizon->sampleTime() + 4410) * rate / kOutputRate)) + 3;
            rt.players[0]->scheduleFile(file, std::nullopt);
            rt.players[0]->play(AVAudioTime(start, rate));
            const auto end = double(start) / rate + 0.2 + 0.3;
            while (rt.engine->outputClock() && double(rt.engine->outputClock()->sampleTime()) / kOutputRate < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            rt.engine->stop();
            const auto heard = testsupport::readChannels(capture);
            ASSERT_EQ(heard.size(), 2u);
            std::filesystem::remove(capture);

            Graph offline(1, rate);
            offline.engine->enableManualRenderingMode(AVAudioEngineManualRenderingMode::offline, stereo(), cycle);
            offline.engine->start();
            offline.players[0]->scheduleFile(file, std::nullopt);
            offline.players[0]->play(AVAudioTime(start, rate));
            auto buffer = AVAudioPCMBuffer::make(stereo(), cycle);
            std::vector<float> expected;
            while (expected.size() < heard[0].size()) {
                const auto n = AVAudioFrameCount(std::min<size_t>(cycle, heard[0].size() - expected.size()));
                offline.engine->renderOffline(n, *buffer);
                expected.insert(expected.end(), buffer->floatChannelData()[0], buffer->floatChannelData()[0] + n);
            }
            ASSERT_NE(*std::max_element(expected.begin(), expected.end()), 0.0f);
            // Placed to the frame: a frame off would differ by a step of the ramp, far above the
            // rounding in which two differently cut streams through the converter may differ.
            for (size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(heard[0][i], expected[i], 1e-6) << "output frame " << i;
        }
    }
}

// 2,000 players, each with a 0.05 s file scheduled 0.1 s after the one before, handed over before
// the device starts: nothing is opened until then, the reader keeps open only the files due
// within its look-ahead, and the first clips sound from the first cycle, each on its frame.
TEST(AVAudioPlayerNodeRealtime, ThousandsOfPlayersHoldOpenOnlyTheFilesDueSoon) {
    setenv("TAMBERLO_AUDIO_DEVICE", "null", 1);
    testsupport::ScratchDir dir;
    auto file = rampFile(dir / "clip.wav", 2205, kOutputRate);
    constexpr int64_t spacing = 4410;
    Graph rt(2000, kOutputRate);
    auto stream = rt.engine->outputNode()->deviceStream();
    stream->open(kAudioDeviceNullOutput, kOutputRate, 2, 512);
    const auto capture = dir / "capture.wav";
    stream->startCapture(capture);
    rt.engine->prepare();
    const size_t baseline = openDescriptors();
    for (size_t i = 0; i < rt.players.size(); ++i) {
        rt.players[i]->scheduleSegment(file, 0, 2205, AVAudioTime(int64_t(i) * spacing, kOutputRate));
        rt.players[i]->prepare(2205);
        rt.players[i]->play(AVAudioTime(int64_t(0), kOutputRate));
    }
    size_t most = openDescriptors();
    // The clips at the start are read ahead before the device pulls them (waited for here with a
    // deadline a loaded machine cannot miss; the engine's start waits a bounded time of its own).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (auto& player : rt.players) ASSERT_TRUE(player->waitUntilReady(deadline));
    most = std::max(most, openDescriptors());
    rt.engine->start();
    ASSERT_TRUE(rt.engine->isRunning());
    while (rt.engine->outputClock() && rt.engine->outputClock()->sampleTime() < int64_t(3 * kOutputRate)) {
        most = std::max(most, openDescriptors());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    rt.engine->stop();
    for (auto& player : rt.players) player->stop();
    EXPECT_TRUE(testsupport::spinUntil([&] { return openDescriptors() <= baseline; }, 10)) << "files left open after a stop";
    // The capture file, the device and the reader's files due within the look-ahead.
    const auto due = size_t(std::ceil(AVAudioPlayerNode::kFileLookAheadSeconds * kOutputRate / double(spacing)));
    EXPECT_LE(most, baseline + due + 8) << "files open at once";

    const auto heard = testsupport::readChannels(capture);
    ASSERT_EQ(heard.size(), 2u);
    for (int64_t clip = 0; clip * spacing + 2205 < int64_t(heard[0].size()); ++clip)
        for (int64_t k : {int64_t(0), int64_t(1), int64_t(2204)})
            ASSERT_EQ(heard[0][size_t(clip * spacing + k)], ramp(0, k)) << "clip " << clip << " frame " << k;
}

// Before the engine starts, a wait for the players due first returns once their files are open
// and read ahead, and does not wait for a file due later, which stays closed.
TEST(AVAudioPlayerNodeRealtime, AWaitForTheFilesDueFirstOpensOnlyThose) {
    setenv("TAMBERLO_AUDIO_DEVICE", "null", 1);
    testsupport::ScratchDir dir;
    auto file = rampFile(dir / "clip.wav", 44100, kOutputRate);
    Graph graph(2, kOutputRate);
    graph.engine->prepare();
    const size_t baseline = openDescriptors();
    graph.players[0]->scheduleFile(file, AVAudioTime(int64_t(100), kOutputRate));
    graph.players[1]->scheduleFile(file, AVAudioTime(int64_t(10 * kOutputRate), kOutputRate));
    for (auto& player : graph.players) player->play(AVAudioTime(int64_t(0), kOutputRate));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    EXPECT_TRUE(graph.players[1]->waitUntilReady(deadline));
    EXPECT_TRUE(graph.players[0]->waitUntilReady(deadline));
    EXPECT_EQ(openDescriptors(), baseline + 1);
}
