// The mixer node: volume and pan, adding and removing inputs, the primer of a running engine.
#include "Sonora/Nodes/Mixing/Mixer.h"
#include "Sonora/Nodes/support/TestNodes.h"
#include "platform/audiotoolbox/AVAudioUnitSampler.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/avfaudio/AVAudioMixerNode.h"
#include "platform/foundation/OSLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

using namespace platform;
using namespace testnodes;
using sonora::Mixer;
using sonora::Node;

namespace {

// Counts the attached nodes that are samplers; the tests treat any such node as a leftover dummy.
size_t dummiesAttached(AVAudioEngine& engine) {
    size_t count = 0;
    for (const auto& node : engine.attachedNodes())
        if (std::dynamic_pointer_cast<AVAudioUnitSampler>(node)) ++count;
    return count;
}

// An offline engine running a mixer connected to its output.
struct OfflineGraph {
    std::shared_ptr<AVAudioEngine> engine = AVAudioEngine::make();
    std::shared_ptr<Mixer> mixer;
    explicit OfflineGraph(std::shared_ptr<Mixer> m) : mixer(std::move(m)) {
        // The mixer's node is attached and wired to the output before makeAVConnections connects
        // its inputs, and offline manual rendering in 512-frame cycles is set up before start, so
        // tests pull output with renderOffline instead of from a device.
        engine->attach(mixer->avAudioNode());
        engine->connect(mixer->avAudioNode(), engine->outputNode(), stereo());
        mixer->makeAVConnections();
        engine->enableManualRenderingMode(AVAudioEngineManualRenderingMode::offline, stereo(), 512);
        engine->start();
    }
};

}  // namespace

TEST(Mixer, VolumeAndPanAreStoredAndReachThePlatformMixer) {
    Mixer half(0.5f);
    EXPECT_EQ(half.volume(), 0.5f);
    EXPECT_EQ(half.mixerAU()->outputVolume(), 0.5f);
    // A mixer built with a nonzero volume reports itself as started; one built with volume 0 does
    // not.
    EXPECT_TRUE(half.isStarted());
    EXPECT_FALSE(Mixer(0.0f).isStarted());

    struct Case {
        float written, volume, pan;
    };
    // Not-a-number or infinite gains would fill the mix with them: they count as 0.
    for (const Case& c : {Case{-2, 0, -1}, Case{3, 3, 1}, Case{NAN, 0, 0}, Case{INFINITY, 0, 0}, Case{-3, 0, -1}}) {
        Mixer mixer;
        mixer.setVolume(c.written);
        mixer.setPan(c.written);
        EXPECT_EQ(mixer.volume(), c.volume) << c.written;
        // Each value is checked on the wrapper and on the platform mixer alike, so the stored
        // value and the applied value agree.
        EXPECT_EQ(mixer.mixerAU()->outputVolume(), c.volume) << c.written;
        EXPECT_EQ(mixer.pan(), c.pan) << c.written;
        EXPECT_EQ(mixer.mixerAU()->pan(), c.pan) << c.written;
    }
}

TEST(Mixer, DefaultNameIsTheObjectAddress) {
    auto mixer = std::make_shared<Mixer>();
    // The default name is the address as "0x" plus 16 lowercase hex digits, so two mixers alive at
    // the same time get different names.
    EXPECT_TRUE(std::regex_match(mixer->name(), std::regex("0x[0-9a-f]{16}"))) << mixer->name();
    EXPECT_NE(mixer->name(), Mixer().name());
    EXPECT_EQ(Mixer(1.0f, "Named").name(), "Named");
    EXPECT_EQ(mixer->avAudioNode(), mixer->mixerAU());
}

