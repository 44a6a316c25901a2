// Sequencer tracks and the sequencer playing into a music unit that records the MIDI it gets, at
// the sample times the render hands it over.
#include "Sonora/MIDI/MIDIFile/MIDIFile.h"
#include "Sonora/Nodes/Playback/AppleSampler/AppleSampler.h"
#include "SonoraEX/Sequencing/Sequencer.h"
#include "SonoraEX/Sequencing/support/MIDIRecordingTarget.h"
#include "main/TestSupport.h"
#include "platform/audiotoolbox/AVAudioUnitSampler.h"
#include "platform/foundation/OSLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace sonora;
using namespace platform;
using seqtest::Received;
using seqtest::Target;

namespace {

// A format-1 Standard MIDI File of 96 ticks a beat: a conductor track, then the given track bodies
// (end of track appended to each).
std::vector<uint8_t> smf(const std::vector<std::vector<uint8_t>>& tracks) {
    std::vector<uint8_t> bytes = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, uint8_t(tracks.size() + 1), 0, 96};
    std::vector<std::vector<uint8_t>> chunks = {{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}};
    chunks.insert(chunks.end(), tracks.begin(), tracks.end());
    for (auto body : chunks) {
        body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
        bytes.insert(bytes.end(), {'M', 'T', 'r', 'k', 0, 0, uint8_t(body.size() >> 8), uint8_t(body.size())});
        bytes.insert(bytes.end(), body.begin(), body.end());
    }
    return bytes;
}

}  // namespace

TEST(SequencerTrack, PlaysNotesAtTheirSampleTimes) {
    auto target = std::make_shared<Target>();
    SequencerTrack track(target);
    NoteEventSequence sequence;
    sequence.addNote(60, 100, 0.5, 0.25);  // 120 BPM, 44100 Hz: frames 11025 to 16537
    track.setSequence(sequence);
    track.setLoopEnabled(false);
    track.playFromBeginning();
    target->renderTo(44100 * 3);
    EXPECT_EQ(target->take(), (std::vector<Received>{{11025, 0x90, 60, 100}, {16537, 0x80, 60, 100}}));
    EXPECT_FALSE(track.isPlaying()) << "a pass without looping ends";

    // Two beats of count-in: the first event at beat 0 sounds one second after the first cycle.
    sequence.addNote(62, 90, 0, 1);
    track.setSequence(sequence);
    const int64_t start = target->time;
    track.play(2);
    target->renderTo(start + 44100 + 512);
    EXPECT_EQ(target->take(), (std::vector<Received>{{start + 44100, 0x90, 62, 90}}));
}

TEST(SequencerTrack, TransportKeepsOrResetsThePlayHead) {
    auto target = std::make_shared<Target>();
    SequencerTrack track(target);
    track.setLength(8);  // publishes: 4 s at 120 BPM
    track.play();
    target->renderTo(512 * 40);
    const double playing = track.currentBeat();
    EXPECT_GT(playing, 0.9);
    track.rewind();
    target->renderTo(target->time + 512);
    EXPECT_TRUE(track.isPlaying());
    EXPECT_LT(track.currentBeat(), 0.03) << "rewind jumps to the start without stopping";
    track.stop();
    target->renderTo(target->time + 512);
    const double stopped = track.currentBeat();
    target->renderTo(target->time + 512 * 4);
    EXPECT_EQ(track.currentBeat(), stopped);
    track.play();
    target->renderTo(target->time + 512);
    EXPECT_GT(track.currentBeat(), stopped) << "play resumes where stop left the play head";
}

