// Real-time rendering on the null output device: timing against the host clock, capture, and
// equality with the offline render of the same graph.
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/avfaudio/AVAudioMixerNode.h"
#include "platform/avfaudio/AVAudioPlayerNode.h"
#include "platform/avfaudio/AVAudioSourceNode.h"
#include "platform/coreaudio/AudioDevice.h"
#include "platform/coreaudio/AudioDeviceRegistry.h"
#include "platform/coreaudio/AudioDeviceStream.h"

#include "main/TestSupport.h"
#include "platform/support/AudioFileSamples.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

using namespace platform;

namespace {

// Every render here, the written clip and each buffer use 44.1 kHz stereo, so a frame index in the
// captured file and one in the offline render count the same samples.
AVAudioFormat stereo() { return AVAudioFormat::standardFormatWithSampleRate(44100, 2); }

// Channel 0 climbs to 0.5 and channel 1 falls to -0.25 over each 20000 frames, then wraps. For
// example, n = 0 gives 0.000025 and -0.0000125, and n = 19999 gives 0.5 and -0.25. The +1 keeps
// frame 0 away from zero, so a player's first frame is never mistaken for silence.
float ramp(uint32_t c, int64_t n) { return (c == 0 ? 0.5f : -0.25f) * float((n % 20000) + 1) / 20000.0f; }

// The buffer comes back full: frameLength equals the capacity, so each of the frames written is
// part of what a player schedules.
std::shared_ptr<AVAudioPCMBuffer> rampBuffer(AVAudioFrameCount frames) {
    auto buffer = AVAudioPCMBuffer::make(stereo(), frames);
    for (uint32_t c = 0; c < 2; ++c)
        for (AVAudioFrameCount i = 0; i < frames; ++i) buffer->floatChannelData()[c][i] = ramp(c, i);
    buffer->setFrameLength(frames);
    return buffer;
}

// Returns v.size() when every sample is zero. The test uses it to locate the frame at which the
// file player is first heard in the capture.
size_t firstNonZero(const std::vector<float>& v) {
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] != 0) return i;
    return v.size();
}

// The graph of both renders: a file player and a buffer player under a clip mixer at 0.5.
struct Graph {
    std::shared_ptr<AVAudioEngine> engine = AVAudioEngine::make();
    std::shared_ptr<AVAudioPlayerNode> filePlayer = std::make_shared<AVAudioPlayerNode>();
    std::shared_ptr<AVAudioPlayerNode> bufferPlayer = std::make_shared<AVAudioPlayerNode>();
    std::shared_ptr<AVAudioMixerNode> clips = std::make_shared<AVAudioMixerNode>();
    // Nodes are attached before any connect; connecting an unattached node is refused with a log
    // (see MisuseIsRefusedWithALog).
    Graph() {
        for (auto n : std::vector<std::shared_ptr<AVAudioNode>>{filePlayer, bufferPlayer, clips}) engine->attach(n);
        engine->connect(clips, engine->mainMixerNode(), stereo());
        engine->connect(filePlayer, clips, stereo());
        engine->connect(bufferPlayer, clips, stereo());
        // The clip mixer halves both players, and the buffer player is panned right of centre.
        // Both renders build this identical graph, so their outputs can be compared sample for
        // sample.
        clips->setOutputVolume(0.5f);
        bufferPlayer->setPan(0.5f);
    }
};

}  // namespace

