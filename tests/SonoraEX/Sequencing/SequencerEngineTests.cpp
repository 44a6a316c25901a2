// The sequencer engine driven through its bridge: the observer's process step with a block that
// records what it sends. Frames are beats × 1000 here (tempo 60, 1000 Hz); a beat of n + 0.5
// thousandths lands on frame n whatever the rounding of the conversion.
#include "SonoraEX/Sequencing/NoteEventSequence.h"
#include "SonoraEX/Sequencing/SequencerEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Allocations made by the calling thread while counting is on (the render-side checks).
namespace {
thread_local bool countAllocations = false;
thread_local size_t allocationCount = 0;
}  // namespace

void* operator new(size_t size) {
    if (countAllocations) ++allocationCount;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    if (countAllocations) ++allocationCount;
    return std::malloc(size ? size : 1);
}
// Every form that can free what the two above return (a sanitizer's runtime would otherwise pair
// its own nothrow new with this free).
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

using namespace sonora;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr uint64_t kImmediate = uint64_t(platform::AUEventSampleTimeImmediate);

double beatAt(int frame) { return (frame + 0.5) / 1000; }

struct Sent {
    int64_t offset;
    uint8_t status, data1, data2;
    bool operator==(const Sent&) const = default;
};

void PrintTo(const Sent& s, std::ostream* os) {
    *os << "{" << s.offset << ", " << std::hex << int(s.status) << " " << std::dec << int(s.data1) << " " << int(s.data2)
        << "}";
}

// A MIDI block that records into storage made beforehand (it runs where allocations are counted).
struct Recorder {
    std::vector<Sent> sent = std::vector<Sent>(1 << 15);
    std::atomic<size_t> count{0};

    platform::AUScheduleMIDIEventBlock block() {
        return [this](platform::AUEventSampleTime time, uint8_t, platform::NSInteger length, const uint8_t* bytes) {
            const size_t i = count.load(std::memory_order_relaxed);
            if (length != 3 || i >= sent.size()) return;
            sent[i] = {int64_t(uint64_t(time) - kImmediate), bytes[0], bytes[1], bytes[2]};
            count.store(i + 1, std::memory_order_release);
        };
    }
    std::vector<Sent> take() {
        std::vector<Sent> out(sent.begin(), sent.begin() + ptrdiff_t(count.load()));
        count = 0;
        return out;
    }
};

// One engine with its observer; settings in beats with tempo 60 at 1000 Hz unless given.
struct Rig {
    Recorder recorder;
    SequencerEngineRef engine = akSequencerEngineCreate();
    platform::AURenderObserver observer;

    ~Rig() { akSequencerEngineRelease(engine); }

    void publish(const std::vector<SequenceEvent>& events, double length, bool loop = true, double tempo = 60,
                 double sampleRate = 1000) {
        observer = akSequencerEngineUpdateSequence(engine, events.data(), events.size(), recorder.block(),
                                                   SequenceSettings{1, length, tempo, loop}, sampleRate);
    }
    // One pre-render notification; returns what went out in it. Counts the step's allocations.
    std::vector<Sent> cycle(uint32_t frames = 512, size_t* allocations = nullptr) {
        allocationCount = 0;
        countAllocations = true;
        observer(platform::kAudioUnitRenderAction_PreRender, nullptr, frames, 0);
        countAllocations = false;
        if (allocations) *allocations += allocationCount;
        return recorder.take();
    }
};

SequenceEvent on(int frame, uint8_t note) { return {0x90, note, 100, beatAt(frame)}; }
SequenceEvent off(int frame, uint8_t note) { return {0x80, note, 0, beatAt(frame)}; }

}  // namespace

TEST(NoteEventSequence, OrdersNoteEndsBeforeRestrikesAndKeepsOtherTies) {
    NoteEventSequence repeated;
    repeated.addNote(60, 90, 0, 1);
    repeated.addNote(60, 80, 1, 1);
    const auto ordered = repeated.orderedEvents();
    ASSERT_EQ(ordered.size(), 4u);
    EXPECT_EQ(ordered[0], (SequenceEvent{0x90, 60, 90, 0}));
    EXPECT_EQ(ordered[1], (SequenceEvent{0x80, 60, 90, 1})) << "the note-off keeps the note-on's velocity";
    EXPECT_EQ(ordered[2], (SequenceEvent{0x90, 60, 80, 1}));

    NoteEventSequence zero;
    zero.addNote(64, 100, 2, 0);
    EXPECT_EQ(zero.orderedEvents()[0].status, 0x80) << "a zero-length note is released first";

    NoteEventSequence mixed;
    mixed.addNote(60, 100, 0, 1);
    mixed.addEvent(0xB0, 7, 100, 0);
    EXPECT_EQ(mixed.orderedEvents()[0].status, 0xB0) << "events come before notes at one beat";

    mixed.addEvent(MIDIEvent::programChange(5, 0), 0);
    EXPECT_EQ(mixed.events.size(), 1u) << "a two-byte message adds nothing";
    mixed.addEvent(MIDIEvent::controllerChange(1, 2, 3), 0.5);
    EXPECT_EQ(mixed.events.back(), (SequenceEvent{0xB3, 1, 2, 0.5}));

    const NoteEventSequence before = mixed;
    mixed.removeNotes(1.0);  // only a note-off lies there
    EXPECT_EQ(mixed, before);
    mixed.removeNotes(uint8_t(60));
    EXPECT_TRUE(mixed.notes.empty());
    mixed.removeEvents(0.5);
    EXPECT_EQ(mixed.events.size(), 1u);
}

TEST(SequencerEngine, SendsEachEventAtItsFrameAcrossTheLoopEnd) {
    Rig rig;
    rig.publish({on(100, 60), on(900, 62), off(1000, 64)}, beatAt(1000));
    akSequencerEngineSeekTo(rig.engine, beatAt(800));
    akSequencerEngineSetPlaying(rig.engine, true);
    // S = 800, E = 1312 crosses L = 1000: the old pass's rest first, then the new pass's start.
    // An event at the loop end belongs to the start of a pass.
    EXPECT_EQ(rig.cycle(), (std::vector<Sent>{{100, 0x90, 62, 100}, {200, 0x80, 64, 0}, {300, 0x90, 60, 100}}));

    // An event exactly at the loop end also sounds at the start of the first pass.
    Rig start;
    start.publish({off(1000, 64), on(10, 60)}, beatAt(1000));
    akSequencerEngineSetPlaying(start.engine, true);
    EXPECT_EQ(start.cycle(), (std::vector<Sent>{{0, 0x80, 64, 0}, {10, 0x90, 60, 100}}));
}