TEST(SequencerTrack, NewTargetGetsTheMIDIAndTeardownSilencesHeldNotes) {
    auto first = std::make_shared<Target>();
    auto second = std::make_shared<Target>();
    {
        SequencerTrack track(first);
        NoteEventSequence sequence;
        sequence.addNote(60, 100, 0, 8);
        track.setSequence(sequence);  // the observer goes onto the first unit
        track.setTargetNode(second);
        track.updateSequence();
        track.playFromBeginning();
        first->renderTo(512);
        EXPECT_TRUE(first->take().empty()) << "the MIDI goes to the new target";
        second->renderTo(512);
        EXPECT_EQ(second->take(), (std::vector<Received>{{0, 0x90, 60, 100}}));
    }
    second->renderTo(1024);
    EXPECT_EQ(second->take(), (std::vector<Received>{{513, 0x80, 60, 0}})) << "the held note released at teardown";
    first->renderTo(4096);
    EXPECT_TRUE(first->take().empty()) << "the observer went with the track";
}

TEST(SequencerTrack, GoesAwayWhileItsTargetRenders) {
    auto target = std::make_shared<Target>();
    std::atomic<bool> done{false};
    std::thread render([&] {
        while (!done.load()) target->renderTo(target->time + 512);
    });
    for (int i = 0; i < 50; ++i) {
        SequencerTrack track(target);
        NoteEventSequence sequence;
        for (int n = 0; n < 32; ++n) sequence.addNote(uint8_t(n), 100, n * 0.001, 1);
        track.setSequence(sequence);
        track.setTempo(240);
        track.playFromBeginning();
        for (int k = 0; k < 5; ++k) track.setLength(1 + k);
        std::this_thread::yield();
    }
    done = true;
    render.join();
    target->take();
}

TEST(Sequencer, FansOutSettingsAndLoadsFileTracks) {
    EXPECT_EQ(Sequencer().tempo(), 0);
    Sequencer none;
    none.setTempo(90);
    EXPECT_EQ(none.length(), 0);

    auto a = std::make_shared<Target>();
    auto b = std::make_shared<Target>();
    Sequencer sequencer(std::vector<std::shared_ptr<Node>>{a, b});
    sequencer.tracks[0]->setLength(8);
    EXPECT_EQ(sequencer.length(), 4);
    sequencer.setLength(16);
    EXPECT_EQ(sequencer.tracks[0]->length(), 16);
    EXPECT_EQ(sequencer.tracks[1]->length(), 16);
    EXPECT_EQ(sequencer.track(std::make_shared<Target>()), nullptr);
    EXPECT_EQ(sequencer.track(b), sequencer.tracks[1]);

    sequencer.add(60, 100, 5, 0, 1, 1);  // the channel is not used
    sequencer.add(60, 100, 0, 0, 1, 2);  // out of range: logged, ignored
    EXPECT_EQ(sequencer.tracks[1]->sequence().orderedEvents()[0].status, 0x90);
    EXPECT_EQ(sequencer.tracks[1]->sequence().orderedEvents()[1].status, 0x80);

    // Three file tracks into two: the third is dropped. The first ends at tick 0 (length 0).
    const auto bytes = smf({{0x00, 0x90, 60, 100, 0x00, 0x80, 60, 0},
                            {0x00, 0xC0, 5, 0x00, 0x91, 64, 90, 0x81, 0x40, 0xFF, 0x01, 0x01, 'x', 0x00, 0x81, 64, 0},
                            {0x00, 0x92, 67, 80}});
    const MIDIFile file(bytes, "three.mid");
    sequencer.load(file);
    EXPECT_EQ(sequencer.tracks[0]->sequence().events.size(), 2u);
    EXPECT_EQ(sequencer.tracks[1]->sequence().events,
              (std::vector<SequenceEvent>{{0x91, 64, 90, 0}, {0x81, 64, 0, 2}})) << "the program change is skipped";
    EXPECT_EQ(sequencer.length(), 0);
    EXPECT_EQ(sequencer.tracks[1]->length(), 0) << "every track takes the shortest length";

    // A zero-length loop: nothing plays, nothing breaks.
    sequencer.playFromBeginning();
    a->renderTo(512 * 8);
    EXPECT_TRUE(a->take().empty());
    EXPECT_FALSE(sequencer.tracks[0]->isPlaying());
}