TEST(Mixer, InputsAreAddedOnceAndRemovedEverywhere) {
    auto engine = AVAudioEngine::make();
    auto a = constant(0.1f), b = constant(0.2f);
    auto mixer = std::make_shared<Mixer>();
    engine->attach(mixer->avAudioNode());
    // The log is cleared so the count of the duplicate message below covers only these two calls.
    LogSink::clear();
    mixer->addInput(a);
    // The same node added again is refused with one logged error, leaving a single input and a
    // single connection from its output.
    mixer->addInput(a);
    EXPECT_EQ(mixer->inputs().size(), 1u);
    EXPECT_EQ(engine->outputConnectionPoints(a->avAudioNode(), 0).size(), 1u);
    EXPECT_EQ(logCount("🛑 Error: Node is already connected to Mixer."), 1u);
    EXPECT_TRUE(mixer->hasInput(a));
    EXPECT_FALSE(mixer->hasInput(b));

    // The constructor, unlike addInput, keeps duplicates: b, a, b gives three inputs, and
    // removeInput(b) takes out both copies.
    auto twice = std::make_shared<Mixer>(std::vector<std::shared_ptr<Node>>{b, a, b});
    EXPECT_EQ(twice->inputs().size(), 3u);
    twice->removeInput(b);
    EXPECT_EQ(twice->inputs(), std::vector<std::shared_ptr<Node>>{a});

    // Removal breaks the connection but leaves the node attached to the engine.
    mixer->removeInput(a);
    EXPECT_TRUE(mixer->inputs().empty());
    EXPECT_TRUE(engine->outputConnectionPoints(a->avAudioNode(), 0).empty());
    EXPECT_EQ(a->avAudioNode()->engine(), engine);  // disconnected, not detached

    mixer->removeAllInputs();  // empty: nothing
    mixer->addInput(a);
    mixer->addInput(b);
    // After both inputs are removed, neither of the mixer's first two input buses has a connection
    // point.
    mixer->removeAllInputs();
    EXPECT_TRUE(mixer->inputs().empty());
    EXPECT_FALSE(engine->inputConnectionPoint(mixer->avAudioNode(), 0));
    EXPECT_FALSE(engine->inputConnectionPoint(mixer->avAudioNode(), 1));
}

TEST(Mixer, AnInputAddedToARunningGraphIsHeardAtOnceWithoutALeftoverDummy) {
    OfflineGraph graph(std::make_shared<Mixer>());
    // One render first, so the engine is already running when the input is added.
    renderFrames(*graph.engine, 512);
    LogSink::clear();
    // Adding to the running mixer logs one dummy, yet no sampler stays attached, and the constant
    // 0.25 appears from the first frame of the next render in both channels.
    graph.mixer->addInput(constant(0.25f));
    EXPECT_EQ(logCount("⚠️🎚 Added dummy to mixer ("), 1u);
    EXPECT_EQ(dummiesAttached(*graph.engine), 0u);
    const auto out = renderFrames(*graph.engine, 512);
    EXPECT_EQ(out[0][0], 0.25f);
    EXPECT_EQ(out[1][511], 0.25f);
}

TEST(Mixer, ThePrimerActsOnlyOnARunningMixerWithoutInputs) {
    auto stopped = AVAudioEngine::make();
    auto node = std::make_shared<AVAudioMixerNode>();
    stopped->attach(node);
    // A mixer in an engine that is not running gets no dummy: initializeMixer returns null.
    EXPECT_EQ(sonora::initializeMixer(stopped, node), nullptr);

    OfflineGraph fed(std::make_shared<Mixer>(std::vector<std::shared_ptr<Node>>{constant(0.1f)}));
    // A running mixer that already has an input gets none either, nor does a node that is not a
    // mixer; in neither case is a sampler attached.
    EXPECT_EQ(sonora::initializeMixer(fed.engine, fed.mixer->avAudioNode()), nullptr);
    auto notAMixer = constant(0.1f)->avAudioNode();
    fed.engine->attach(notAMixer);
    EXPECT_EQ(sonora::initializeMixer(fed.engine, notAMixer), nullptr);
    EXPECT_EQ(dummiesAttached(*fed.engine), 0u);

    OfflineGraph empty(std::make_shared<Mixer>());
    // Only a running mixer with no inputs gets a dummy, and the dummy returned is attached to that
    // mixer's engine.
    const auto dummy = sonora::initializeMixer(empty.engine, empty.mixer->avAudioNode());
    ASSERT_NE(dummy, nullptr);
    EXPECT_EQ(dummy->engine(), empty.engine);
}

TEST(Mixer, InputBusArrayGrowsWithinThePlatformLimit) {
    Mixer mixer;
    // Starts from the unit's current bus count rather than assuming one.
    const int count = int(mixer.mixerAU()->auAudioUnit()->inputBusses().count());
    EXPECT_EQ(mixer.resizeInputBussesArray(count + 3), count + 3);
    EXPECT_EQ(int(mixer.mixerAU()->auAudioUnit()->inputBusses().count()), count + 3);
    // Shrinking works too: asking for 1 bus leaves 1.
    EXPECT_EQ(mixer.resizeInputBussesArray(1), 1);
    // Far past the 1,024 buses a mixer once had; past the platform's limit the count stays.
    EXPECT_EQ(mixer.resizeInputBussesArray(5000), 5000);
    const int limit = int(platform::AVAudioMixerNode::maximumInputBusCount);
    // The call returns the bus count now in effect, so a resize one past maximumInputBusCount is
    // refused and returns the previous 5000.
    EXPECT_EQ(mixer.resizeInputBussesArray(limit + 1), 5000);
}