namespace {

// One send seen from outside: the frame it lands on since play began, and which event it was.
struct Played {
    int64_t frame;
    size_t event;
    auto operator<=>(const Played&) const = default;
};

void PrintTo(const Played& p, std::ostream* os) { *os << "{frame " << p.frame << ", event " << p.event << "}"; }

// Plays `events` (looping over `loopFrames` at 1000 Hz, tempo 60) from frame 0 for `total` frames
// in cycles whose sizes repeat `cycles`; returns every send, identified by its bytes.
std::vector<Played> playLoop(const std::vector<SequenceEvent>& events, int loopFrames, int64_t total,
                             const std::vector<uint32_t>& cycles) {
    Rig rig;
    rig.publish(events, beatAt(loopFrames));
    akSequencerEngineSetPlaying(rig.engine, true);
    std::vector<Played> played;
    size_t allocations = 0;
    for (int64_t start = 0, i = 0; start < total; ++i) {
        const uint32_t frames = cycles[size_t(i) % cycles.size()];
        for (const Sent& s : rig.cycle(frames, &allocations)) {
            const auto match = std::find_if(events.begin(), events.end(), [&s](const SequenceEvent& e) {
                return e.status == s.status && e.data1 == s.data1;
            });
            EXPECT_NE(match, events.end());
            EXPECT_GE(s.offset, 0);
            EXPECT_LT(s.offset, int64_t(frames));
            if (start + s.offset < total) played.push_back({start + s.offset, size_t(match - events.begin())});
        }
        start += frames;
    }
    EXPECT_EQ(allocations, 0u);
    std::sort(played.begin(), played.end());
    return played;
}

}  // namespace

// Looping plays each event once a pass at its frame, however the cycles cut the passes: a cycle
// longer than the loop holds several passes, one crossing the loop end holds the old pass's rest
// and the new pass's start. The model lays a copy of the list at the start of every pass: an
// event at frame f sounds at k × L + f for every pass k; one q loop lengths further on sounds so
// from pass q on; one exactly at the loop end sounds at the start of every pass.
TEST(SequencerEngine, LoopingSendsEveryEventOfEveryPassWhateverTheCycleSize) {
    struct Case {
        const char* name;
        int loopFrames;
        std::vector<uint32_t> cycles;
    };
    const Case cases[] = {
        {"loop of 1000, 512-frame cycles", 1000, {512}},
        {"loop of 1000, 256/441/1024 mixed", 1000, {256, 441, 1024}},
        {"loop of 513, 512-frame cycles", 513, {512}},
        {"loop of 513, 1024-frame cycles", 513, {1024}},
        {"loop of 220, 1024-frame cycles", 220, {1024}},
        {"loop of 220, 441-frame cycles", 220, {441}},
        {"loop of 4, 64-frame cycles", 4, {64}},
        {"loop of 1000, single frames", 1000, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int L = c.loopFrames;
        // Distinct bytes for each event (channel and note): {first pass, frame in the pass}, across
        // the loop, at its end (-1) and past it.
        const std::pair<int, int> places[] = {{0, 0}, {0, L / 3}, {0, L / 2}, {0, L - 1}, {0, -1}, {1, L / 4}, {3, 7 % L}};
        const double length = beatAt(L);
        std::vector<SequenceEvent> events;
        for (size_t i = 0; i < std::size(places); ++i) {
            const auto [pass, frame] = places[i];
            events.push_back({uint8_t((i % 2 ? 0x80 : 0x90) | i), uint8_t(10 + i), 1,
                              frame < 0 ? length : pass * length + beatAt(frame)});
        }
        const int64_t total = 20 * int64_t(L) + 300;
        std::vector<Played> expected;
        for (int64_t pass = 0; pass * L < total; ++pass)
            for (size_t i = 0; i < std::size(places); ++i)
                if (const int64_t frame = pass * L + std::max(places[i].second, 0);
                    pass >= places[i].first && frame < total)
                    expected.push_back({frame, i});
        std::sort(expected.begin(), expected.end());
        const std::vector<Played> played = playLoop(events, L, total, c.cycles);
        EXPECT_EQ(played.size(), expected.size());
        EXPECT_EQ(played, expected);
    }
}

// The engine finds a cycle's events by their place in the loop; seeks, the loop's wrap and a tempo
// change move that place. The same events published in beat order and out of it go out alike, each
// pass's share of a cycle in time order (events of one frame in list order).
TEST(SequencerEngine, WalksOnThroughSeeksWrapsAndTempoChangesInTimeOrder) {
    // One event lies 100 frames past the loop end.
    const std::vector<SequenceEvent> scrambled = {on(400, 62), on(250, 60), {0x90, 70, 100, beatAt(1000) + beatAt(100)},
                                                  on(50, 61), off(250, 61), on(950, 63), off(599, 62)};
    std::vector<SequenceEvent> sorted = scrambled;
    std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.beat < b.beat; });
    // What each cycle sends. The event past the loop end sounds at 100 from the second pass on.
    const std::vector<std::vector<Sent>> expected = {
        {{50, 0x90, 61, 100}, {250, 0x90, 60, 100}, {250, 0x80, 61, 0}},
        {{100, 0x90, 62, 100}, {299, 0x80, 62, 0}},
        {},
        // 900..1200 crosses the loop end at 1000: the old pass's rest, then the new pass's start.
        {{50, 0x90, 63, 100}, {150, 0x90, 61, 100}, {200, 0x90, 70, 100}},
        // After a seek back to 200.
        {{50, 0x90, 60, 100}, {50, 0x80, 61, 0}, {200, 0x90, 62, 100}},
        {{99, 0x80, 62, 0}},
        // Tempo 120 halves every frame (the loop is 500 frames), then a seek to 200.
        {{0, 0x90, 62, 100}, {99, 0x80, 62, 0}, {275, 0x90, 63, 100}},
        // 500..800 starts the next pass: the event past the end lies 50 into it.
        {{25, 0x90, 61, 100},
         {50, 0x90, 70, 100},
         {125, 0x90, 60, 100},
         {125, 0x80, 61, 0},
         {200, 0x90, 62, 100},
         {299, 0x80, 62, 0}},
    };
    for (const std::vector<SequenceEvent>* events : {&scrambled, static_cast<const std::vector<SequenceEvent>*>(&sorted)}) {
        SCOPED_TRACE(events == &sorted ? "sorted" : "scrambled");
        Rig rig;
        rig.publish(*events, beatAt(1000));
        akSequencerEngineSetPlaying(rig.engine, true);
        size_t allocations = 0;
        for (size_t i = 0; i < expected.size(); ++i) {
            if (i == 4) akSequencerEngineSeekTo(rig.engine, beatAt(200));
            if (i == 6) {
                akSequencerEngineSetTempo(rig.engine, 120);
                akSequencerEngineSeekTo(rig.engine, beatAt(400));
            }
            EXPECT_EQ(rig.cycle(300, &allocations), expected[i]) << "cycle " << i;
        }
        EXPECT_EQ(allocations, 0u);
    }
}