namespace {
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // freed memory waits in the quarantine and counts in the peak
#else
constexpr bool kSanitized = false;
#endif
}  // namespace

// A sequence built note by note on a track whose target does not render: each edit publishes a new
// snapshot, and the one before, never taken by a render, is replaced rather than kept, so the
// memory is bounded by the sequence (every snapshot kept would take about 600 MiB here).
TEST(Sequencer, BuildingASequenceNoteByNoteHoldsOneSnapshot) {
    constexpr int kNotes = 3000;
    auto target = std::make_shared<Target>();
    Sequencer sequencer(std::vector<std::shared_ptr<Node>>{target});
    // The peak from here on is what the building costs ("5" sets the peak back to what is resident).
    if (!(std::ofstream("/proc/self/clear_refs") << "5")) GTEST_SKIP() << "the peak of resident memory cannot be reset";
    const long residentBefore = testsupport::statusKilobytes("VmRSS:");
    for (int i = 0; i < kNotes; ++i) sequencer.add(uint8_t(36 + i % 48), 100, 0, i * 0.25, 0.25, 0);
    EXPECT_EQ(sequencer.tracks[0]->sequence().notes.size(), size_t(kNotes));
    if (!kSanitized) EXPECT_LE(testsupport::statusKilobytes("VmHWM:") - residentBefore, 32L << 10);

    // The render then plays the last snapshot: the first note goes out.
    sequencer.setLength(kNotes * 0.25);
    sequencer.playFromBeginning();
    target->renderTo(512);
    EXPECT_FALSE(target->take().empty());
}

