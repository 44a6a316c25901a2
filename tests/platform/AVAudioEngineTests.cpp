// The graph and offline rendering of the platform engine, with source nodes as signals.
#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/avfaudio/AVAudioMixerNode.h"
#include "platform/avfaudio/AVAudioSourceNode.h"
#include "platform/foundation/OSLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

using namespace platform;

namespace {

// The default is 44.1 kHz; other rates are passed explicitly.
AVAudioFormat stereo(double rate = 44100) { return AVAudioFormat::standardFormatWithSampleRate(rate, 2); }

// A source whose channel c, frame n (counted from its first render) is value(c, n).
std::shared_ptr<AVAudioSourceNode> source(std::function<float(uint32_t, int64_t)> value, OSStatus status = noErr) {
    // The counter is held by a shared_ptr inside the block, so it survives across render calls and
    // counts frames from the first render.
    auto frame = std::make_shared<int64_t>(0);
    return std::make_shared<AVAudioSourceNode>(
        [value, frame, status](bool&, const AudioTimeStamp&, AVAudioFrameCount frames, AudioBufferList* out) -> OSStatus {
            // One non-interleaved buffer per channel: buffer c, index i receives value(c, frame +
            // i).
            for (uint32_t c = 0; c < out->mNumberBuffers; ++c)
                for (AVAudioFrameCount i = 0; i < frames; ++i)
                    static_cast<float*>(out->mBuffers[c].mData)[i] = value(c, *frame + i);
            *frame += frames;
            // The same status is returned on every cycle, so a failing source fails each render.
            return status;
        });
}

std::shared_ptr<AVAudioSourceNode> constant(float left, float right) {
    return source([=](uint32_t c, int64_t) { return c == 0 ? left : right; });
}

// Renders `frames` frames offline in chunks of at most `chunk` and returns the channels.
std::vector<std::vector<float>> renderOffline(AVAudioEngine& engine, AVAudioFrameCount frames, AVAudioFrameCount chunk = 512,
                                              const AVAudioFormat& format = stereo()) {
    // Enables manual mode with chunk as the maximum frame count, then starts. Enabling throws on a
    // running engine, so this is called on a stopped one.
    engine.enableManualRenderingMode(AVAudioEngineManualRenderingMode::offline, format, chunk);
    engine.start();
    auto buffer = AVAudioPCMBuffer::make(format, chunk);
    std::vector<std::vector<float>> out(format.channelCount());
    for (AVAudioFrameCount done = 0; done < frames;) {
        // The last chunk may be short, e.g. frames 1000 with chunk 512 renders 512 and then 488.
        const AVAudioFrameCount n = std::min(chunk, frames - done);
        // EXPECT rather than ASSERT, so a failing cycle is reported and rendering continues.
        EXPECT_EQ(engine.renderOffline(n, *buffer), AVAudioEngineManualRenderingStatus::success);
        for (uint32_t c = 0; c < format.channelCount(); ++c)
            out[c].insert(out[c].end(), buffer->floatChannelData()[c], buffer->floatChannelData()[c] + n);
        done += n;
    }
    return out;
}

bool logged(const std::string& fragment) {
    // Only entries since the last LogSink::clear are searched.
    for (const auto& e : LogSink::entries())
        if (e.message.find(fragment) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(AVAudioEngineGraph, ConnectionPointsAndBuses) {
    auto engine = AVAudioEngine::make();
    auto mixer = std::make_shared<AVAudioMixerNode>();
    auto a = constant(0, 0), b = constant(0, 0), c = constant(0, 0);
    for (auto& n : std::vector<std::shared_ptr<AVAudioNode>>{mixer, a, b, c}) engine->attach(n);
    // A second attach of the same node adds nothing.
    engine->attach(a);  // idempotent
    // Mixer, a, b and c, plus the output node.
    EXPECT_EQ(engine->attachedNodes().size(), 5u);  // with the output node
    EXPECT_EQ(a->engine(), engine);

    // Mixer inputs land on the lowest free bus and the bus count grows.
    engine->connect(a, mixer, stereo());
    engine->connect(b, mixer, stereo());
    engine->connect(c, mixer, stereo());
    EXPECT_EQ(mixer->numberOfInputs(), 3u);
    EXPECT_EQ(engine->inputConnectionPoint(mixer, 1)->node(), b);
    // Disconnecting bus 1 makes it the lowest free bus again, ahead of 3.
    engine->disconnectNodeInput(mixer, 1);
    EXPECT_FALSE(engine->inputConnectionPoint(mixer, 1));
    EXPECT_EQ(mixer->nextAvailableInputBus(), 1u);
    // Setting the bus count on the unit directly is reflected in numberOfInputs.
    EXPECT_EQ(mixer->auAudioUnit()->inputBusses().setBusCount(8), true);
    EXPECT_EQ(mixer->numberOfInputs(), 8u);

    // Fan-out: connecting to exactly a list of points replaces the output's destinations.
    auto m2 = std::make_shared<AVAudioMixerNode>();
    engine->attach(m2);
    engine->connect(a, {AVAudioConnectionPoint(mixer, 0), AVAudioConnectionPoint(m2, 0)}, 0, stereo());
    EXPECT_EQ(engine->outputConnectionPoints(a, 0).size(), 2u);
    // The new list replaces the old one, so mixer bus 0 loses its input.
    engine->connect(a, {AVAudioConnectionPoint(m2, 0)}, 0, stereo());
    EXPECT_EQ(engine->outputConnectionPoints(a, 0).size(), 1u);
    EXPECT_FALSE(engine->inputConnectionPoint(mixer, 0));

    // Detaching breaks every connection.
    engine->connect(m2, mixer, 0, 0, std::nullopt);
    EXPECT_EQ(m2->outputFormat(0), stereo());
    // Detaching clears the node's engine and removes its connections on both sides.
    engine->detach(m2);
    EXPECT_EQ(m2->engine(), nullptr);
    EXPECT_TRUE(engine->outputConnectionPoints(a, 0).empty());
    EXPECT_FALSE(engine->inputConnectionPoint(mixer, 0));
}

TEST(AVAudioEngineGraph, MisuseIsRefusedWithALog) {
    auto engine = AVAudioEngine::make();
    auto other = AVAudioEngine::make();
    auto mixer = std::make_shared<AVAudioMixerNode>();
    auto m2 = std::make_shared<AVAudioMixerNode>();
    auto stray = constant(0, 0);
    engine->attach(mixer);
    engine->attach(m2);
    // Each case pairs an action with the log fragment it must produce.
    struct Case {
        const char* name;
        std::function<void()> act;
        const char* log;
    } cases[] = {
        {"attach to a second engine", [&] { other->attach(mixer); }, "attached to another engine"},
        {"connect an unattached node", [&] { engine->connect(stray, mixer, stereo()); }, "not attached"},
        {"connect across engines", [&] { other->attach(stray); engine->connect(stray, mixer, stereo()); }, "not attached"},
        {"a cycle", [&] { engine->connect(mixer, m2, stereo()); engine->connect(m2, mixer, stereo()); }, "cycle"},
        {"to itself", [&] { engine->connect(mixer, mixer, 0, 1, stereo()); }, "cycle"},
        {"an invalid format", [&] { engine->connect(m2, engine->outputNode(), AVAudioFormat()); }, "refused the format"},
        {"a bus far past the end", [&] { engine->connect(m2, mixer, 0, 40, stereo()); }, "no input bus"},
    };
    for (const auto& c : cases) {
        // Clearing first means a fragment can only match what this case logged.
        LogSink::clear();
        c.act();
        EXPECT_TRUE(logged(c.log)) << c.name;
    }
    // After every refused act, mixer still belongs to the first engine and its bus 0 is still
    // unconnected: the refused back edge of the cycle and the bus-40 connect left nothing behind.
    EXPECT_EQ(mixer->engine(), engine);
    EXPECT_FALSE(engine->inputConnectionPoint(mixer, 0));
}

TEST(AVAudioEngineOffline, MixesWithVolumeAndPan) {
    // Volume scales the input; volume 2 gives (0.5, 1.0). Pan 0.5 halves the left to 0.125 and
    // leaves the right at 0.5, and pan -1 silences the right. A negative or NaN volume, or a NaN
    // output volume, gives silence.
    struct Case {
        float volume, pan, outputVolume;
        float left, right;  // expected for an input of (0.25, 0.5)
    } cases[] = {
        {1, 0, 1, 0.25f, 0.5f},      {2, 0, 1, 0.5f, 1.0f},        {0.5f, 0, 1, 0.125f, 0.25f},
        {1, 0.5f, 1, 0.125f, 0.5f},  {1, -1, 1, 0.25f, 0},         {-3, 0, 1, 0, 0},
        {NAN, 0, 1, 0, 0},           {1, 0, 2, 0.5f, 1.0f},        {1, 0, NAN, 0, 0},
    };
    for (const auto& c : cases) {
        auto engine = AVAudioEngine::make();
        auto src = constant(0.25f, 0.5f);
        engine->attach(src);
        engine->connect(src, engine->mainMixerNode(), stereo());
        src->setVolume(c.volume);
        src->setPan(c.pan);
        engine->mainMixerNode()->setOutputVolume(c.outputVolume);
        // Frame 50 is read, inside the first 512-frame chunk.
        auto out = renderOffline(*engine, 100);
        EXPECT_FLOAT_EQ(out[0][50], c.left) << c.volume << " " << c.pan << " " << c.outputVolume;
        EXPECT_FLOAT_EQ(out[1][50], c.right) << c.volume << " " << c.pan << " " << c.outputVolume;
    }
}

TEST(AVAudioEngineOffline, CentredUnityMixIsBitTransparent) {
    auto engine = AVAudioEngine::make();
    // Channel c is a sine of step 0.001 * (c + 1), so channel 1 must come out exactly as sin(0.002
    // n) * 0.9731 after two mixers at unity and centre.
    auto src = source([](uint32_t c, int64_t n) { return float(std::sin(0.001 * n * (c + 1)) * 0.9731); });
    engine->attach(src);
    auto mixer = std::make_shared<AVAudioMixerNode>();
    engine->attach(mixer);
    engine->connect(src, mixer, stereo());
    engine->connect(mixer, engine->mainMixerNode(), stereo());
    auto out = renderOffline(*engine, 3000, 1000);
    for (int64_t n = 0; n < 3000; n += 7) ASSERT_EQ(out[1][n], float(std::sin(0.002 * n) * 0.9731)) << n;
    // Three chunks of 1000 advance the manual rendering sample time to 3000.
    EXPECT_EQ(engine->manualRenderingSampleTime(), 3000);
}

TEST(AVAudioEngineOffline, FanOutRendersASourceOncePerCycle) {
    auto engine = AVAudioEngine::make();
    int renders = 0;
    // renders counts calls of the block, not frames.
    auto src = std::make_shared<AVAudioSourceNode>([&](bool&, const AudioTimeStamp&, AVAudioFrameCount frames, AudioBufferList* out) {
        ++renders;
        for (uint32_t c = 0; c < out->mNumberBuffers; ++c)
            std::fill_n(static_cast<float*>(out->mBuffers[c].mData), frames, 0.125f);
        return noErr;
    });
    auto m1 = std::make_shared<AVAudioMixerNode>(), m2 = std::make_shared<AVAudioMixerNode>();
    engine->attach(src);
    engine->attach(m1);
    engine->attach(m2);
    engine->connect(src, {AVAudioConnectionPoint(m1, 0), AVAudioConnectionPoint(m2, 0)}, 0, stereo());
    engine->connect(m1, engine->mainMixerNode(), stereo());
    engine->connect(m2, engine->mainMixerNode(), stereo());
    auto out = renderOffline(*engine, 1024, 512);
    // 1024 frames in two 512-frame cycles give two calls, even though both mixers read the source.
    // The main mixer sums both paths: 0.125 + 0.125 = 0.25.
    EXPECT_EQ(renders, 2);
    EXPECT_FLOAT_EQ(out[0][100], 0.25f);
    // Disconnected from one mixer, the source is heard once.
    engine->connect(src, {AVAudioConnectionPoint(m2, 0)}, 0, stereo());
    auto buffer = AVAudioPCMBuffer::make(stereo(), 512);
    engine->renderOffline(512, *buffer);
    EXPECT_FLOAT_EQ(buffer->floatChannelData()[0][10], 0.125f);
}

TEST(AVAudioEngineOffline, SourceBlockGetsSilentBuffersEveryCycle) {
    // The block writes its first cycle only, and only half of it; what it leaves is silent, never
    // what an earlier cycle wrote.
    auto engine = AVAudioEngine::make();
    int calls = 0;
    bool silentOnEntry = true;
    auto src = std::make_shared<AVAudioSourceNode>([&](bool&, const AudioTimeStamp&, AVAudioFrameCount frames, AudioBufferList* out) {
        for (uint32_t c = 0; c < out->mNumberBuffers; ++c) {
            auto* data = static_cast<float*>(out->mBuffers[c].mData);
            // silentOnEntry stays true only if every buffer handed to the block is all zeros.
            for (AVAudioFrameCount i = 0; i < frames; ++i) silentOnEntry = silentOnEntry && data[i] == 0.0f;
            // Only the first call writes, and only frames / 2 = 256 frames.
            if (calls == 0) std::fill_n(data, frames / 2, 0.5f);
        }
        ++calls;
        return noErr;
    });
    engine->attach(src);
    engine->connect(src, engine->mainMixerNode(), stereo());
    auto out = renderOffline(*engine, 2048, 512);
    // 2048 frames in chunks of 512 means four calls.
    EXPECT_EQ(calls, 4);
    EXPECT_TRUE(silentOnEntry);
    for (uint32_t c = 0; c < 2; ++c) {
        // Frames 0 to 255 of the first cycle carry 0.5; everything after, including the later
        // cycles, is 0.
        for (size_t n = 0; n < 2048; ++n) ASSERT_EQ(out[c][n], n < 256 ? 0.5f : 0.0f) << c << " " << n;
    }
}

TEST(AVAudioEngineOffline, ConvertsChannelsAndRateAtMixerInputs) {
    auto engine = AVAudioEngine::make();
    // A 48 kHz mono sine into a 44.1 kHz stereo mixer: duplicated at unity and resampled.
    const double f = 1000;
    auto src = source([&](uint32_t, int64_t n) { return float(0.5 * std::sin(2 * M_PI * f * n / 48000)); });
    engine->attach(src);
    // The connection format is 48 kHz mono while the main mixer renders 44.1 kHz stereo.
    engine->connect(src, engine->mainMixerNode(), AVAudioFormat::standardFormatWithSampleRate(48000, 1));
    auto out = renderOffline(*engine, 44100, 1024);
    double err = 0, energy = 0;
    // Frames 1000 to 43999 are compared, leaving out the edges of the render.
    for (int n = 1000; n < 44000; ++n) {
        const double want = 0.5 * std::sin(2 * M_PI * f * n / 44100);
        err += (out[0][n] - want) * (out[0][n] - want);
        energy += want * want;
        // Mono is duplicated, so both channels must be identical.
        ASSERT_EQ(out[0][n], out[1][n]);
    }
    // The error energy must be below -60 dB of the signal's, i.e. under a millionth of it.
    EXPECT_LT(10 * std::log10(err / energy), -60);
}

// Many mixers, each with an input at another rate: their converters are built side by side when the
// plan is made and restarted side by side at a stop. Every input is converted as a lone one is, and
// a render after a stop gives the first one again.
TEST(AVAudioEngineOffline, ConvertersOfManyMixersAreBuiltAndRestartedSideBySide) {
    // An amplitude of 0.01 keeps the sum of 40 inputs at or below 0.4.
    const auto sine = [](uint32_t, int64_t n) { return float(0.01 * std::sin(2 * M_PI * 1000 * n / 48000)); };
    const auto input = AVAudioFormat::standardFormatWithSampleRate(48000, 1);
    auto lone = AVAudioEngine::make();
    auto loneSource = source(sine);
    lone->attach(loneSource);
    lone->connect(loneSource, lone->mainMixerNode(), input);
    // Reference output of a single converted input.
    const auto one = renderOffline(*lone, 8192, 1024);

    constexpr int kInputs = 40;
    auto engine = AVAudioEngine::make();
    // The sources count their frames anew from the next start.
    auto startAgain = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kInputs; ++i) {
        auto frame = std::make_shared<int64_t>(0);
        auto starts = std::make_shared<int>(0);
        auto src = std::make_shared<AVAudioSourceNode>(
            [=](bool&, const AudioTimeStamp&, AVAudioFrameCount frames, AudioBufferList* out) -> OSStatus {
                if (*starts != startAgain->load()) *starts = startAgain->load(), *frame = 0;
                for (AVAudioFrameCount n = 0; n < frames; ++n)
                    static_cast<float*>(out->mBuffers[0].mData)[n] = sine(0, *frame + n);
                *frame += frames;
                return noErr;
            });
        auto mixer = std::make_shared<AVAudioMixerNode>();
        engine->attach(src);
        engine->attach(mixer);
        engine->connect(src, mixer, input);
        engine->connect(mixer, engine->mainMixerNode(), stereo());
    }
    const auto first = renderOffline(*engine, 8192, 1024);
    // Forty inputs, each converted as the lone one is, sum to 40 times its output within 1e-5.
    for (size_t n = 0; n < 8192; ++n) ASSERT_NEAR(first[0][n], kInputs * one[0][n], 1e-5f) << "frame " << n;
    engine->stop();
    ++*startAgain;
    // Manual mode is turned off so that renderOffline can enable it again and restart the engine.
    engine->disableManualRenderingMode();
    const auto again = renderOffline(*engine, 8192, 1024);
    // Exact equality: after the stop, the restarted converters reproduce the first render.
    for (size_t n = 0; n < 8192; ++n) ASSERT_EQ(again[0][n], first[0][n]) << "frame " << n;
}

TEST(AVAudioEngineOffline, StatusesAndMisuse) {
    auto engine = AVAudioEngine::make();
    // The source returns -42 on every cycle.
    auto failing = source([](uint32_t, int64_t) { return 0.0f; }, -42);
    engine->attach(failing);
    engine->connect(failing, engine->mainMixerNode(), stereo());
    auto buffer = AVAudioPCMBuffer::make(stereo(), 1024);
    // Rendering throws outside manual mode, and then again while the engine is not running.
    EXPECT_THROW(engine->renderOffline(256, *buffer), NSErrorException);  // not in manual mode
    engine->enableManualRenderingMode(AVAudioEngineManualRenderingMode::offline, stereo(), 512);
    EXPECT_THROW(engine->renderOffline(256, *buffer), NSErrorException);  // not running
    engine->start();
    // A failing source gives an error status rather than an exception.
    EXPECT_EQ(engine->renderOffline(256, *buffer), AVAudioEngineManualRenderingStatus::error);
    LogSink::clear();
    // 513 exceeds the maximum of 512 set above, so the call throws and logs.
    EXPECT_THROW(engine->renderOffline(513, *buffer), NSErrorException);
    EXPECT_TRUE(logged("maximum frame count"));
    auto mono = AVAudioPCMBuffer::make(AVAudioFormat::standardFormatWithSampleRate(44100, 1), 512);
    // A mono buffer does not match the stereo manual format, so the call throws.
    EXPECT_THROW(engine->renderOffline(256, *mono), NSErrorException);
    // The mode cannot be re-enabled while running, and even when stopped an invalid format is
    // refused.
    EXPECT_THROW(engine->enableManualRenderingMode(AVAudioEngineManualRenderingMode::offline, stereo(), 512), NSErrorException);
    engine->stop();
    EXPECT_THROW(engine->enableManualRenderingMode(AVAudioEngineManualRenderingMode::offline, AVAudioFormat(), 512), NSErrorException);
    // Manual mode: the output node's format is the manual rendering format.
    engine->enableManualRenderingMode(AVAudioEngineManualRenderingMode::offline, AVAudioFormat::standardFormatWithSampleRate(48000, 1), 64);
    EXPECT_EQ(engine->outputNode()->outputFormat(0), AVAudioFormat::standardFormatWithSampleRate(48000, 1));
    engine->disableManualRenderingMode();
    EXPECT_FALSE(engine->isInManualRenderingMode());
}

TEST(AVAudioEngineOffline, LastRenderTime) {
    auto engine = AVAudioEngine::make();
    auto src = constant(0, 0);
    engine->attach(src);
    engine->connect(src, engine->mainMixerNode(), stereo());
    // Nothing has been rendered yet, so there is no render time.
    EXPECT_FALSE(src->lastRenderTime());
    auto out = renderOffline(*engine, 1024, 512);
    ASSERT_TRUE(src->lastRenderTime());
    // After two 512-frame cycles the time is 512, the start of the last cycle rendered.
    EXPECT_EQ(src->lastRenderTime()->sampleTime(), 512);
    // Offline rendering carries no host time.
    EXPECT_FALSE(src->lastRenderTime()->isHostTimeValid());
    engine->stop();
    // Stopping clears the render time.
    EXPECT_FALSE(src->lastRenderTime());
    engine->stop();  // twice is fine
}
