// The engine's file readers and a file whose reads never return (a mount that stopped answering):
// the engine stops, goes away and starts again at once, the other clip sounds, and the process
// still exits.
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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace platform;

namespace {

constexpr double kOutputRate = testsupport::kRampOutputRate;
using Clock = std::chrono::steady_clock;

// Every open or read of "hung.wav" sleeps for good.
void hangForGood(const URL& url) {
    if (url.lastPathComponent() == "hung.wav")
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

double millisecondsSince(Clock::time_point began) { return std::chrono::duration<double, std::milli>(Clock::now() - began).count(); }

// Two players on the null device, one with the hung file and one with a good one, both from 0.
// Returns the longest stop or destruction of the engine, in ms; `heard` says whether the good
// clip sounded.
double playBesideTheHungFile(const testsupport::ScratchDir& dir, bool& heard) {
    testsupport::PlayerGraph rt(2, kOutputRate);
    rt.players[0]->scheduleFile(AVAudioFile::forReading(URL(dir / "hung.wav")), std::nullopt);
    rt.players[1]->scheduleFile(AVAudioFile::forReading(URL(dir / "good.wav")), std::nullopt);
    for (auto& player : rt.players) player->play();
    auto stream = rt.engine->outputNode()->deviceStream();
    stream->open(kAudioDeviceNullOutput, kOutputRate, 2, 512);
    const auto capture = dir / "capture.wav";
    stream->startCapture(capture);
    rt.engine->start();
    testsupport::spinUntil([&] { return rt.engine->outputClock() && rt.engine->outputClock()->sampleTime() > kOutputRate / 2; }, 20);
    auto began = Clock::now();
    rt.engine->stop();
    double longest = millisecondsSince(began);
    for (auto& player : rt.players) player->stop();
    began = Clock::now();
    rt.players.clear();
    rt.groups.clear();
    rt.engine.reset();
    longest = std::max(longest, millisecondsSince(began));
    const auto samples = testsupport::readChannels(capture);
    heard = !samples.empty() && std::any_of(samples[0].begin(), samples[0].end(), [](float v) { return v != 0; });
    return longest;
}

}  // namespace

// In a child process (death-test style, so that the reader stuck for good dies with it): twice in
// a row, an engine plays a good clip beside a clip whose file hangs for good, stops within 50 ms
// and goes away within 50 ms, the good clip having sounded; then the process exits at once.
TEST(FileReaderStallRealtime, AReadHungForGoodHoldsUpNeitherStopNorTheNextPlayNorExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("TAMBERLO_AUDIO_DEVICE", "null", 1);
    testsupport::ScratchDir dir;
    testsupport::rampFile(dir / "hung.wav", AVAudioFrameCount(kOutputRate), kOutputRate);
    testsupport::rampFile(dir / "good.wav", AVAudioFrameCount(kOutputRate), kOutputRate);
    EXPECT_EXIT(
        {
            detail::FileFeed::setIOHook(hangForGood);
            for (int play = 0; play < 2; ++play) {
                bool heard = false;
                const double longest = playBesideTheHungFile(dir, heard);
                if (longest > 50 || !heard) {
                    std::fprintf(stderr, "play %d: stop or teardown took %.1f ms, good clip heard: %d\n", play, longest, int(heard));
                    std::_Exit(1);
                }
            }
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}
