// The engine's output replacement, main mixer, input mixer, start failures and tree texts.
#include "Sonora/Internals/Engine/AudioEngine.h"
#include "Sonora/Internals/Settings/Settings.h"
#include "Sonora/AudioPlayer/AudioPlayerFixtures.h"
#include "main/TestSupport.h"
#include "Sonora/Nodes/support/TestNodes.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/coreaudio/AudioDevice.h"
#include "platform/coreaudio/AudioDeviceStream.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/OSLog.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace platform;
using namespace testnodes;
using sonora::AudioEngine;
using sonora::Mixer;
using sonora::Node;
using sonora::Settings;

namespace {

// Exact log text for a start with no output; LogSink counts must find it once per attempt.
const std::string kNoOutput = "🛑 Error: Attempt to start engine with no output.";

// A mixer over two constant sources, 0.1 and 0.2, which gives setOutput a subtree of three nodes.
std::shared_ptr<Mixer> clipMixer() {
    return std::make_shared<Mixer>(std::vector<std::shared_ptr<Node>>{constant(0.1f), constant(0.2f)});
}

// True when the main mixer feeds the platform output and `node` feeds the main mixer.
bool isWired(AudioEngine& engine, const std::shared_ptr<Node>& node) {
    // Checks both hops on the platform engine: the output node's bus 0 must come from the main
    // mixer, and one of node's bus-0 output points must reach it.
    const auto& av = engine.avEngine();
    const auto main = engine.mainMixerNode();
    if (!main) return false;
    const auto toOutput = av->inputConnectionPoint(av->outputNode(), 0);
    if (!toOutput || toOutput->node() != main->avAudioNode()) return false;
    for (const auto& point : av->outputConnectionPoints(node->avAudioNode(), 0))
        if (point.node() == main->avAudioNode()) return true;
    return false;
}

// Captures the settings' audio format when built and restores it when destroyed, so a sample-rate
// change stays inside one test.
class SettingsRestorer {
public:
    ~SettingsRestorer() { Settings::setAudioFormat(saved_); }

private:
    // Initialized when the restorer is built, before the test changes anything.
    AVAudioFormat saved_ = Settings::audioFormat();
};

}  // namespace

TEST(AudioEngine, NewEngineIsStoppedWithoutOutputAndSetsUpOnOutput) {
    AudioEngine engine;
    EXPECT_EQ(engine.output(), nullptr);
    EXPECT_EQ(engine.mainMixerNode(), nullptr);
    EXPECT_FALSE(engine.avEngine()->isRunning());
    // A new engine renders at most 1024 frames per call by default.
    EXPECT_EQ(engine.maximumFrameCount, 1024u);
    EXPECT_EQ(engine.connectionTreeDescription(), "Sonora | mainMixerNode is nil");
    // stop on an engine that never started must do no harm.
    engine.stop();  // never started

    LogSink::clear();
    // Starting with no output logs the error once and leaves the engine stopped.
    engine.start();
    EXPECT_EQ(logCount(kNoOutput), 1u);
    EXPECT_FALSE(engine.avEngine()->isRunning());

    auto mix = clipMixer();
    mix->setName("Clips");
    // setOutput creates the main mixer, attaches the whole subtree to the platform engine and
    // wires it, but does not start the engine.
    engine.setOutput(mix);
    EXPECT_EQ(engine.output(), mix);
    EXPECT_FALSE(engine.avEngine()->isRunning());
    ASSERT_TRUE(engine.mainMixerNode());
    EXPECT_EQ(engine.mainMixerNode()->name(), "Sonora Engine Mixer");
    EXPECT_TRUE(isWired(engine, mix));
    for (const auto& input : mix->inputs()) EXPECT_EQ(input->avAudioNode()->engine(), engine.avEngine());
    // Each level of the tree text is indented one space further after the "Sonora |" prefix.
    EXPECT_EQ(engine.connectionTreeDescription(), "Sonora | ↳Mixer(\"Sonora Engine Mixer\")\n"
                                                  "Sonora |  ↳Mixer(\"Clips\")\n"
                                                  "Sonora |   ↳SourceNode\n"
                                                  "Sonora |   ↳SourceNode");
}

TEST(AudioEngine, SettingTheSameOutputAgainRewiresAndRestarts) {
    AudioEngine engine;
    auto mix = clipMixer();
    engine.setOutput(mix);
    engine.start();
    ASSERT_TRUE(engine.avEngine()->isRunning());
    LogSink::clear();
    // Setting the output that is already in place must not connect it twice: no already-connected
    // error, exactly one main-mixer input, and the engine still running.
    engine.setOutput(mix);
    EXPECT_TRUE(engine.avEngine()->isRunning());
    EXPECT_EQ(logCount("🛑 Error: Node is already connected to Mixer."), 0u);
    EXPECT_EQ(engine.mainMixerNode()->inputs(), std::vector<std::shared_ptr<Node>>{mix});
    EXPECT_TRUE(isWired(engine, mix));
    // reconnectOutput rewires the same output and also keeps the engine running.
    engine.reconnectOutput();
    EXPECT_TRUE(engine.avEngine()->isRunning());
    EXPECT_TRUE(isWired(engine, mix));
    engine.stop();
}