// Tempi are held to 10–280 BPM and NaN is refused: a tempo of 0 no longer folds every event of a
// loop onto its first frame, and one of 1e9 no longer ends playback.
TEST(SequencerTrack, TempoIsHeldToItsRange) {
    auto target = std::make_shared<Target>();
    SequencerTrack track(target);
    track.setTempo(0);
    EXPECT_EQ(track.tempo(), 10);
    track.setTempo(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(track.tempo(), 10);
    NoteEventSequence sequence;
    for (int i = 1; i <= 3; ++i) sequence.addEvent(0x90, uint8_t(60 + i), 100, i * 0.01 + 1e-6);
    track.setSequence(sequence);  // publishes at 10 BPM: 0.01 beats is 2646 frames
    track.playFromBeginning();
    target->renderTo(8192);
    EXPECT_EQ(target->take(), (std::vector<Received>{{2646, 0x90, 61, 100}, {5292, 0x90, 62, 100}, {7938, 0x90, 63, 100}}));

    track.setTempo(1e9);
    EXPECT_EQ(track.tempo(), 280);
    target->renderTo(target->time + 512 * 4);
    EXPECT_TRUE(track.isPlaying());
}

// A loop of one frame with 1000 events: every stretch of 512 frames the unit gets what the track
// may send and drops nothing itself; the track counts the rest and logs them once per play.
TEST(SequencerTrack, DroppedMessagesAreCountedAndLoggedOncePerPlay) {
    auto target = std::make_shared<Target>();
    SequencerTrack track(target);
    NoteEventSequence sequence;
    for (int i = 0; i < 1000; ++i) sequence.addEvent(uint8_t(0xB0 | (i % 16)), 7, uint8_t(i % 128), i * 1e-9);
    track.setSequence(sequence);
    track.setLength(1.5 / 22050);  // one frame at 120 BPM and 44100 Hz
    const auto drops = [] {
        size_t lines = 0;
        for (const auto& entry : platform::LogSink::entries())
            if (entry.message.find("MIDI messages: a track sends at most 1024 in 512 frames") != std::string::npos) ++lines;
        return lines;
    };
    platform::LogSink::clear();
    track.playFromBeginning();
    target->renderTo(512 * 2);
    EXPECT_EQ(target->take().size(), 2048u);
    EXPECT_EQ(target->unit->droppedEventCount(), 0u);
    EXPECT_EQ(track.droppedMessages(), 2 * (512 * 1000 - 1024u));
    EXPECT_EQ(drops(), 0u) << "nothing is logged on the render thread";
    track.stop();
    target->renderTo(target->time + 512);
    EXPECT_EQ(drops(), 1u);
    track.playFromBeginning();
    EXPECT_EQ(track.droppedMessages(), 0u) << "a new play counts anew";
    EXPECT_EQ(drops(), 1u) << "the last play was reported once";
    target->renderTo(target->time + 512);
    track.stop();
    EXPECT_EQ(drops(), 2u);
}

namespace {

// A frame in beats at 120 BPM and 44100 Hz; half a frame in, a beat converts to that frame.
double beatOfFrame(int64_t frame) { return (double(frame) + 0.5) / 22050; }

// One play of `sequence` into a recording unit from the beginning, rendered offline in cycles of
// `cycle` frames for `frames` frames, then stopped for one more cycle.
struct Heard {
    std::vector<Received> played;    // before the stop
    std::vector<Received> atStop;    // the stop's note-offs
    uint64_t dropped = 0, refused = 0;
};

Heard playInCycles(const NoteEventSequence& sequence, double length, bool loop, int64_t frames, uint32_t cycle) {
    auto target = std::make_shared<Target>();
    SequencerTrack track(target);
    track.setLoopEnabled(loop);
    track.setLength(length);
    track.setSequence(sequence);
    track.playFromBeginning();
    target->renderTo(frames, cycle);
    Heard heard;
    heard.played = target->take();
    heard.dropped = track.droppedMessages();
    track.stop();
    target->renderTo(frames + cycle, cycle);
    heard.atStop = target->take();
    heard.refused = target->unit->droppedEventCount();
    return heard;
}

// The notes (channel and note) struck and not released by the messages.
std::set<std::pair<int, int>> sounding(const std::vector<Received>& messages, std::set<std::pair<int, int>> notes = {}) {
    for (const Received& m : messages) {
        if ((m.status & 0xF0) == 0x90) notes.insert({m.status & 0x0F, m.data1});
        if ((m.status & 0xF0) == 0x80) notes.erase({m.status & 0x0F, m.data1});
    }
    return notes;
}

// How many messages of `sequence` fall into the first `frames` frames of a play.
uint64_t dueIn(const NoteEventSequence& sequence, double length, bool loop, int64_t frames) {
    const int64_t L = sequencerFrame(length, 120, 44100);
    uint64_t due = 0;
    for (const SequenceEvent& event : sequence.orderedEvents()) {
        const int64_t frame = sequencerFrame(event.beat, 120, 44100);
        if (frame < frames) due += loop ? uint64_t((frames - 1 - frame) / L + 1) : 1;
    }
    return due;
}

}  // namespace

// What a track sends does not depend on the cycle size: the same messages at the same frames in
// cycles of 64, 512 and 4,096 frames, the bound counted per 512 frames of the play. No note the
// track struck is left sounding: its note-off goes out even where its stretch is full, and a stop
// releases every held note, up to 16 × 128, through the unit's queue.
TEST(SequencerTrack, SendsTheSameAtEveryCycleSizeAndLeavesNoNoteSounding) {
    struct Case {
        const char* name;
        NoteEventSequence sequence;
        double length;
        bool loop;
        int64_t frames;
        bool drops;
        size_t heldAtStop;
    };
    std::vector<Case> cases;
    const auto add = [&cases](const char* name, double length, bool loop, int64_t frames, bool drops, size_t held,
                              const auto& fill) {
        Case c{name, {}, length, loop, frames, drops, held};
        fill(c.sequence);
        cases.push_back(std::move(c));
    };
    // A pass of 44 frames that holds more than a stretch takes: the note-off follows its note-on.
    add("a note-on, 1,023 controllers and its note-off within 44 frames", beatOfFrame(44), true, 4096 * 2, true, 0,
        [](NoteEventSequence& s) {
            s.addEvent(0x90, 60, 100, beatOfFrame(0));
            for (int i = 0; i < 1023; ++i) s.addEvent(uint8_t(0xB0 | i % 16), 7, uint8_t(i % 128), beatOfFrame(1 + i % 42));
            s.addEvent(0x80, 60, 0, beatOfFrame(43));
        });
    // Four bursts a second of 1,600 messages within 267 frames, each note released a frame after it
    // is struck.
    add("a flood", 2, true, 4096 * 54, true, 0, [](NoteEventSequence& s) {
        for (int burst = 0; burst < 4; ++burst)
            for (int i = 0; i < 400; ++i) {
                const int64_t at = burst * 11025 + i * 2 / 3;
                const uint8_t channel = uint8_t(i % 16), note = uint8_t(30 + i / 16);
                s.addEvent(uint8_t(0x90 | channel), note, 100, beatOfFrame(at));
                s.addEvent(uint8_t(0xB0 | channel), 7, 100, beatOfFrame(at));
                s.addEvent(uint8_t(0xB0 | channel), 10, 64, beatOfFrame(at));
                s.addEvent(uint8_t(0x80 | channel), note, 0, beatOfFrame(at + 1));
            }
    });
    // 1,200 note-ons within 1,000 frames at 2 s, their note-offs alike at 5 s.
    add("1,200 note-ons, then 1,200 note-offs", 12, false, 4096 * 60, false, 0, [](NoteEventSequence& s) {
        for (int i = 0; i < 1200; ++i) {
            const uint8_t channel = uint8_t(i % 16), note = uint8_t(20 + i / 16);
            s.addEvent(uint8_t(0x90 | channel), note, 100, beatOfFrame(88200 + i * 5 / 6));
            s.addEvent(uint8_t(0x80 | channel), note, 0, beatOfFrame(220500 + i * 5 / 6));
        }
    });
    for (const size_t held : {1100, 2048})
        add(held == 1100 ? "a stop with 1,100 held notes" : "a stop with 2,048 held notes", 100, false, 4096 * 2, false,
            held, [held](NoteEventSequence& s) {
                for (size_t i = 0; i < held; ++i) s.addEvent(uint8_t(0x90 | i / 128), uint8_t(i % 128), 100, beatOfFrame(int64_t(i / 2)));
            });
    add("a loop of 1 frame", beatOfFrame(1), true, 4096 * 22, false, 0,
        [](NoteEventSequence& s) { s.addEvent(0xB0, 1, 2, 0); });
    add("a loop of 2 frames", beatOfFrame(2), true, 4096 * 22, false, 0, [](NoteEventSequence& s) {
        s.addEvent(0x90, 60, 100, beatOfFrame(0));
        s.addEvent(0x80, 60, 0, beatOfFrame(1));
    });
    add("a loop of 7 frames", beatOfFrame(7), true, 4096 * 22, false, 0, [](NoteEventSequence& s) {
        for (int i = 0; i < 5; ++i) s.addEvent(0xB0, uint8_t(i), 2, beatOfFrame(i));
    });
    add("a loop of 1 frame with 3 messages", beatOfFrame(1), true, 4096 * 22, true, 0, [](NoteEventSequence& s) {
        for (uint8_t i = 0; i < 3; ++i) s.addEvent(0xB0, i, 2, 0);
    });

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Heard reference = playInCycles(c.sequence, c.length, c.loop, c.frames, 512);
        EXPECT_EQ(reference.played.size() + reference.dropped, dueIn(c.sequence, c.length, c.loop, c.frames))
            << "every message due is sent or counted";
        EXPECT_EQ(reference.dropped > 0, c.drops) << reference.dropped << " dropped";
        for (const uint32_t cycle : {64u, 512u, 4096u}) {
            SCOPED_TRACE("cycles of " + std::to_string(cycle));
            const Heard heard = cycle == 512 ? reference : playInCycles(c.sequence, c.length, c.loop, c.frames, cycle);
            EXPECT_TRUE(heard.played == reference.played) << heard.played.size() << " messages, " << reference.played.size()
                                                          << " in cycles of 512";
            EXPECT_EQ(heard.dropped, reference.dropped);
            EXPECT_EQ(heard.refused, 0u) << "the unit's queue takes all the track sends";
            EXPECT_EQ(sounding(heard.played).size(), c.heldAtStop);
            EXPECT_EQ(heard.atStop.size(), c.heldAtStop);
            EXPECT_TRUE(sounding(heard.atStop, sounding(heard.played)).empty()) << "the stop released every note";
        }
    }
}