TEST(AVAudioEngineRealtime, NullDeviceTimingAndCaptureEqualOffline) {
    // The null device is chosen through the environment before any engine is made, so the
    // real-time path runs without hardware.
    setenv("TAMBERLO_AUDIO_DEVICE", "null", 1);
    testsupport::ScratchDir dir;
    {
        // The block ends the writer's lifetime before the clip is opened for reading.
        auto f = AVAudioFile::forWriting(URL::fileURLWithPath((dir / "clip.wav").string()), stereo().settings());
        f->write(*rampBuffer(30000));
    }
    // Each call opens a new reader, so the real-time and offline players never share one file
    // object.
    auto clip = [&] { return AVAudioFile::forReading(URL::fileURLWithPath((dir / "clip.wav").string())); };

    // Real time: the file item at host time now + 0.3 s, the buffer player started at now + 0.5 s.
    Graph rt;
    auto stream = rt.engine->outputNode()->deviceStream();
    // Capture starts before the engine does, so the file's frame 0 is the stream's first frame,
    // whose host time t0 anchors every predicted frame below.
    stream->startCapture(dir / "capture.wav");
    rt.engine->start();
    ASSERT_TRUE(rt.engine->isRunning());
    const uint64_t t0 = stream->startHostTime();
    // Host ticks are treated as nanoseconds here, matching the 44100e-9 factor below, so
    // 300'000'000 is 0.3 s.
    const uint64_t fileAt = mach_absolute_time() + 300'000'000;
    const uint64_t bufferAt = fileAt + 200'000'000;
    rt.filePlayer->scheduleFile(clip(), AVAudioTime(fileAt));
    rt.filePlayer->play();
    rt.bufferPlayer->scheduleBuffer(rampBuffer(10000));
    rt.bufferPlayer->play(AVAudioTime(bufferAt));
    // 1.4 s covers both players: the 30000-frame clip starting at 0.3 s ends near 0.98 s, and the
    // 10000-frame buffer starting at 0.5 s ends near 0.73 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(1400));
    // While the engine runs, the player reports a render time that carries a valid host time;
    // after stop it reports none.
    auto last = rt.filePlayer->lastRenderTime();
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->isHostTimeValid());
    rt.engine->stop();
    EXPECT_FALSE(rt.filePlayer->lastRenderTime());
    EXPECT_EQ(stream->overrunCount(), 0u);

    auto captured = testsupport::readChannels(dir / "capture.wav");
    ASSERT_EQ(captured.size(), 2u);
    // Maps a host time to a frame of the capture, e.g. 0.3e9 ns after t0 gives round(0.3e9 *
    // 44100e-9) = 13230.
    const auto predicted = [&](uint64_t at) { return int64_t(std::llround(double(at - t0) * 44100e-9)); };
    // ramp is never zero, so channel 0's first nonzero sample is the file player's first frame,
    // which must lie within one frame of its host-time prediction.
    const int64_t fileFrame = int64_t(firstNonZero(captured[0]));
    EXPECT_LE(std::abs(fileFrame - predicted(fileAt)), 1);
    // The buffer player's offset is taken from the host times rather than measured: 0.2 s gives
    // 8820 frames, give or take one from rounding the two predictions.
    const int64_t bufferFrame = fileFrame + (predicted(bufferAt) - predicted(fileAt));

    // Offline, the same graph with the same start frames.
    Graph off;
    off.engine->enableManualRenderingMode(AVAudioEngineManualRenderingMode::offline, stereo(), 512);
    off.engine->start();
    // Offline, both players are scheduled by sample time at the frames seen in real time, so the
    // two renders place the audio identically.
    off.filePlayer->scheduleFile(clip(), AVAudioTime(fileFrame, 44100.0));
    off.filePlayer->play();
    off.bufferPlayer->scheduleBuffer(rampBuffer(10000));
    off.bufferPlayer->play(AVAudioTime(bufferFrame, 44100.0));
    auto buffer = AVAudioPCMBuffer::make(stereo(), 512);
    const size_t frames = captured[0].size();
    // The capture must reach past the whole 10000-frame buffer, or the equality below would not
    // cover the second player.
    ASSERT_GT(frames, size_t(bufferFrame + 10000));
    std::vector<std::vector<float>> offline(2);
    for (size_t done = 0; done < frames; done += 512) {
        // The last chunk is shortened to frames - done, so offline holds exactly as many frames
        // per channel as the capture.
        const auto n = AVAudioFrameCount(std::min<size_t>(512, frames - done));
        off.engine->renderOffline(n, *buffer);
        for (int c = 0; c < 2; ++c)
            offline[c].insert(offline[c].end(), buffer->floatChannelData()[c], buffer->floatChannelData()[c] + n);
    }
    // Exact equality: real-time and offline rendering of the same graph and start frames must give
    // identical samples.
    for (int c = 0; c < 2; ++c)
        for (size_t i = 0; i < frames; ++i) ASSERT_EQ(captured[c][i], offline[c][i]) << "channel " << c << " frame " << i;
    // Confirms the buffer player actually sounds at its computed start.
    EXPECT_NE(captured[0][bufferFrame + 10], 0.0f);
}

TEST(AVAudioEngineRealtime, StartFailsOnAFailingDeviceAndStopIsSafe) {
    setenv("TAMBERLO_AUDIO_DEVICE", "null", 1);
    auto engine = AVAudioEngine::make();
    auto input = engine->inputNode();
    // The input node is made once and then returned again on each call; on the null device its
    // format is 44.1 kHz stereo.
    EXPECT_EQ(engine->inputNode(), input);
    EXPECT_EQ(input->outputFormat(0), stereo());
    // Stopping an engine that never started must be harmless.
    engine->stop();  // never started
    auto src = std::make_shared<AVAudioSourceNode>([](bool& silence, const AudioTimeStamp&, AVAudioFrameCount, AudioBufferList*) {
        silence = true;
        return noErr;
    });
    engine->attach(src);
    engine->connect(src, engine->mainMixerNode(), stereo());
    // A failing device makes start throw and leaves the engine stopped. Reopening the stream on
    // the null output then lets the same engine start.
    engine->outputNode()->deviceStream()->open(kAudioDeviceFailing);
    EXPECT_THROW(engine->start(), NSErrorException);
    EXPECT_FALSE(engine->isRunning());
    engine->outputNode()->deviceStream()->open(kAudioDeviceNullOutput);
    engine->start();
    EXPECT_TRUE(engine->isRunning());
    // Manual rendering cannot be enabled while the engine runs on a device.
    EXPECT_THROW(engine->enableManualRenderingMode(AVAudioEngineManualRenderingMode::offline, stereo(), 512), NSErrorException);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Edits while running publish a new plan; the render thread never waits.
    auto src2 = std::make_shared<AVAudioSourceNode>([](bool&, const AudioTimeStamp&, AVAudioFrameCount, AudioBufferList*) { return noErr; });
    // Twenty rounds of attach, connect at 22.05 kHz mono and detach while the device thread
    // renders, each edit changing the running graph.
    for (int i = 0; i < 20; ++i) {
        engine->attach(src2);
        engine->connect(src2, engine->mainMixerNode(), AVAudioFormat::standardFormatWithSampleRate(22050, 1));
        engine->detach(src2);
    }
    // pause leaves isRunning false, and start resumes the same engine.
    engine->pause();
    EXPECT_FALSE(engine->isRunning());
    engine->start();
    engine.reset();  // destroyed while running: joins the device thread first
}

