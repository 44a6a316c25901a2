// The mixer node's input gains: batches that change inputs at any rate on one output frame, timed
// steps on their frames, and a bus count that grows or says why it cannot.
#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/avfaudio/AVAudioMixerNode.h"
#include "platform/avfaudio/AVAudioSourceNode.h"
#include "platform/foundation/OSLog.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace platform;

namespace {

AVAudioFormat stereo(double rate = 44100) { return AVAudioFormat::standardFormatWithSampleRate(rate, 2); }

// A source of `left` on channel 0 and `right` on channel 1.
std::shared_ptr<AVAudioSourceNode> constant(float left, float right) {
    return std::make_shared<AVAudioSourceNode>(
        [=](bool&, const AudioTimeStamp&, AVAudioFrameCount frames, AudioBufferList* out) -> OSStatus {
            for (uint32_t c = 0; c < out->mNumberBuffers; ++c)
                std::fill_n(static_cast<float*>(out->mBuffers[c].mData), frames, c == 0 ? left : right);
            return noErr;
        });
}

// An engine rendering offline a mixer that feeds its output, with the given sources (a rate each).
struct MixerGraph {
    std::shared_ptr<AVAudioEngine> engine = AVAudioEngine::make();
    std::shared_ptr<AVAudioMixerNode> mixer = std::make_shared<AVAudioMixerNode>();
    std::shared_ptr<AVAudioPCMBuffer> chunk = AVAudioPCMBuffer::make(stereo(), 512);

    MixerGraph(const std::vector<std::pair<std::shared_ptr<AVAudioNode>, double>>& sources) {
        engine->attach(mixer);
        engine->connect(mixer, engine->outputNode(), stereo());
        for (const auto& [source, rate] : sources) {
            engine->attach(source);
            engine->connect(source, mixer, stereo(rate));
        }
        engine->enableManualRenderingMode(AVAudioEngineManualRenderingMode::offline, stereo(), 512);
        engine->start();
    }
    // Renders `frames` more frames in 512-frame cycles; one vector per channel.
    std::vector<std::vector<float>> render(AVAudioFrameCount frames) {
        std::vector<std::vector<float>> out(2);
        for (AVAudioFrameCount done = 0; done < frames; done += 512) {
            EXPECT_EQ(engine->renderOffline(512, *chunk), AVAudioEngineManualRenderingStatus::success);
            for (uint32_t c = 0; c < 2; ++c)
                out[c].insert(out[c].end(), chunk->floatChannelData()[c], chunk->floatChannelData()[c] + 512);
        }
        return out;
    }
};

using Change = AVAudioMixerNode::InputVolume;

}  // namespace

TEST(AVAudioMixerInputVolumes, ABatchChangesInputsAtEveryRateOnOneOutputFrame) {
    // Bus 0 at 8 kHz sounds on the left, bus 1 at 44.1 kHz on the right; the 8 kHz input reaches the
    // mix through a resampler that holds many of its frames.
    MixerGraph graph({{constant(0.25f, 0), 8000}, {constant(0, 0.5f), 44100}});
    graph.render(8192);  // the resampler settles
    const auto level = [](float v) { return std::fabs(v) > 0.1f; };

    // Without a frame: both at the start of the next cycle.
    graph.mixer->setInputVolumes({{0, 0, std::nullopt}, {1, 0, std::nullopt}});
    EXPECT_EQ(graph.mixer->inputVolume(0), 0.0f);  // waiting for the cycle
    auto out = graph.render(1024);
    for (size_t i = 0; i < 1024; ++i) ASSERT_TRUE(!level(out[0][i]) && !level(out[1][i])) << i;

    // At a frame inside a later cycle: both on that frame, at their full level.
    const int64_t frame = 8192 + 1024 + 512 + 300;
    graph.mixer->setInputVolumes({{0, 1, frame}, {1, 2, frame}});
    EXPECT_EQ(graph.mixer->inputVolume(1), 0.0f);  // not yet played
    out = graph.render(1024);
    for (size_t i = 0; i < 1024; ++i) {
        const bool on = int64_t(8192 + 1024 + i) >= frame;
        ASSERT_EQ(level(out[0][i]), on) << "8 kHz input, frame " << i;
        ASSERT_EQ(level(out[1][i]), on) << "44.1 kHz input, frame " << i;
        if (on) {
            EXPECT_NEAR(out[0][i], 0.25f, 2e-3f);
            EXPECT_EQ(out[1][i], 1.0f);
        }
    }
    EXPECT_EQ(graph.mixer->inputVolume(0), 1.0f);
    EXPECT_EQ(graph.mixer->inputVolume(1), 2.0f);
    EXPECT_EQ(graph.mixer->inputVolume(7), 1.0f);  // never set
}