TEST(AudioEngine, NoOutputOnARunningEngineStopsIt) {
    AudioEngine engine;
    auto mix = clipMixer();
    engine.setOutput(mix);
    engine.start();
    LogSink::clear();
    // A null output stops a running engine, logs the no-output error and detaches the old output,
    // while the main mixer stays attached with no inputs.
    engine.setOutput(nullptr);
    EXPECT_FALSE(engine.avEngine()->isRunning());
    EXPECT_EQ(logCount(kNoOutput), 1u);
    EXPECT_EQ(mix->avAudioNode()->engine(), nullptr);
    ASSERT_TRUE(engine.mainMixerNode());
    EXPECT_TRUE(engine.mainMixerNode()->inputs().empty());
    EXPECT_EQ(engine.mainMixerNode()->avAudioNode()->engine(), engine.avEngine());
    EXPECT_EQ(engine.connectionTreeDescription(), "Sonora | ↳Mixer(\"Sonora Engine Mixer\")");
}

TEST(AudioEngine, TwoAssignmentsLeaveOnlyTheSecondConnected) {
    AudioEngine engine;
    auto first = clipMixer(), second = clipMixer();
    engine.setOutput(first);
    engine.setOutput(second);
    // The replaced output and each of its inputs are detached from the engine, not just unwired.
    EXPECT_EQ(first->avAudioNode()->engine(), nullptr);
    for (const auto& input : first->inputs()) EXPECT_EQ(input->avAudioNode()->engine(), nullptr);
    EXPECT_FALSE(engine.mainMixerNode()->hasInput(first));
    EXPECT_TRUE(isWired(engine, second));
    EXPECT_EQ(engine.output(), second);
}

TEST(AudioEngine, ARateChangeInTheSettingsMakesANewMainMixer) {
    SettingsRestorer restore;
    AudioEngine engine;
    engine.setOutput(clipMixer());
    const auto oldMain = engine.mainMixerNode();
    // The new rate takes effect only at the next setOutput, which logs it, builds a main mixer at
    // 48000 Hz and detaches the old one.
    Settings::setSampleRate(48000);
    LogSink::clear();
    auto mix = clipMixer();
    engine.setOutput(mix);
    EXPECT_EQ(logCount("Sample Rate has changed, creating new mainMixerNode at 48000.0"), 1u);
    EXPECT_EQ(oldMain->avAudioNode()->engine(), nullptr);
    ASSERT_NE(engine.mainMixerNode(), oldMain);
    EXPECT_EQ(engine.mainMixerNode()->avAudioNode()->outputFormat(0).sampleRate(), 48000.0);
    EXPECT_TRUE(isWired(engine, mix));

    // The rate unchanged: the main mixer stays.
    const auto main = engine.mainMixerNode();
    // setOutput with the rate unchanged keeps the same main mixer object.
    engine.setOutput(clipMixer());
    EXPECT_EQ(engine.mainMixerNode(), main);
}

TEST(AudioEngine, InputIsConnectedOnceAndNeedsTheMicrophoneKey) {
    AudioEngine engine;
    // input() connects the platform input node once; a second call returns the same node and adds
    // no second connection.
    const auto input = engine.input();
    ASSERT_TRUE(input);
    EXPECT_FALSE(input->isNotConnected);
    EXPECT_EQ(engine.input(), input);
    const auto& av = engine.avEngine();
    EXPECT_EQ(av->outputConnectionPoints(av->inputNode(), 0).size(), 1u);
    EXPECT_EQ(av->inputConnectionPoint(input->avAudioNode(), 0)->node(), av->inputNode());

    // Without the microphone key in the bundle's info dictionary, input() returns nullptr and
    // logs; the dictionary is restored before the checks so later tests see it whole.
    auto info = Bundle::main().infoDictionary();
    info.erase("NSMicrophoneUsageDescription");
    Bundle::main().setInfoDictionaryForTesting(info);
    AudioEngine without;
    LogSink::clear();
    EXPECT_EQ(without.input(), nullptr);
    Bundle::main().restoreInfoDictionary();
    EXPECT_EQ(logCount("To use the microphone, you must include the NSMicrophoneUsageDescription in your Info.plist"),
              1u);
    EXPECT_EQ(without.avEngine()->attachedNodes().size(), 1u);  // only the output node
}

TEST(AudioEngine, AFailingStartThrowsAndLeavesTheEngineStopped) {
    AudioEngine engine;
    engine.setOutput(clipMixer());
    // Opening the failing device makes start throw NSErrorException and leaves the engine stopped;
    // reopening the null output device lets the same engine start.
    engine.avEngine()->outputNode()->deviceStream()->open(kAudioDeviceFailing);
    EXPECT_THROW(engine.start(), NSErrorException);
    EXPECT_FALSE(engine.avEngine()->isRunning());
    engine.avEngine()->outputNode()->deviceStream()->open(kAudioDeviceNullOutput);
    engine.start();
    EXPECT_TRUE(engine.avEngine()->isRunning());
    // pause also leaves the engine not running.
    engine.pause();
    EXPECT_FALSE(engine.avEngine()->isRunning());
}