TEST(AVAudioEngineRealtime, AStopFollowedByAnEngineStopLetsGoOfTheMaterialAtOnce) {
    auto engine = AVAudioEngine::make();
    auto player = std::make_shared<AVAudioPlayerNode>();
    engine->attach(player);
    engine->connect(player, engine->mainMixerNode(), stereo());
    // One second of audio, so the player is still mid-buffer when it is stopped 50 ms in.
    auto buffer = rampBuffer(44100);
    player->scheduleBuffer(buffer);
    engine->start();
    player->play();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    player->stop();  // reaches the render thread only on its next cycle...
    engine->stop();  // ...which never comes
    // A count of 1 means only this test's pointer remains: the engine stop released what the
    // player had scheduled.
    EXPECT_EQ(buffer.use_count(), 1) << "the stopped player still holds its buffer";
    // What is scheduled after the stop still plays once the engine runs again.
    player->scheduleBuffer(buffer);
    engine->start();
    player->play();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(player->isPlaying());
    // While playing again, the player holds the buffer, so the count rises above 1.
    EXPECT_GT(buffer.use_count(), 1);
    engine->stop();
}

// The device's rate changed between two runs of one engine (the desktop's output switched): the
// second run renders for the rate its stream opens at, so a buffer of half a second at 44.1 kHz
// sounds for half a second of the 48 kHz device, not 8.8 % fast.
TEST(AVAudioEngineRealtime, ARunAfterTheDevicesRateChangedRendersAtTheNewRate) {
    setenv("TAMBERLO_AUDIO_DEVICE", "null", 1);
    struct Restore {
        // Resets the null output rate at scope exit, including when an assertion returns early.
        ~Restore() { AudioDeviceRegistry::setNullOutputRate(0); }
    } restore;
    testsupport::ScratchDir dir;
    AudioDeviceRegistry::setNullOutputRate(44100);
    auto engine = AVAudioEngine::make();
    auto player = std::make_shared<AVAudioPlayerNode>();
    engine->attach(player);
    engine->connect(player, engine->mainMixerNode(), stereo());
    // 22050 frames at 44.1 kHz is half a second of a constant 0.25.
    const auto buffer = AVAudioPCMBuffer::make(stereo(), 22050);
    for (uint32_t c = 0; c < 2; ++c) std::fill_n(buffer->floatChannelData()[c], 22050, 0.25f);
    buffer->setFrameLength(22050);
    const auto run = [&](const std::string& capture) {
        engine->outputNode()->deviceStream()->startCapture(dir / capture);
        player->scheduleBuffer(buffer);
        engine->start();
        player->play();
        // Before the engine has an output clock the sample time reads as 0.
        const auto sampleTime = [&] { return engine->outputClock() ? engine->outputClock()->sampleTime() : 0; };
        // Waits until 0.8 s worth of frames (35280) have been rendered, well past the half-second
        // buffer.
        testsupport::spinUntil([&] { return sampleTime() > 0.8 * 44100; }, 30);
        player->stop();
        engine->stop();
        const auto heard = testsupport::readChannels(dir / capture).at(0);
        // Frames that carry the buffer, past the rate converter's ring-in and ring-out.
        return std::count_if(heard.begin(), heard.end(), [](float v) { return std::abs(v - 0.25f) < 0.01f; });
    };
    // At 44.1 kHz no rate conversion is needed, so about 22050 frames carry 0.25.
    EXPECT_NEAR(double(run("first.wav")), 22050, 4);
    AudioDeviceRegistry::setNullOutputRate(48000);
    // At 48 kHz half a second is 24000 frames; the wider tolerance allows for the converter's
    // ring-in and ring-out.
    EXPECT_NEAR(double(run("second.wav")), 24000, 64);
}