TEST(AVAudioMixerInputVolumes, TimedStepsLandOnTheirFrames) {
    struct Step {
        int64_t frame;  // -1: none
        float volume;
    };
    struct Case {
        const char* name;
        std::vector<std::vector<Step>> batches;  // given one after the other before rendering
        bool replaceWithLast;
        std::vector<Step> expected;  // the gain from each frame on, starting at 1
    } cases[] = {
        {"steps in one batch", {{{100, 0.5f}, {700, 0.25f}, {1500, 0}}}, false, {{100, 0.5f}, {700, 0.25f}, {1500, 0}}},
        {"steps given out of order", {{{1200, 0.3f}, {400, 0.6f}}}, false, {{400, 0.6f}, {1200, 0.3f}}},
        {"two steps on one frame: the later given wins", {{{600, 0.1f}, {600, 0.7f}}}, false, {{600, 0.7f}}},
        {"the last batch replaces what waits from its frame on", {{{600, 0.5f}, {1200, 0.1f}}, {{900, 0.8f}}}, true,
         {{600, 0.5f}, {900, 0.8f}}},
        {"a last batch without a frame replaces all that waits", {{{600, 0.5f}, {1200, 0.1f}}, {{-1, 0.8f}}}, true, {{0, 0.8f}}},
        {"a batch that replaces nothing adds", {{{600, 0.5f}, {1200, 0.1f}}, {{900, 0.8f}}}, false,
         {{600, 0.5f}, {900, 0.8f}, {1200, 0.1f}}},
    };
    for (const auto& c : cases) {
        MixerGraph graph({{constant(1, 1), 44100}});
        for (size_t b = 0; b < c.batches.size(); ++b) {
            std::vector<Change> changes;
            for (const auto& step : c.batches[b])
                changes.push_back({0, step.volume, step.frame < 0 ? std::nullopt : std::optional<int64_t>(step.frame)});
            graph.mixer->setInputVolumes(changes, c.replaceWithLast && b + 1 == c.batches.size());
        }
        const auto out = graph.render(2048);
        float gain = 1;
        size_t next = 0;
        for (int64_t i = 0; i < 2048; ++i) {
            while (next < c.expected.size() && c.expected[next].frame <= i) gain = c.expected[next++].volume;
            ASSERT_EQ(out[0][size_t(i)], gain) << c.name << ", frame " << i;
        }
    }
}

// Steps waiting on a bus when a later batch brings larger storage (more buses and a larger heap,
// as an edit of a project with many fades does): every one of them still lands on its frame.
TEST(AVAudioMixerInputVolumes, StepsThatWaitSurviveABatchThatGrowsTheStorage) {
    MixerGraph graph({{constant(1, 1), 44100}});
    graph.mixer->setInputVolumes({{0, 0.5f, 600}, {0, 0.25f, 1400}});
    auto out = graph.render(512);  // the first batch is taken; both its steps wait
    std::vector<Change> many;
    for (int64_t f = 0; f < 3000; ++f) many.push_back({200, 1.0f, 4096 + f});
    graph.mixer->setInputVolumes(many);
    const auto rest = graph.render(1536);
    out[0].insert(out[0].end(), rest[0].begin(), rest[0].end());
    for (size_t i = 0; i < out[0].size(); ++i) ASSERT_EQ(out[0][i], i < 600 ? 1.0f : i < 1400 ? 0.5f : 0.25f) << "frame " << i;
}