TEST(SequencerEngine, NegativePlayHeadStartsLater) {
    Rig rig;
    rig.publish({on(0, 60)}, beatAt(4000));
    akSequencerEngineSeekTo(rig.engine, -0.7005);  // frame -700
    akSequencerEngineSetPlaying(rig.engine, true);
    EXPECT_TRUE(rig.cycle().empty());
    EXPECT_NEAR(akSequencerEngineGetPosition(rig.engine), -0.188, 1e-12);
    EXPECT_EQ(rig.cycle(), (std::vector<Sent>{{188, 0x90, 60, 100}}));
}

TEST(SequencerEngine, EndOfPlayStopsAndReleasesHeldNotesFromTheTop) {
    Rig rig;
    rig.publish({on(10, 60), on(20, 72), on(30, 61), off(40, 61), on(1100, 50)}, beatAt(1000), false);
    akSequencerEngineSetPlaying(rig.engine, true);
    EXPECT_EQ(rig.cycle().size(), 4u);
    EXPECT_TRUE(rig.cycle().empty());  // the event past the end never goes out
    EXPECT_TRUE(akSequencerEngineIsPlaying(rig.engine));
    EXPECT_EQ(rig.cycle(), (std::vector<Sent>{{1, 0x80, 72, 0}, {1, 0x80, 60, 0}}));
    EXPECT_FALSE(akSequencerEngineIsPlaying(rig.engine));
    EXPECT_TRUE(rig.cycle().empty());
}

TEST(SequencerEngine, TempoChangeKeepsThePositionInTheLoop) {
    Rig rig;
    // 120 BPM at 48000 Hz: 24000 frames a beat; a 2000-frame loop, the play head at 1500.
    rig.publish({}, 2000.5 / 24000, true, 120, 48000);
    akSequencerEngineSeekTo(rig.engine, 1500.5 / 24000);
    rig.cycle();
    akSequencerEngineSetTempo(rig.engine, 60);
    rig.cycle();
    const double position = akSequencerEngineGetPosition(rig.engine);
    EXPECT_NEAR(position, 2 * (1500.0 / 48000), 1.0 / 48000);

    // NaN is ignored; the position stays through tempi out of range as through any other.
    akSequencerEngineSetTempo(rig.engine, kNaN);
    rig.cycle();
    EXPECT_EQ(akSequencerEngineGetPosition(rig.engine), position);
    for (double tempo : {0.0, -1.0, 1e9, std::numeric_limits<double>::infinity()}) {
        akSequencerEngineSetTempo(rig.engine, tempo);
        rig.cycle();
        EXPECT_NEAR(akSequencerEngineGetPosition(rig.engine), position, 1e-9) << tempo;
    }

    // A change in a later pass keeps the count of passes: the note-off past the loop end, which
    // sounds from the second pass on, still comes at its place in the third.
    Rig tail;
    tail.publish({on(10, 60), {0x80, 60, 0, beatAt(1000) + beatAt(100)}}, beatAt(1000));
    akSequencerEngineSetPlaying(tail.engine, true);
    for (int i = 0; i < 41; ++i) tail.cycle(50);  // to frame 2050: 50 into the third pass
    akSequencerEngineSetTempo(tail.engine, 60);
    EXPECT_TRUE(tail.cycle(50).empty());
    EXPECT_EQ(tail.cycle(50), (std::vector<Sent>{{0, 0x80, 60, 0}}));
}