TEST(Mixer, TwelveHundredInputsAllSound) {
    // Each input a tone of its own, on a bin of a 4,096-frame transform: a missing one leaves its bin
    // empty.
    constexpr int kInputs = 1200;
    constexpr int kFrames = 4096;
    // Each tone peaks at 1/1200, so the sum of all 1200 tones stays within ±1.
    constexpr float kLevel = 1.0f / kInputs;
    std::vector<std::shared_ptr<Node>> inputs;
    // Input k is a sine of exactly k cycles per 4096 frames, computed from the absolute frame
    // index n passed to the source.
    for (int k = 1; k <= kInputs; ++k)
        inputs.push_back(std::make_shared<SourceNode>(
            [k](uint32_t, int64_t n) { return kLevel * float(std::sin(2 * M_PI * double(k) * double(n) / kFrames)); }));
    OfflineGraph graph(std::make_shared<Mixer>(inputs));
    // The mixer must have one bus per input.
    ASSERT_EQ(graph.mixer->mixerAU()->numberOfInputs(), AVAudioNodeBus(kInputs));
    auto chunk = AVAudioPCMBuffer::make(stereo(), 512);
    std::vector<float> mix;
    for (int done = 0; done < kFrames; done += 512) {
        ASSERT_EQ(graph.engine->renderOffline(512, *chunk), AVAudioEngineManualRenderingStatus::success);
        // The right channel is collected over eight 512-frame renders, 4096 frames in all.
        mix.insert(mix.end(), chunk->floatChannelData()[1], chunk->floatChannelData()[1] + 512);
    }
    for (int k = 1; k <= kInputs; ++k) {
        double re = 0, im = 0;
        for (int n = 0; n < kFrames; ++n) {
            // Correlating with a cosine and a sine at bin k gives that tone's magnitude: amplitude
            // A over N frames yields A·N/2, here (1/1200)·4096/2 ≈ 1.707, while a missing input
            // gives about 0; the tolerance is 1%.
            re += mix[size_t(n)] * std::cos(2 * M_PI * k * n / kFrames);
            im += mix[size_t(n)] * std::sin(2 * M_PI * k * n / kFrames);
        }
        ASSERT_NEAR(std::hypot(re, im), kLevel * kFrames / 2, 0.01 * kLevel * kFrames / 2) << "input " << k;
    }
}

TEST(Mixer, AnInputTheMixerCannotTakeIsAnErrorTheCallerSees) {
    OfflineGraph graph(std::make_shared<Mixer>(std::vector<std::shared_ptr<Node>>{constant(0.1f)}));
    // A bus-count handler that refuses every change leaves the mixer unable to add a bus, and
    // addInput must throw; the handler is removed afterwards.
    graph.mixer->mixerAU()->auAudioUnit()->inputBusses().countChangeHandler = [](uint32_t, uint32_t) { return false; };
    EXPECT_THROW(graph.mixer->addInput(constant(0.2f)), NSErrorException);
    graph.mixer->mixerAU()->auAudioUnit()->inputBusses().countChangeHandler = nullptr;
}

TEST(Mixer, InputVolumesReachTheBusOfEachInput) {
    // The second input was removed and added again: listed third now, it feeds bus 1 again, and the
    // third one listed second feeds bus 2. An input that is not there changes nothing.
    auto a = constant(0.5f), b = constant(0.25f), c = constant(0.125f);
    OfflineGraph graph(std::make_shared<Mixer>(std::vector<std::shared_ptr<Node>>{a, b, c}));
    graph.mixer->removeInput(b);
    graph.mixer->addInput(b);
    // Each entry names a position in the inputs list and a volume; position 5 holds no input and
    // is ignored.
    graph.mixer->setInputVolumes({{0, 0, std::nullopt}, {2, 2, std::nullopt}, {5, 3, std::nullopt}});
    EXPECT_EQ(graph.mixer->inputVolume(2), 2.0f);
    EXPECT_EQ(graph.mixer->inputVolume(0), 0.0f);
    EXPECT_EQ(graph.mixer->inputVolume(1), 1.0f);
    auto chunk = AVAudioPCMBuffer::make(stereo(), 512);
    graph.engine->renderOffline(512, *chunk);
    // a at volume 0 drops out, b (third in the list) at volume 2 gives 0.5, and c keeps volume 1
    // for 0.125: 0.625 in all.
    EXPECT_EQ(chunk->floatChannelData()[0][0], 0.25f * 2 + 0.125f);
    // The volume reads back the same after a render.
    EXPECT_EQ(graph.mixer->inputVolume(2), 2.0f);
}