TEST(AVAudioMixerInputVolumes, ManyThousandStepsAndLateOnesAllLand) {
    // 40,000 steps on 4 buses, sent in batches while the mixer renders (fade steps of many clips),
    // plus one step whose frame has passed: it applies at the start of the next cycle.
    std::vector<std::pair<std::shared_ptr<AVAudioNode>, double>> sources;
    for (int bus = 0; bus < 4; ++bus) sources.push_back({constant(float(1 << bus), 0), 44100});
    MixerGraph graph(sources);
    const auto gainAt = [](int bus, int64_t frame) { return float((frame + bus) % 5) / 4.0f; };
    std::vector<std::vector<float>> out(2);
    for (int64_t from = 0; from < 10240; from += 2048) {
        std::vector<Change> changes;
        for (int64_t f = from; f < from + 2048; ++f)
            for (int bus = 0; bus < 4; ++bus) changes.push_back({AVAudioNodeBus(bus), gainAt(bus, f), f});
        graph.mixer->setInputVolumes(changes);
        const auto part = graph.render(from == 0 ? 1024 : 2048);
        out[0].insert(out[0].end(), part[0].begin(), part[0].end());
        if (from == 0) {
            graph.mixer->setInputVolumes({{3, 0, 10}});  // frame 10 has been played
            // Steps still to come for bus 3 keep coming after it.
            const auto rest = graph.render(1024);
            out[0].insert(out[0].end(), rest[0].begin(), rest[0].end());
        }
    }
    for (int64_t f = 0; f < int64_t(out[0].size()); ++f) {
        float expected = 0;
        for (int bus = 0; bus < 4; ++bus) expected += float(1 << bus) * (bus == 3 && f == 1024 ? 0 : gainAt(bus, f));
        ASSERT_EQ(out[0][size_t(f)], expected) << "frame " << f;
    }
}

TEST(AVAudioMixerInputVolumes, APauseKeepsWhatWaitsAndAStopDropsIt) {
    MixerGraph graph({{constant(1, 1), 44100}});
    graph.render(1024);
    graph.mixer->setInputVolumes({{0, 0.5f, 1536}});
    graph.engine->pause();
    graph.engine->start();
    auto out = graph.render(1024);
    EXPECT_EQ(out[0][511], 1.0f);
    EXPECT_EQ(out[0][512], 0.5f);

    // A stop: the output's frames count again from 0 in real time, so what was timed goes.
    graph.mixer->setInputVolumes({{0, 0.25f, 2560}});
    graph.engine->stop();
    graph.engine->start();
    out = graph.render(2048);
    EXPECT_EQ(out[0].back(), 0.5f);
}

TEST(AVAudioMixerBuses, GrowPastAThousandAndARefusalIsNeverSilent) {
    auto engine = AVAudioEngine::make();
    auto mixer = std::make_shared<AVAudioMixerNode>();
    engine->attach(mixer);
    std::vector<std::shared_ptr<AVAudioNode>> sources;
    for (int i = 0; i < 1100; ++i) {
        sources.push_back(constant(0, 0));
        engine->attach(sources.back());
        engine->connect(sources.back(), mixer, stereo());
    }
    EXPECT_EQ(mixer->numberOfInputs(), 1100u);
    EXPECT_EQ(engine->inputConnectionPoint(mixer, 1099)->node(), sources.back());

    // A mixer that cannot take one more bus says so to the caller, and the log says why.
    mixer->auAudioUnit()->inputBusses().countChangeHandler = [](uint32_t, uint32_t) { return false; };
    auto refused = constant(0, 0);
    engine->attach(refused);
    LogSink::clear();
    EXPECT_THROW(engine->connect(refused, mixer, stereo()), NSErrorException);
    EXPECT_THROW(engine->connect(refused, {AVAudioConnectionPoint(mixer, 1100)}, 0, stereo()), NSErrorException);
    const auto entries = LogSink::entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_NE(entries.back().message.find("cannot take input bus 1100"), std::string::npos) << entries.back().message;
    EXPECT_TRUE(engine->outputConnectionPoints(refused, 0).empty());
    mixer->auAudioUnit()->inputBusses().countChangeHandler = nullptr;
}