TEST(AudioEngine, StartTestAndRenderGiveTheGraphsSamples) {
    AudioEngine engine;
    // A ramp whose channel c at frame n is (c + 1) × 1e-5 × n, so every sample shows its frame and
    // channel.
    auto ramp = std::make_shared<SourceNode>([](uint32_t c, int64_t n) { return (c + 1) * 1e-5f * float(n); });
    engine.setOutput(std::make_shared<Mixer>(std::vector<std::shared_ptr<Node>>{ramp}));
    // startTest switches to manual rendering and returns an empty buffer sized for the given
    // seconds: 0.5 × 44100 = 22050 frames.
    const auto empty = engine.startTest(0.5);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->frameCapacity(), 22050u);
    EXPECT_EQ(empty->frameLength(), 0u);
    EXPECT_TRUE(engine.avEngine()->isInManualRenderingMode());

    // 0.1 s is 4410 frames. Frames 1023 and 1024 lie on either side of the 1024-frame
    // maximumFrameCount, so the ramp must carry on across that point.
    const auto rendered = engine.render(0.1);
    ASSERT_EQ(rendered->frameLength(), 4410u);
    for (AVAudioFrameCount i : {0u, 1023u, 1024u, 4409u}) {
        EXPECT_FLOAT_EQ(rendered->floatChannelData()[0][i], 1e-5f * float(i));
        EXPECT_FLOAT_EQ(rendered->floatChannelData()[1][i], 2e-5f * float(i));
    }
    // The manual-rendering clock advances by exactly the frames rendered.
    EXPECT_EQ(engine.avEngine()->manualRenderingSampleTime(), 4410);

    // Asking for more frames per call than manual rendering allows: logged, partial result.
    engine.maximumFrameCount = 2048;
    LogSink::clear();
    const auto refused = engine.render(0.1);
    // The refusal is logged once and the buffer comes back with no frames.
    EXPECT_EQ(refused->frameLength(), 0u);
    EXPECT_EQ(logCount("🛑 Could not render offline "), 1u);
}

TEST(AudioEngine, StartTestWithoutOutputLogsAndStillGivesTheBuffer) {
    AudioEngine engine;
    LogSink::clear();
    // 0.01 s at 44100 Hz gives a capacity of 441 frames even with no output.
    const auto buffer = engine.startTest(0.01);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->frameCapacity(), 441u);
    EXPECT_EQ(logCount(kNoOutput), 1u);
}

TEST(AudioEngine, APauseGoesOnWithTheNextFrameOfPlayersAtEveryRate) {
    // A player at another rate than the output reaches the mix through a resampler that holds some
    // of its frames: a pause keeps them, so the sound after it is the sound without it.
    testsupport::ScratchDir dir;
    // 44100 Hz matches the output and needs no resampler, so it serves as the control next to the
    // three resampled rates.
    for (double rate : {8000.0, 22050.0, 44100.0, 48000.0}) {
        const auto path = dir / ("tone" + std::to_string(int(rate)) + ".wav");
        // One second of 440 Hz at half amplitude in two channels, the second shifted by 7 frames
        // so the channels differ.
        playerfixtures::writeFile(path, 2, rate, AVAudioFrameCount(rate), [rate](unsigned c, int64_t i) {
            return 0.5f * float(std::sin(2 * M_PI * 440 * double(i + 7 * c) / rate));
        });
        // Plays the file into a fresh engine and returns the left channel of two 0.2 s renders,
        // with a pause and restart between them when asked.
        const auto play = [&](bool pause) {
            auto player = sonora::AudioPlayer::make(platform::URL(path));
            AudioEngine engine;
            engine.setOutput(std::make_shared<Mixer>(std::vector<std::shared_ptr<Node>>{player}));
            // startTest(0) enters manual rendering with an empty buffer.
            engine.startTest(0);
            player->play();
            auto heard = engine.render(0.2);
            std::vector<float> left(heard->floatChannelData()[0], heard->floatChannelData()[0] + heard->frameLength());
            if (pause) {
                engine.pause();
                engine.start();
            }
            heard = engine.render(0.2);
            left.insert(left.end(), heard->floatChannelData()[0], heard->floatChannelData()[0] + heard->frameLength());
            return left;
        };
        const auto through = play(false);
        const auto paused = play(true);
        ASSERT_EQ(paused.size(), through.size());
        // Compared exactly, with no tolerance: the pause must change no sample.
        for (size_t i = 0; i < through.size(); ++i) ASSERT_EQ(paused[i], through[i]) << rate << " Hz, frame " << i;
    }
}
