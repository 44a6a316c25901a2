// Sequencer tracks under a running engine on the null device: whatever the device's cycle size,
// they send the same events at the same frames as an offline render in 512-frame cycles.
#include "Sonora/Internals/Engine/AudioEngine.h"
#include "Sonora/Nodes/Mixing/Mixer.h"
#include "SonoraEX/Sequencing/SequencerTrack.h"
#include "SonoraEX/Sequencing/support/MIDIRecordingTarget.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/coreaudio/AudioDevice.h"
#include "platform/coreaudio/AudioDeviceStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

using namespace sonora;
using seqtest::Received;
using seqtest::Target;

namespace {

// 1.013 beats at 120 BPM and 44100 Hz: a loop of 22336 frames, a multiple of no cycle size, with
// notes on several channels, one at the loop end and a note-off past it.
NoteEventSequence loopSequence() {
    NoteEventSequence sequence;
    const auto note = [&sequence](uint8_t channel, uint8_t key, double beat, double duration) {
        sequence.addEvent(uint8_t(0x90 | channel), key, 100, beat);
        sequence.addEvent(uint8_t(0x80 | channel), key, 0, beat + duration);
    };
    for (int i = 0; i < 24; ++i) note(uint8_t(i % 4 == 3 ? 9 : i % 4), uint8_t(48 + i), i * 0.042, 0.03 + 0.01 * (i % 5));
    note(2, 72, 0.99, 0.1);                  // its note-off lies past the loop end
    sequence.addEvent(0xB1, 7, 100, 1.013);  // at the loop end: the start of every pass
    return sequence;
}

constexpr double kLength = 1.013;
constexpr int64_t kLoopFrames = 22336;
constexpr int64_t kFrames = 4 * kLoopFrames + 1000;  // four passes and some

// The events a track sends in the first kFrames frames of play, frames counted from its first cycle.
std::vector<Received> firstFrames(std::vector<Received> received, int64_t firstCycle) {
    std::vector<Received> out;
    for (Received r : received) {
        r.frame -= firstCycle;
        if (r.frame < kFrames) out.push_back(r);
    }
    return out;
}

std::vector<Received> offline() {
    auto target = std::make_shared<Target>();
    SequencerTrack track(target);
    track.setSequence(loopSequence());
    track.setLength(kLength);
    track.playFromBeginning();
    target->renderTo(kFrames, 512);
    return firstFrames(target->take(), 0);
}

}  // namespace

TEST(SequencerRealtime, EveryCycleSizeSendsWhatTheOfflineRenderSends) {
    const std::vector<Received> reference = offline();
    // The count of a loop: every pass plays every event at its frame from the pass's start (the
    // note-off past the end overlapping into the next pass, the controller at the end at the start
    // of each), for four passes and the start of a fifth.
    size_t expected = 0;
    for (const SequenceEvent& e : loopSequence().events) {
        const int64_t frame = int64_t(e.beat * 22050);
        for (int64_t pass = 0; pass * kLoopFrames < kFrames; ++pass)
            if (pass * kLoopFrames + (frame == kLoopFrames ? 0 : frame) < kFrames) ++expected;
    }
    ASSERT_EQ(reference.size(), expected);

    for (const uint32_t cycle : {256u, 441u, 1024u}) {
        SCOPED_TRACE(cycle);
        auto target = std::make_shared<Target>();
        auto mixer = std::make_shared<Mixer>(std::vector<std::shared_ptr<Node>>{target});
        AudioEngine engine;
        engine.avEngine()->outputNode()->deviceStream()->open(platform::kAudioDeviceNullOutput, 44100, 2, cycle);
        engine.setOutput(mixer);
        SequencerTrack track(target);
        track.setSequence(loopSequence());
        track.setLength(kLength);
        track.playFromBeginning();
        engine.start();
        ASSERT_TRUE(engine.avEngine()->isRunning());
        ASSERT_EQ(engine.avEngine()->outputNode()->deviceStream()->framesPerCycle(), cycle);
        // The device keeps its own pace on a busy machine: wait on what the unit rendered.
        const auto rendered = [&] {
            const platform::AudioTimeStamp time = target->unit->lastRenderTime();
            return (time.mFlags & platform::kAudioTimeStampSampleTimeValid) ? int64_t(time.mSampleTime) : int64_t(-1);
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (rendered() < kFrames + 2 * cycle && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        track.stop();
        const int64_t stoppedAt = rendered();
        while (rendered() < stoppedAt + 4 * cycle && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        engine.stop();
        ASSERT_TRUE(target->unit->firstCycle.has_value());
        const std::vector<Received> received = target->take();
        EXPECT_EQ(firstFrames(received, *target->unit->firstCycle), reference);

        // Stopping released every note still held, on every channel it sounded on.
        std::set<std::pair<int, int>> held;
        for (const Received& r : received) {
            const std::pair<int, int> key{r.status & 0x0F, r.data1};
            if ((r.status & 0xF0) == 0x90) held.insert(key);
            if ((r.status & 0xF0) == 0x80) held.erase(key);
        }
        EXPECT_TRUE(held.empty()) << held.size() << " notes left hanging";
    }
}