// The 1,200 notes struck and released within a few hundred frames each, into the sampler with a
// SoundFont: the same audio in cycles of 64, 512 and 4,096 frames.
TEST(SequencerTrack, ASamplerSoundsTheSameAtEveryCycleSize) {
    const std::string soundFont = "/usr/share/sounds/sf2/TimGM6mb";
    if (!std::filesystem::exists(soundFont + ".sf2")) GTEST_SKIP() << "no SoundFont";
    NoteEventSequence sequence;
    for (int i = 0; i < 1200; ++i) {
        const uint8_t channel = uint8_t(i % 16), note = uint8_t(20 + i / 16);
        sequence.addEvent(uint8_t(0x90 | channel), note, 100, beatOfFrame(22050 + i * 5 / 6));
        sequence.addEvent(uint8_t(0x80 | channel), note, 0, beatOfFrame(44100 + i * 5 / 6));
    }
    constexpr int64_t kFrames = 4096 * 22;
    const auto render = [&](uint32_t cycle) {
        auto sampler = std::make_shared<AppleSampler>();
        sampler->loadMelodicSoundFont(soundFont, 0);
        SequencerTrack track(sampler);
        track.setLoopEnabled(false);
        track.setLength(8);
        track.setSequence(sequence);
        track.playFromBeginning();
        const auto unit = sampler->samplerUnit()->auAudioUnit();
        if (!unit->renderResourcesAllocated()) unit->allocateRenderResources();
        const auto block = unit->renderBlock();
        std::vector<float> left(kFrames), right(kFrames);
        for (int64_t at = 0; at < kFrames; at += cycle) {
            alignas(AudioBufferList) unsigned char storage[AudioBufferListSize(2)];
            auto* list = reinterpret_cast<AudioBufferList*>(storage);
            list->mNumberBuffers = 2;
            list->mBuffers[0] = {1, cycle * 4, left.data() + at};
            list->mBuffers[1] = {1, cycle * 4, right.data() + at};
            AudioUnitRenderActionFlags flags = 0;
            AudioTimeStamp stamp;
            stamp.mSampleTime = double(at);
            stamp.mFlags = kAudioTimeStampSampleTimeValid;
            EXPECT_EQ(block(&flags, &stamp, cycle, 0, list, nullptr), noErr);
        }
        EXPECT_EQ(track.droppedMessages(), 0u);
        EXPECT_EQ(unit->droppedEventCount(), 0u);
        left.insert(left.end(), right.begin(), right.end());
        return left;
    };
    const std::vector<float> reference = render(512);
    double peak = 0;
    for (const float x : reference) peak = std::max(peak, double(std::abs(x)));
    ASSERT_GT(peak, 0.01) << "the notes sound";
    for (const uint32_t cycle : {64u, 4096u}) {
        const std::vector<float> audio = render(cycle);
        double worst = 0;
        for (size_t i = 0; i < audio.size(); ++i) worst = std::max(worst, double(std::abs(audio[i] - reference[i])));
        EXPECT_LT(worst, 1e-6) << "cycles of " << cycle << " against 512";
    }
}