// Many tempo changes in a row keep the play head where the beats integrate to: a note at beat 40
// arrives within a frame of the frame the model computes from the tempo of every cycle.
TEST(SequencerEngine, TempoChangesDoNotMoveThePlayHeadBack) {
    constexpr double rate = 44100;
    constexpr uint32_t frames = 512;
    Rig rig;
    rig.publish({{0x90, 60, 100, 40.0}}, 64, true, 120, rate);
    akSequencerEngineSetPlaying(rig.engine, true);
    const double tempi[] = {97, 131.3, 120.7, 88.1, 143.9, 111.1, 125};
    double beats = 0;  // the model: beats played before the cycle
    int64_t start = 0;
    size_t changes = 0;
    bool arrived = false;
    for (size_t i = 0; i < 10000 && !arrived; ++i, start += frames) {
        const double tempo = tempi[i % std::size(tempi)];
        akSequencerEngineSetTempo(rig.engine, tempo);
        ++changes;
        const std::vector<Sent> sent = rig.cycle(frames);
        const double perFrame = tempo / 60 / rate;
        if (beats + frames * perFrame <= 40) {
            ASSERT_TRUE(sent.empty()) << "cycle " << i;
            beats += frames * perFrame;
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << "cycle " << i;
        EXPECT_NEAR(double(start + sent[0].offset), double(start) + (40 - beats) / perFrame, 1.0);
        arrived = true;
    }
    EXPECT_TRUE(arrived);
    EXPECT_GT(changes, 1500u);
}

// The held notes are kept per channel: stopping and the end of play release every channel's.
TEST(SequencerEngine, HeldNotesOfEveryChannelAreReleased) {
    const std::vector<SequenceEvent> events = {
        {0x90, 0x3C, 100, beatAt(1)}, {0x91, 0x3E, 100, beatAt(2)}, {0x99, 0x24, 100, beatAt(3)},
        {0x92, 0x3E, 100, beatAt(4)}, {0x82, 0x3E, 0, beatAt(5)},   {0x9F, 0x7F, 1, beatAt(6)},
    };
    // Channel by channel, each from the top; channel 2's note was released by its own note-off.
    const std::vector<Sent> released = {{1, 0x80, 0x3C, 0}, {1, 0x81, 0x3E, 0}, {1, 0x89, 0x24, 0}, {1, 0x8F, 0x7F, 0}};
    {
        SCOPED_TRACE("stop");
        Rig rig;
        rig.publish(events, beatAt(4000));
        akSequencerEngineSetPlaying(rig.engine, true);
        EXPECT_EQ(rig.cycle().size(), events.size());
        akSequencerEngineSetPlaying(rig.engine, false);
        akSequencerEngineStopPlayingNotes(rig.engine);
        EXPECT_EQ(rig.cycle(), released);
        akSequencerEngineStopPlayingNotes(rig.engine);
        EXPECT_TRUE(rig.cycle().empty()) << "nothing is held any more";
    }
    {
        SCOPED_TRACE("end of play");
        Rig rig;
        rig.publish(events, beatAt(100), false);
        akSequencerEngineSetPlaying(rig.engine, true);
        EXPECT_EQ(rig.cycle(100).size(), events.size());
        EXPECT_EQ(rig.cycle(100), released);
        EXPECT_FALSE(akSequencerEngineIsPlaying(rig.engine));
    }
}

TEST(SequencerEngine, NotesOffGoesFromTheTopAndFollowsTheLastMessageOfANote) {
    Rig rig;
    rig.publish({on(1, 0), on(2, 64), on(3, 127), on(4, 30), on(5, 30), off(6, 30), on(7, 200)}, beatAt(4000));
    akSequencerEngineSetPlaying(rig.engine, true);
    EXPECT_EQ(rig.cycle().size(), 7u);
    // Stopping the transport as a track does: clear playing, then queue notes-off.
    akSequencerEngineSetPlaying(rig.engine, false);
    akSequencerEngineStopPlayingNotes(rig.engine);
    // Note 30 was struck twice and released once: off. Note 200 is note 72 in seven bits.
    EXPECT_EQ(rig.cycle(), (std::vector<Sent>{{1, 0x80, 127, 0}, {1, 0x80, 72, 0}, {1, 0x80, 64, 0}, {1, 0x80, 0, 0}}));
    akSequencerEngineStopPlayingNotes(rig.engine);
    EXPECT_TRUE(rig.cycle().empty());
}

TEST(SequencerEngine, BadSettingsAndFloodsNeitherCrashNorAllocate) {
    struct Case {
        const char* name;
        double length, tempo;
        bool loop;
        bool playsOn;
    };
    const Case cases[] = {
        {"empty loop", 0, 60, true, false},
        {"loop under a frame", 0.0004, 60, true, false},
        {"NaN length", kNaN, 60, true, false},
        {"huge length", 1e12, 60, true, true},
        {"huge length, no loop", 1e12, 60, false, true},
        {"tempo 0", 4, 0, true, true},
        {"tempo NaN", 4, kNaN, true, true},
        {"tempo -1", 4, -1, true, true},
        {"tempo 0, no loop", 4, 0, false, true},
        {"length 0, no loop", 0, 60, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.publish({on(0, 60), {0x90, 255, 1, 1e12}, {0x80, 200, 0, -1e12}, {0x90, 61, 1, kNaN}, off(300, 60)}, c.length,
                    c.loop, c.tempo);
        akSequencerEngineSetPlaying(rig.engine, true);
        size_t allocations = 0;
        for (int i = 0; i < 8; ++i) rig.cycle(512, &allocations);
        EXPECT_EQ(akSequencerEngineIsPlaying(rig.engine), c.playsOn);
        akSequencerEngineStopPlayingNotes(rig.engine);
        rig.cycle(512, &allocations);
        EXPECT_EQ(allocations, 0u);
    }

    // 2000 commands in one cycle: the ring keeps 1023, the rest are dropped.
    Rig rig;
    rig.publish({on(0, 60)}, 4);
    for (int i = 0; i < 2000; ++i) akSequencerEngineSeekTo(rig.engine, i < 1023 ? 1.0005 : 2.0005);
    size_t allocations = 0;
    rig.cycle(512, &allocations);
    EXPECT_DOUBLE_EQ(akSequencerEngineGetPosition(rig.engine), 1.0) << "the seeks past the ring's room were dropped";
    akSequencerEngineSeekTo(rig.engine, 2.0005);
    rig.cycle(512, &allocations);
    EXPECT_DOUBLE_EQ(akSequencerEngineGetPosition(rig.engine), 2.0) << "the ring takes commands again once drained";
    EXPECT_EQ(allocations, 0u);
}

TEST(SequencerEngine, ReleaseSilencesHeldNotesThroughTheLastBlock) {
    Recorder recorder;
    SequencerEngineRef engine = akSequencerEngineCreate();
    const SequenceEvent events[] = {on(0, 60)};
    auto observer = akSequencerEngineUpdateSequence(engine, events, 1, recorder.block(), {1, 4, 60, true}, 1000);
    akSequencerEngineSetPlaying(engine, true);
    observer(platform::kAudioUnitRenderAction_PostRender, nullptr, 512, 0);
    EXPECT_EQ(recorder.count.load(), 0u) << "only pre-render notifications run the engine";
    observer(platform::kAudioUnitRenderAction_PreRender, nullptr, 512, 0);
    EXPECT_EQ(recorder.take().size(), 1u);
    akSequencerEngineRelease(engine);
    EXPECT_EQ(recorder.take(), (std::vector<Sent>{{1, 0x80, 60, 0}}));
    observer(platform::kAudioUnitRenderAction_PreRender, nullptr, 512, 0);  // the observer keeps the engine
}

TEST(SequencerEngine, PublishingAndCommandingWhileTheRenderThreadRuns) {
    Recorder recorder;
    SequencerEngineRef engine = akSequencerEngineCreate();
    std::vector<SequenceEvent> events;
    for (int i = 0; i < 64; ++i) events.push_back(i % 2 ? off(i * 16, uint8_t(i)) : on(i * 16, uint8_t(i)));
    auto first = akSequencerEngineUpdateSequence(engine, events.data(), events.size(), recorder.block(),
                                                 {1, 1.024, 60, true}, 1000);
    std::atomic<bool> done{false};
    std::atomic<size_t> renderAllocations{0};
    std::thread render([&] {
        size_t cycles = 0;
        while (!done.load() || cycles < 100) {
            allocationCount = 0;
            countAllocations = true;
            first(platform::kAudioUnitRenderAction_PreRender, nullptr, 256, 0);
            countAllocations = false;
            renderAllocations += allocationCount;
            recorder.count.store(0, std::memory_order_relaxed);
            ++cycles;
        }
    });
    for (int i = 0; i < 500; ++i) {
        events[size_t(i) % events.size()].beat = (i % 1000) / 1000.0;
        akSequencerEngineUpdateSequence(engine, events.data(), events.size(), recorder.block(),
                                        {1, 1.024, 60 + double(i % 5), i % 3 != 0}, 1000);
        akSequencerEngineSetPlaying(engine, i % 7 != 0);
        akSequencerEngineSeekTo(engine, i % 4);
        akSequencerEngineSetTempo(engine, 90);
        akSequencerEngineStopPlayingNotes(engine);
        (void)akSequencerEngineGetPosition(engine);
        if (i % 50 == 0) std::this_thread::yield();
    }
    done = true;
    render.join();
    EXPECT_EQ(renderAllocations.load(), 0u);
    akSequencerEngineRelease(engine);
}

// Whatever tempo the loop plays at, it plays the events in the order built when the list was
// published, at the places the model gives: each event's beat modulo the loop length, converted at
// the tempo of play, from the pass its beat falls in on. Random lists (events in the loop, at and
// past its end, before its start), lengths, tempi and cycle sizes.
TEST(SequencerEngine, RandomLoopsPlayTheModelAtAnyTempo) {
    std::mt19937_64 random(39);
    const auto uniform = [&random](double from, double to) {
        return std::uniform_real_distribution<double>(from, to)(random);
    };
    const double tempi[] = {60, 37.5, 120, 200, 10, 280, 97.3};
    const uint32_t cycleSizes[] = {1, 7, 64, 300, 512, 1024, 4096};
    for (int run = 0; run < 300; ++run) {
        SCOPED_TRACE(run);
        const double tempo = tempi[random() % std::size(tempi)];
        const double length = uniform(0.001, 1.5);
        const int64_t L = sequencerFrame(length, tempo, 1000);
        if (L < 1) continue;
        // Few enough events that no stretch has more to send than it may.
        const size_t count =
            std::min<size_t>(1 + random() % 40, kSequencerMessagesPerStretch / size_t(kSequencerStretchFrames / L + 2));
        std::vector<SequenceEvent> events;
        struct Place {
            int64_t firstPass, frame;
        };
        std::vector<Place> model;
        for (size_t i = 0; i < count; ++i) {
            double beat;
            switch (random() % 6) {
            case 0: beat = length; break;
            case 1: beat = -uniform(0, 0.01); break;
            case 2: beat = double(1 + random() % 5) * length + uniform(0, length); break;
            default: beat = uniform(0, length); break;
            }
            events.push_back({uint8_t(0x90 | (i % 16)), uint8_t(i), 1, beat});
            // The model: the place in the loop and the first pass, in beats.
            double place = beat;
            int64_t firstPass = 0;
            if (beat == length) {
                place = 0;
            } else if (beat > length) {
                place = std::fmod(beat, length);
                firstPass = int64_t(std::round((beat - place) / length));
            }
            const int64_t frame = sequencerFrame(place, tempo, 1000);
            model.push_back({frame < 0 ? std::numeric_limits<int64_t>::max() : firstPass, frame == L ? 0 : frame});
        }
        std::vector<uint32_t> cycles;
        for (int i = 0; i < 5; ++i) cycles.push_back(cycleSizes[random() % std::size(cycleSizes)]);

        Rig rig;
        rig.publish(events, length, true, 60);
        akSequencerEngineSetTempo(rig.engine, tempo);
        akSequencerEngineSetPlaying(rig.engine, true);
        const int64_t total = std::min<int64_t>(12 * L + 500, 40000);
        std::vector<Played> played;
        for (int64_t start = 0, i = 0; start < total; ++i) {
            const uint32_t frames = cycles[size_t(i) % cycles.size()];
            for (const Sent& s : rig.cycle(frames))
                if (start + s.offset < total) played.push_back({start + s.offset, s.data1});
            start += frames;
        }
        std::sort(played.begin(), played.end());
        std::vector<Played> expected;
        for (int64_t pass = 0; pass * L < total; ++pass)
            for (size_t i = 0; i < count; ++i)
                if (pass >= model[i].firstPass && pass * L + model[i].frame < total)
                    expected.push_back({pass * L + model[i].frame, i});
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(played, expected) << "tempo " << tempo << ", loop of " << L << " frames";
        EXPECT_EQ(akSequencerEngineDroppedMessages(rig.engine), 0u);
    }
}

// A loop of one frame with 1000 events (each a distinct note): every stretch of the play sends
// the first messages that find room, in time order (pass by pass, each pass's by place, then by
// list), and counts the rest, whatever the cycles that cut it.
TEST(SequencerEngine, AStretchSendsWhatItHasRoomForInTimeOrderAndCountsTheRest) {
    constexpr size_t kEvents = 1000;
    constexpr int64_t kStretches = 3;
    const double length = beatAt(1);
    struct Case {
        const char* name;
        double (*beat)(size_t i, double length);
    };
    const Case cases[] = {
        {"in list order", [](size_t i, double) { return double(i) * 1e-6; }},
        {"out of list order", [](size_t i, double) { return double((i * 7) % kEvents) * 1e-6; }},
        {"past the loop end", [](size_t i, double length) { return double(i % 3) * length + double(i % 5) * 1e-7; }},
    };
    for (const Case& c : cases) {
        std::vector<SequenceEvent> events;
        for (size_t i = 0; i < kEvents; ++i)
            events.push_back({uint8_t(0x90 | (i % 16)), uint8_t(i / 16), 1, c.beat(i, length)});
        // The model: each event's place in the loop and first pass; a pass sends its due events by
        // place, then by list.
        std::vector<size_t> byPlace(kEvents);
        std::iota(byPlace.begin(), byPlace.end(), size_t(0));
        // place, then by list (one exactly at the loop end sounds at the start of every pass).
        const auto place = [&](size_t i) { return events[i].beat < length ? events[i].beat : std::fmod(events[i].beat, length); };
        const auto firstPass = [&](size_t i) {
            return events[i].beat == length ? 0 : int64_t(std::round((events[i].beat - place(i)) / length));
        };
        std::stable_sort(byPlace.begin(), byPlace.end(), [&](size_t a, size_t b) { return place(a) < place(b); });
        std::vector<Sent> wanted;
        uint64_t due = 0;
        for (int64_t stretch = 0; stretch < kStretches; ++stretch) {
            size_t room = kSequencerMessagesPerStretch;
            for (int64_t pass = stretch * kSequencerStretchFrames; pass < (stretch + 1) * kSequencerStretchFrames; ++pass)
                for (const size_t i : byPlace) {
                    if (pass < firstPass(i)) continue;
                    ++due;
                    if (room == 0) continue;
                    --room;
                    wanted.push_back({pass, events[i].status, events[i].data1, events[i].data2});
                }
        }
        for (const uint32_t cycle : {64u, 512u, 4096u}) {
            SCOPED_TRACE(std::string(c.name) + ", cycles of " + std::to_string(cycle));
            Rig rig;
            rig.publish(events, length);
            akSequencerEngineSetPlaying(rig.engine, true);
            std::vector<Sent> sent;
            size_t allocations = 0;
            for (int64_t start = 0; start < kStretches * kSequencerStretchFrames; start += cycle)
                for (Sent s : rig.cycle(cycle, &allocations))
                    if (s.offset += start; s.offset < kStretches * kSequencerStretchFrames) sent.push_back(s);
            EXPECT_EQ(sent, wanted);
            if (cycle <= kSequencerStretchFrames)
                EXPECT_EQ(akSequencerEngineDroppedMessages(rig.engine), due - wanted.size());
            EXPECT_EQ(allocations, 0u);
            // Stopping silences every note that went out, room or not.
            akSequencerEngineSetPlaying(rig.engine, false);
            akSequencerEngineStopPlayingNotes(rig.engine);
            EXPECT_EQ(rig.cycle().size(), kEvents);
        }
    }
}

// A full stretch still walks the passes that may release a held note: a note-off past the loop end
// that first sounds in a later pass of that stretch goes out there.
TEST(SequencerEngine, ANoteOffFirstDueInALaterPassOfAFullStretchGoesOut) {
    std::vector<SequenceEvent> events = {on(0, 60)};
    for (int i = 0; i < 1100; ++i) events.push_back({0xB0, 7, uint8_t(i % 128), beatAt(1)});
    events.push_back({0x80, 60, 0, 5 * beatAt(4) + beatAt(2)});  // frame 2 of the loop from pass 5 on
    Rig rig;
    rig.publish(events, beatAt(4));
    akSequencerEngineSetPlaying(rig.engine, true);
    const std::vector<Sent> sent = rig.cycle(512);
    ASSERT_EQ(sent.size(), kSequencerMessagesPerStretch + 1);
    EXPECT_EQ(sent.back(), (Sent{5 * 4 + 2, 0x80, 60, 0}));
    EXPECT_EQ(akSequencerEngineDroppedMessages(rig.engine), 128u * 1101 + 123 - sent.size()) << "passes 5 to 127 hold the note-off";
}

// Tempi are held to their range wherever they enter: a published one and a tempo command; NaN
// publishes the default and leaves a playing loop's tempo alone.
TEST(SequencerEngine, TemposAreHeldToTheirRange) {
    struct Case {
        double tempo, plays;
    };
    const Case cases[] = {{0, 10}, {-1, 10}, {5, 10}, {100, 100}, {1e9, 280}, {std::numeric_limits<double>::infinity(), 280}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tempo);
        for (const bool command : {false, true}) {
            Rig rig;
            rig.publish({}, 64, true, command ? 60 : c.tempo, 48000);
            if (command) akSequencerEngineSetTempo(rig.engine, c.tempo);
            akSequencerEngineSetPlaying(rig.engine, true);
            rig.cycle(480);
            EXPECT_NEAR(akSequencerEngineGetPosition(rig.engine), c.plays / 60 * 0.01, 1e-12) << command;
        }
    }
    Rig rig;
    rig.publish({}, 64, true, kNaN, 48000);
    akSequencerEngineSetTempo(rig.engine, kNaN);
    akSequencerEngineSetPlaying(rig.engine, true);
    rig.cycle(480);
    EXPECT_NEAR(akSequencerEngineGetPosition(rig.engine), 120.0 / 60 * 0.01, 1e-12);
}

// Tempo commands that wait for one cycle: only the last one sets the tempo, and a seek between
// them is taken at the tempo queued before it.
TEST(SequencerEngine, OfManyTempoCommandsTheLastCounts) {
    Rig many, one;
    for (Rig* rig : {&many, &one}) {
        rig->publish({on(0, 60), on(300, 61)}, beatAt(1000));
        akSequencerEngineSetPlaying(rig->engine, true);
        rig->cycle(100);
    }
    for (int i = 0; i < 1000; ++i) akSequencerEngineSetTempo(many.engine, i % 2 ? 30 : 240);
    akSequencerEngineSetTempo(one.engine, 240);
    akSequencerEngineSetTempo(many.engine, 120);
    akSequencerEngineSetTempo(one.engine, 120);
    EXPECT_EQ(many.cycle(200), one.cycle(200));
    EXPECT_EQ(akSequencerEngineGetPosition(many.engine), akSequencerEngineGetPosition(one.engine));

    // A seek between tempo commands: as if each command had had a cycle of its own.
    Rig& stepwise = one;
    akSequencerEngineSetTempo(many.engine, 30);
    akSequencerEngineSeekTo(many.engine, 0.30025);
    akSequencerEngineSetTempo(many.engine, 120);
    akSequencerEngineSetTempo(stepwise.engine, 30);
    stepwise.cycle(0);
    akSequencerEngineSeekTo(stepwise.engine, 0.30025);
    stepwise.cycle(0);
    akSequencerEngineSetTempo(stepwise.engine, 120);
    const std::vector<Sent> sent = many.cycle(10);
    EXPECT_EQ(sent, stepwise.cycle(10));
    ASSERT_EQ(sent.size(), 1u) << "0.3 beats is frame 150 of the loop at 120 BPM, where note 61 sounds";
    EXPECT_EQ(sent[0].data1, 61);
}

// A note-on of velocity 0 ends its note as a note-off does: it releases a held note, never holds
// one, and goes out even when its stretch has no room left. The case: a note-on, 1,100 controllers
// and the release in one stretch of a one-beat loop, 30 passes in 512-frame cycles; no pass may end
// with the note sounding, and stopping finds nothing held.
TEST(SequencerEngine, ANoteOnOfVelocityZeroReleasesItsNote) {
    for (const uint8_t releaseStatus : {uint8_t(0x80), uint8_t(0x90)}) {
        SCOPED_TRACE(releaseStatus == 0x90 ? "90 3C 00" : "80 3C 00");
        std::vector<SequenceEvent> events = {on(100, 0x3C)};
        for (int i = 0; i < 1100; ++i) events.push_back({0xB0, 7, uint8_t(i % 128), beatAt(101)});
        events.push_back({releaseStatus, 0x3C, 0, beatAt(102)});
        Rig rig;
        rig.publish(events, beatAt(1000));
        akSequencerEngineSetPlaying(rig.engine, true);
        std::vector<Sent> sent;
        size_t allocations = 0;
        for (int64_t start = 0; start < 30 * 1000; start += 512)
            for (Sent s : rig.cycle(512, &allocations)) {
                s.offset += start;
                if (s.offset < 30 * 1000 && s.data1 == 0x3C && s.status != 0xB0) sent.push_back(s);
            }
        std::vector<Sent> expected;
        for (int64_t pass = 0; pass < 30; ++pass) {
            expected.push_back({pass * 1000 + 100, 0x90, 0x3C, 100});
            expected.push_back({pass * 1000 + 102, releaseStatus, 0x3C, 0});
        }
        EXPECT_EQ(sent, expected);
        EXPECT_EQ(allocations, 0u);
        akSequencerEngineSetPlaying(rig.engine, false);
        akSequencerEngineStopPlayingNotes(rig.engine);
        EXPECT_TRUE(rig.cycle().empty()) << "nothing is held after the last pass";
    }

    // A note-on of velocity 0 for a note that sounds not: nothing held; struck, then ended so: free.
    Rig rig;
    rig.publish({{0x93, 64, 0, beatAt(1)}, on(2, 65), {0x90, 65, 0, beatAt(3)}, on(4, 66)}, beatAt(4000));
    akSequencerEngineSetPlaying(rig.engine, true);
    EXPECT_EQ(rig.cycle().size(), 4u);
    akSequencerEngineSetPlaying(rig.engine, false);
    akSequencerEngineStopPlayingNotes(rig.engine);
    EXPECT_EQ(rig.cycle(), (std::vector<Sent>{{1, 0x80, 66, 0}}));
}

// The bound of a stretch, case by case: what a play sends and drops. A held note's release takes no
// room (whether a note-off or a note-on of velocity 0); the stretches count from the play's first
// cycle, wherever the play head starts, and a new play starts a new stretch.
TEST(SequencerEngine, TheBoundOfAStretchCaseByCase) {
    struct Outcome {
        size_t sent;
        uint64_t dropped;
        bool operator==(const Outcome&) const = default;
    };
    // `count` controllers at a frame.
    const auto controllers = [](std::vector<SequenceEvent>& events, int frame, int count) {
        for (int i = 0; i < count; ++i) events.push_back({0xB1, 7, uint8_t(i % 128), beatAt(frame)});
    };
    // The note struck, 1,022 controllers, its release, one more controller: 1,025 messages of which
    // the release takes no room.
    const auto releaseTakesNoRoom = [&](uint8_t status) {
        std::vector<SequenceEvent> events = {on(0, 60)};
        controllers(events, 1, 1022);
        events.push_back({status, 60, 0, beatAt(2)});
        controllers(events, 3, 1);
        Rig rig;
        rig.publish(events, beatAt(4000));
        akSequencerEngineSetPlaying(rig.engine, true);
        const size_t sent = rig.cycle(512).size();
        return Outcome{sent, akSequencerEngineDroppedMessages(rig.engine)};
    };
    struct Case {
        const char* name;
        std::function<Outcome()> play;
        Outcome expected;
    };
    const Case cases[] = {
        {"a held note's note-off takes no room", [&] { return releaseTakesNoRoom(0x80); }, {1025, 0}},
        {"a held note's note-on of velocity 0 takes no room", [&] { return releaseTakesNoRoom(0x90); }, {1025, 0}},
        {"a play from frame 300 counts its stretch from there",
         [&] {
             // 1,000 controllers at 400 and 1,000 at 600: one stretch of the play, [300, 812).
             std::vector<SequenceEvent> events;
             controllers(events, 400, 1000);
             controllers(events, 600, 1000);
             Rig rig;
             rig.publish(events, beatAt(4000));
             akSequencerEngineSeekTo(rig.engine, beatAt(300));
             akSequencerEngineSetPlaying(rig.engine, true);
             size_t sent = 0;
             for (int i = 0; i < 4; ++i) sent += rig.cycle(128).size();
             return Outcome{sent, akSequencerEngineDroppedMessages(rig.engine)};
         },
         {1024, 976}},
        {"a new play starts a new stretch",
         [&] {
             // The first play fills its stretch in 100 frames and stops; the second starts afresh.
             std::vector<SequenceEvent> events;
             controllers(events, 10, 1100);
             Rig rig;
             rig.publish(events, beatAt(4000));
             akSequencerEngineSetPlaying(rig.engine, true);
             size_t sent = rig.cycle(100).size();
             akSequencerEngineSetPlaying(rig.engine, false);
             rig.cycle(100);
             akSequencerEngineSeekTo(rig.engine, 0);
             akSequencerEngineSetPlaying(rig.engine, true);
             sent += rig.cycle(100).size();
             return Outcome{sent, akSequencerEngineDroppedMessages(rig.engine)};
         },
         {2048, 152}},
    };
    for (const Case& c : cases) {
        const Outcome outcome = c.play();
        EXPECT_EQ(outcome.sent, c.expected.sent) << c.name;
        EXPECT_EQ(outcome.dropped, c.expected.dropped) << c.name;
    }
}

// In a loop far shorter than a stretch, with its releases past the loop end, a stretch without room
// still releases every held note in the pass where its release first sounds: the same messages go
// out, and as many are dropped, whether the cycles cut the play pass by pass or hold many passes.
TEST(SequencerEngine, AFullStretchReleasesHeldNotesAcrossManyPasses) {
    // A loop of 3 frames: at its start four notes struck, then 1,100 controllers that fill the room
    // of the first pass of every stretch; the notes' releases sound from passes 5, 40, 300 and 41
    // on, two of them note-ons of velocity 0.
    const double length = beatAt(3);
    std::vector<SequenceEvent> events;
    for (int n = 0; n < 4; ++n) events.push_back({uint8_t(0x90 | n), uint8_t(60 + n), 100, 0});
    for (int i = 0; i < 1100; ++i) events.push_back({0xB0, 7, uint8_t(i % 128), beatAt(0)});
    const int firstPasses[] = {5, 40, 300, 41};
    const auto release = [](int n) { return uint8_t((n % 2 ? 0x90 : 0x80) | n); };
    for (int n = 0; n < 4; ++n)
        events.push_back({release(n), uint8_t(60 + n), 0, firstPasses[n] * length + beatAt(n % 3)});
    // The first stretch releases three notes at the frame of their place in their first pass; the
    // second strikes them again at its first pass (frame 513) and releases them at once, and the
    // fourth note in pass 300.
    const std::vector<Sent> early = {{15, release(0), 60, 0},    {121, release(1), 61, 0}, {123, release(3), 63, 0},
                                     {513, release(0), 60, 0},   {513, release(3), 63, 0}, {514, release(1), 61, 0},
                                     {902, release(2), 62, 0}};
    std::vector<Sent> reference;
    uint64_t referenceDropped = 0;
    for (const uint32_t cycle : {1u, 2u, 64u, 512u, 4096u}) {
        SCOPED_TRACE(cycle);
        Rig rig;
        rig.publish(events, length);
        akSequencerEngineSetPlaying(rig.engine, true);
        std::vector<Sent> sent;
        size_t allocations = 0;
        for (int64_t start = 0; start < 4096; start += cycle)
            for (Sent s : rig.cycle(cycle, &allocations)) {
                s.offset += start;
                sent.push_back(s);
            }
        EXPECT_EQ(allocations, 0u);
        std::vector<Sent> releases;
        std::copy_if(sent.begin(), sent.end(), std::back_inserter(releases),
                     [](const Sent& s) { return s.status != 0xB0 && s.data2 == 0 && s.offset < 1024; });
        EXPECT_EQ(releases, early);
        EXPECT_EQ(sent.size(), 8 * 1024 + 3 + 7 * 4) << "8 full stretches; releases: 3 in the first, 4 in each other";
        if (reference.empty()) {
            reference = sent;
            referenceDropped = akSequencerEngineDroppedMessages(rig.engine);
            continue;
        }
        EXPECT_EQ(sent, reference);
        EXPECT_EQ(akSequencerEngineDroppedMessages(rig.engine), referenceDropped);
    }
    // Every pass holds 1,104 events, and each release from its first pass on.
    uint64_t due = 0;
    for (int64_t pass = 0; pass * 3 < 4096; ++pass) {
        due += 1104;
        for (int n = 0; n < 4; ++n) due += pass >= firstPasses[n] && pass * 3 + n % 3 < 4096;
    }
    EXPECT_EQ(referenceDropped, due - reference.size());
}

// Events past the loop end sound from their own pass on, however the play head gets there: seeks
// far forward and back (each opening or closing hundreds of them at once) and small steps give the
// same events as the model. 2,000 events on 8 frames of a loop, event k at frame k % 8 from pass
// k / 8 on; each cycle is one frame, so it sends every event of that frame open in its pass.
TEST(SequencerEngine, SeeksFarAlongTheLoopOpenTheEventsOfTheirPass) {
    const double length = beatAt(8);
    std::vector<SequenceEvent> events;
    for (int k = 0; k < 2000; ++k)
        events.push_back({uint8_t(0xB0 | (k % 16)), uint8_t(k / 16), 1, (k / 8) * length + beatAt(k % 8)});
    Rig rig;
    rig.publish(events, length);
    akSequencerEngineSetPlaying(rig.engine, true);
    size_t allocations = 0;
    const struct {
        int pass, frame;
        bool seek;
    } steps[] = {{200, 3, true}, {200, 4, false}, {10, 5, true}, {11, 5, true}, {249, 0, true}, {249, 1, false}, {0, 7, true}};
    for (const auto& step : steps) {
        SCOPED_TRACE(std::to_string(step.pass) + ":" + std::to_string(step.frame));
        if (step.seek) akSequencerEngineSeekTo(rig.engine, beatAt(step.pass * 8 + step.frame));
        std::vector<int> sent;
        for (const Sent& s : rig.cycle(1, &allocations)) sent.push_back(s.data1 * 16 + (s.status & 0x0F));
        std::sort(sent.begin(), sent.end());
        std::vector<int> expected;
        for (int k = step.frame; k / 8 <= step.pass && k < 2000; k += 8) expected.push_back(k);
        EXPECT_EQ(sent, expected);
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(akSequencerEngineDroppedMessages(rig.engine), 0u);
}

// A held note with many releases past the loop end, all first sounding in one pass: a stretch
// without room releases it at the earliest of them in that pass, not at any other.
TEST(SequencerEngine, AFullStretchReleasesAHeldNoteAtItsEarliestRelease) {
    const double length = beatAt(16);
    std::vector<SequenceEvent> events = {{0x90, 60, 100, 0}};
    for (int i = 0; i < 1100; ++i) events.push_back({0xB0, 7, uint8_t(i % 128), beatAt(0)});
    for (int frame = 14; frame >= 2; --frame) events.push_back({0x80, 60, uint8_t(frame), 3 * length + beatAt(frame)});
    Rig rig;
    rig.publish(events, length);
    akSequencerEngineSetPlaying(rig.engine, true);
    const std::vector<Sent> sent = rig.cycle(512);
    ASSERT_EQ(sent.size(), kSequencerMessagesPerStretch + 1);
    EXPECT_EQ(sent.back(), (Sent{3 * 16 + 2, 0x80, 60, 2})) << "pass 3, frame 2";
}
