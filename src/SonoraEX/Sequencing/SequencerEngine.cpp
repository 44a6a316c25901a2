#include "SonoraEX/Sequencing/SequencerEngine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <utility>
#include <vector>

namespace sonora {

namespace {

using platform::AUEventSampleTime;
using platform::AUEventSampleTimeImmediate;

// More completed passes than any event can lie past the loop end.
constexpr int64_t kMaxPasses = int64_t(1) << 31;
// The tempo a publication without one (NaN) gets.
constexpr double kDefaultTempo = 120;

// Events by their place, a beat that rises along the list: list indices and places. A place
// converts to frames at whatever tempo, and the frames rise along the list too, so a window of
// frames is found by search.
struct Places {
    std::vector<size_t> index;
    std::vector<double> place;

    size_t size() const { return index.size(); }
};

// Which of the events past the loop end sound in the pass at hand (their first pass is at most
// the pass's): a count per place (a Fenwick tree over `Places` positions), brought up to date
// event by event as the pass moves. Render side only, after publication.
struct PassGate {
    // Each event's first pass, by its position in the Places.
    std::vector<int64_t> firstPass;
    // The positions by first pass.
    std::vector<size_t> byFirstPass;
    std::vector<uint32_t> tree;
    // How many of byFirstPass are counted in the tree.
    size_t open = 0;

    void add(size_t position, int delta) {
        for (size_t i = position + 1; i < tree.size(); i += i & (~i + 1)) tree[i] = uint32_t(int64_t(tree[i]) + delta);
    }
    // Open events among positions [0, position).
    size_t before(size_t position) const {
        size_t sum = 0;
        for (size_t i = position; i > 0; i -= i & (~i + 1)) sum += tree[i];
        return sum;
    }
    // The position of the open event with `rank` open events before it.
    size_t nth(size_t rank) const {
        size_t at = 0;
        size_t step = 1;
        while (step * 2 < tree.size()) step *= 2;
        for (; step > 0; step /= 2)
            if (at + step < tree.size() && tree[at + step] <= rank) {
                at += step;
                rank -= tree[at];
            }
        return at;
    }
    // The first passes summed along byFirstPass: passSum[i] is the sum of the first i.
    std::vector<int64_t> passSum;

    // How many events sound in each of the passes [from, to), summed, without opening them.
    uint64_t openOver(int64_t from, int64_t to) const {
        const auto upTo = [this](int64_t pass) {
            return size_t(std::partition_point(byFirstPass.begin(), byFirstPass.end(),
                                               [this, pass](size_t p) { return firstPass[p] <= pass; }) -
                          byFirstPass.begin());
        };
        // Events open from `from` on count in every pass; those first open at f < to, in to - f.
        const size_t always = upTo(from), some = upTo(to - 1);
        return uint64_t(always) * uint64_t(to - from) + uint64_t(some - always) * uint64_t(to) -
               uint64_t(passSum[some] - passSum[always]);
    }
    void openFor(int64_t pass) {
        // A jump across many first passes (a seek) recounts the tree in one sweep instead.
        const size_t target = size_t(std::partition_point(byFirstPass.begin(), byFirstPass.end(),
                                                          [this, pass](size_t p) { return firstPass[p] <= pass; }) -
                                     byFirstPass.begin());
        if ((target > open ? target - open : open - target) > byFirstPass.size() / 16 + 64) {
            for (size_t i = 1; i < tree.size(); ++i) tree[i] = firstPass[i - 1] <= pass ? 1 : 0;
            for (size_t i = 1; i < tree.size(); ++i)
                if (const size_t parent = i + (i & (~i + 1)); parent < tree.size()) tree[parent] += tree[i];
            open = target;
            return;
        }
        while (open < byFirstPass.size() && firstPass[byFirstPass[open]] <= pass) add(byFirstPass[open++], 1);
        while (open > 0 && firstPass[byFirstPass[open - 1]] > pass) add(byFirstPass[--open], -1);
    }
};

// The smallest first pass over any range of a list of events past the loop end, so the first of
// them that sounds in a pass is found by descent instead of by walking the ones that do not yet.
struct PassMinimum {
    size_t leaves = 1;
    std::vector<int64_t> tree = std::vector<int64_t>(2, std::numeric_limits<int64_t>::max());

    void build(const std::vector<int64_t>& passes) {
        while (leaves < passes.size()) leaves *= 2;
        tree.assign(2 * leaves, std::numeric_limits<int64_t>::max());
        std::copy(passes.begin(), passes.end(), tree.begin() + ptrdiff_t(leaves));
        for (size_t node = leaves - 1; node > 0; --node) tree[node] = std::min(tree[2 * node], tree[2 * node + 1]);
    }
    // The first i in [from, to) whose pass is at most `pass`; `to` when there is none.
    size_t firstAtMost(size_t from, size_t to, int64_t pass) const {
        // The nodes that cover the range from its right end, met right to left.
        size_t right[2 * 64];
        size_t rights = 0;
        for (size_t l = from + leaves, r = to + leaves; l < r; l /= 2, r /= 2) {
            if (l & 1) {
                if (tree[l] <= pass) return descend(l, pass);
                ++l;
            }
            if (r & 1) right[rights++] = --r;
        }
        while (rights > 0)
            if (const size_t node = right[--rights]; tree[node] <= pass) return descend(node, pass);
        return to;
    }

private:
    size_t descend(size_t node, int64_t pass) const {
        while (node < leaves) node = tree[2 * node] <= pass ? 2 * node : 2 * node + 1;
        return node - leaves;
    }
};

// What an event does to the held notes, decided once when its list is published: a note-on of
// velocity 0 releases its note like a note-off (most MIDI files end notes so).
enum class NoteKind : uint8_t { other, strike, release };

NoteKind noteKind(const SequenceEvent& event) {
    switch (event.status & 0xF0) {
    case 0x90: return event.data2 == 0 ? NoteKind::release : NoteKind::strike;
    case 0x80: return NoteKind::release;
    default: return NoteKind::other;
    }
}

// A note of one channel: 16 × 128 of them. Note numbers are seven bits; a wider data byte must not
// reach past the set.
constexpr size_t kNotes = 16 * 128;
size_t noteOf(const SequenceEvent& event) { return size_t(event.status & 0x0F) * 128 + (event.data1 & 0x7F); }

// Where each note is released in a Places, so that a stretch without room finds the release of
// every held note without walking the events it may not send: the positions of note n's releases,
// ascending, are positions[begin[n]] to positions[begin[n + 1]].
struct Releases {
    std::vector<size_t> positions;
    std::vector<size_t> begin = std::vector<size_t>(kNotes + 1, 0);
    // For the events past the loop end: each release's first pass, by its index in `positions`, and
    // the first pass in which each note has one.
    PassMinimum passes;
    std::vector<int64_t> firstPassOf;
};

// What the user side publishes: never changed afterwards, except the tempo and the loop length in
// frames, which the render side rewrites on a tempo command, and the pass gate's counts.
struct SequenceSnapshot {
    double sampleRate = 44100;
    std::vector<SequenceEvent> events;
    SequenceSettings settings;
    platform::AUScheduleMIDIEventBlock midiBlock;

    // The events that sound from the first pass on (every event when not looping) at their place:
    // looping, the beat (before the loop end; exactly at it: 0); not looping, the beat as it is.
    Places first;
    // The events past the loop end at their beat modulo the loop length, and from which pass on
    // each sounds.
    Places later;
    PassGate gate;
    // Each event's kind, by its index in the list.
    std::vector<NoteKind> kinds;
    // The releases among `first` and among `later`, note by note.
    Releases firstReleases, laterReleases;
    // The loop length in frames at the current tempo.
    int64_t loopFrames = 0;
};

struct SnapshotHolder {
    std::atomic<uint8_t> done{0};
    SequenceSnapshot snapshot;
};

// NaN in a float field: unset.
struct SequencerCommand {
    bool notesOff = false;
    double seekPosition = std::numeric_limits<double>::quiet_NaN();
    double tempo = std::numeric_limits<double>::quiet_NaN();
};

// The positions of one piece's events in the two Places: [begin, end) of `first` and of `later`,
// and, for a piece that starts a pass, the events at the loop's last frame.
struct Window {
    size_t begin = 0, end = 0, lastBegin = 0, lastEnd = 0;
    size_t laterBegin = 0, laterEnd = 0, laterLastBegin = 0, laterLastEnd = 0;
};

// A held note's release that a stretch without room sends: its offset in the cycle, then what
// orders the events of one frame.
struct Release {
    int64_t offset = 0;
    double place = 0;
    size_t listIndex = 0;

    bool operator<(const Release& other) const {
        if (offset != other.offset) return offset < other.offset;
        if (place != other.place) return place < other.place;
        return listIndex < other.listIndex;
    }
};

}  // namespace

class SequencerEngineImpl {
public:
    static constexpr uint64_t capacity = 1024;

    SequencerEngineImpl() : commands_(std::make_unique<SequencerCommand[]>(capacity)) {}

    ~SequencerEngineImpl() {
        allNotesOff();
        for (SnapshotHolder* holder : publishedHolders_) delete holder;
    }

    SequencerEngineImpl(const SequencerEngineImpl&) = delete;
    SequencerEngineImpl& operator=(const SequencerEngineImpl&) = delete;

    // --- User side ---

    void publish(const SequenceEvent* events, size_t count, platform::AUScheduleMIDIEventBlock block,
                 SequenceSettings settings, double sampleRate) {
        auto* holder = new SnapshotHolder;
        holder->snapshot.sampleRate = sampleRate;
        if (events && count > 0) holder->snapshot.events.assign(events, events + count);
        const double tempo = clampedSequencerTempo(settings.tempo);
        settings.tempo = std::isnan(tempo) ? kDefaultTempo : tempo;
        holder->snapshot.settings = settings;
        holder->snapshot.midiBlock = std::move(block);
        index(holder->snapshot);
        // A snapshot the render side has not taken is nobody's but ours: it is replaced, not kept,
        // so building a list edit by edit on an engine that does not render holds one snapshot.
        if (SnapshotHolder* untaken = newestHolder_.exchange(holder, std::memory_order_acq_rel)) {
            publishedHolders_.pop_back();
            delete untaken;
        }
        publishedHolders_.push_back(holder);
        retire();
    }

    void queue(const SequencerCommand& command) {
        const uint64_t write = writeIndex_.load(std::memory_order_relaxed);
        const uint64_t next = (write + 1) % capacity;
        if (next == readIndex_.load(std::memory_order_acquire)) return;  // full: dropped
        commands_[write] = command;
        writeIndex_.store(next, std::memory_order_release);
    }

    void setPlaying(bool playing) { isPlaying_.store(playing, std::memory_order_release); }
    bool isPlaying() const { return isPlaying_.load(std::memory_order_acquire); }
    double position() const { return beatPosition_.load(std::memory_order_acquire); }
    uint64_t dropped() const { return dropped_.load(std::memory_order_acquire); }

    // The render side no longer runs (its observer is gone): silence what it left sounding.
    void silence() { allNotesOff(); }

    // --- Render side ---

    void process(uint32_t frameCount) {
        // Taking the newest snapshot empties the slot: what the user side finds there afterwards was
        // never taken.
        if (SnapshotHolder* newest = newestHolder_.exchange(nullptr, std::memory_order_acq_rel)) {
            if (currentHolder_) currentHolder_->done.store(1, std::memory_order_release);
            currentHolder_ = newest;
            windowValid_ = false;
        }
        if (!currentHolder_) return;
        SequenceSnapshot& snapshot = currentHolder_->snapshot;
        drainCommands(snapshot);

        const int64_t L = snapshot.loopFrames;
        const bool playing = isPlaying_.load(std::memory_order_acquire);
        if (playing && !wasPlaying_) {
            stretchLeft_ = kSequencerStretchFrames;
            room_ = kSequencerMessagesPerStretch;
        }
        wasPlaying_ = playing;
        if (playing) {
            const bool looping = snapshot.settings.loopEnabled;
            // A loop shorter than one frame has nothing to play: it ends like a finished pass.
            if ((!looping && playhead_ >= L) || (looping && L < 1)) {
                isPlaying_.store(false, std::memory_order_release);
                wasPlaying_ = false;
                allNotesOff();
                return;
            }
            sendEvents(snapshot, frameCount);
            playhead_ += frameCount;
            if (cycleDropped_ > 0) dropped_.fetch_add(std::exchange(cycleDropped_, 0), std::memory_order_acq_rel);
        }
        const double tempo = snapshot.settings.tempo;
        beatPosition_.store((tempo / 60) * (exactFrameInLoop(L) / snapshot.sampleRate), std::memory_order_release);
    }

private:
    // User side: every event's place, and the order of places.
    static void index(SequenceSnapshot& snapshot) {
        const std::vector<SequenceEvent>& events = snapshot.events;
        const double length = snapshot.settings.length;
        const bool fold = snapshot.settings.loopEnabled && length > 0;
        struct Entry {
            double place;
            int64_t firstPass;
            size_t index;
        };
        std::vector<Entry> first, later;
        for (size_t i = 0; i < events.size(); ++i) {
            const double beat = std::isnan(events[i].beat) ? 0 : events[i].beat;
            if (!fold || beat < length) {
                first.push_back({beat, 0, i});
            } else if (beat == length) {
                first.push_back({0, 0, i});
            } else {
                const double place = std::fmod(beat, length);
                if (std::isnan(place)) continue;  // at infinity: never due
                const double passes = std::round((beat - place) / length);
                later.push_back({place, int64_t(std::min(passes, double(kMaxPasses))), i});
            }
        }
        const auto byPlace = [](const Entry& a, const Entry& b) {
            return a.place != b.place ? a.place < b.place : a.index < b.index;
        };
        if (!std::is_sorted(first.begin(), first.end(), byPlace)) std::sort(first.begin(), first.end(), byPlace);
        std::sort(later.begin(), later.end(), byPlace);
        const auto fill = [](Places& places, const std::vector<Entry>& entries) {
            for (const Entry& entry : entries) {
                places.index.push_back(entry.index);
                places.place.push_back(entry.place);
            }
        };
        fill(snapshot.first, first);
        fill(snapshot.later, later);
        PassGate& gate = snapshot.gate;
        for (const Entry& entry : later) gate.firstPass.push_back(entry.firstPass);
        gate.byFirstPass.resize(later.size());
        std::iota(gate.byFirstPass.begin(), gate.byFirstPass.end(), size_t(0));
        std::stable_sort(gate.byFirstPass.begin(), gate.byFirstPass.end(),
                         [&gate](size_t a, size_t b) { return gate.firstPass[a] < gate.firstPass[b]; });
        gate.tree.assign(later.size() + 1, 0);
        gate.passSum.assign(later.size() + 1, 0);
        for (size_t i = 0; i < later.size(); ++i)
            gate.passSum[i + 1] = gate.passSum[i] + gate.firstPass[gate.byFirstPass[i]];
        snapshot.kinds.resize(events.size());
        std::transform(events.begin(), events.end(), snapshot.kinds.begin(), noteKind);
        indexReleases(snapshot, snapshot.first, snapshot.firstReleases, nullptr);
        indexReleases(snapshot, snapshot.later, snapshot.laterReleases, &gate);
        snapshot.loopFrames = sequencerFrame(length, snapshot.settings.tempo, snapshot.sampleRate);
    }

    // The releases among `places`, note by note (a counting sort keeps each note's ascending); with
    // the gate, the passes from which they sound.
    static void indexReleases(const SequenceSnapshot& snapshot, const Places& places, Releases& releases,
                              const PassGate* gate) {
        const auto isRelease = [&](size_t k) { return snapshot.kinds[places.index[k]] == NoteKind::release; };
        const auto note = [&](size_t k) { return noteOf(snapshot.events[places.index[k]]); };
        std::vector<size_t>& begin = releases.begin;
        for (size_t k = 0; k < places.size(); ++k)
            if (isRelease(k)) ++begin[note(k) + 1];
        std::partial_sum(begin.begin(), begin.end(), begin.begin());
        releases.positions.resize(begin[kNotes]);
        std::vector<size_t> next(begin.begin(), begin.end() - 1);
        for (size_t k = 0; k < places.size(); ++k)
            if (isRelease(k)) releases.positions[next[note(k)]++] = k;
        if (!gate) return;
        std::vector<int64_t> passes(releases.positions.size());
        for (size_t i = 0; i < passes.size(); ++i) passes[i] = gate->firstPass[releases.positions[i]];
        releases.passes.build(passes);
        releases.firstPassOf.assign(kNotes, std::numeric_limits<int64_t>::max());
        for (size_t n = 0; n < kNotes; ++n)
            for (size_t i = begin[n]; i < begin[n + 1]; ++i)
                releases.firstPassOf[n] = std::min(releases.firstPassOf[n], passes[i]);
    }

    int64_t frameInLoop(int64_t L) const {
        if (playhead_ == 0 || L <= 0) return 0;
        if (playhead_ < 0) return playhead_;
        return playhead_ % L;
    }

    // The position inside the loop with the part of a frame that tempo changes leave over.
    double exactFrameInLoop(int64_t L) const { return double(frameInLoop(L)) + playheadFraction_; }

    void drainCommands(SequenceSnapshot& snapshot) {
        const uint64_t write = writeIndex_.load(std::memory_order_acquire);
        // Of the tempo changes in a row only the last one is applied; a seek between them is
        // converted at the tempo in force where it was queued.
        double tempo = std::numeric_limits<double>::quiet_NaN();
        for (uint64_t i = readIndex_.load(std::memory_order_relaxed); i != write; i = (i + 1) % capacity) {
            const SequencerCommand& command = commands_[i];
            if (command.notesOff) allNotesOff();
            if (!std::isnan(command.seekPosition)) {
                if (!std::isnan(tempo)) setTempo(snapshot, std::exchange(tempo, std::numeric_limits<double>::quiet_NaN()));
                playhead_ = sequencerFrame(command.seekPosition, snapshot.settings.tempo, snapshot.sampleRate);
                playheadFraction_ = 0;
            }
            if (!std::isnan(command.tempo)) tempo = command.tempo;
        }
        if (!std::isnan(tempo)) setTempo(snapshot, tempo);
        readIndex_.store(write, std::memory_order_release);
    }

    // The position inside the loop stays, with its fraction of a frame: truncating here would move
    // the play head back by up to a frame at every change. The count of completed passes stays
    // too, so the passes that follow still play the events that lie past the loop end.
    void setTempo(SequenceSnapshot& snapshot, double tempo) {
        SequenceSettings& settings = snapshot.settings;
        const int64_t oldLoop = snapshot.loopFrames;
        const int64_t passes =
            settings.loopEnabled && playhead_ > 0 && oldLoop > 0 ? std::min<int64_t>(playhead_ / oldLoop, kMaxPasses) : 0;
        const double F = exactFrameInLoop(oldLoop);
        const double beats = (settings.tempo / 60) * (F / snapshot.sampleRate);
        settings.tempo = tempo;
        snapshot.loopFrames = sequencerFrame(settings.length, tempo, snapshot.sampleRate);
        windowValid_ = false;
        const double frame = beats / settings.tempo * 60 * snapshot.sampleRate;
        if (std::isfinite(frame)) {
            const double whole = std::floor(std::clamp(frame, -2147483648.0, 2147483647.0));
            playhead_ = int64_t(whole) + (snapshot.loopFrames > 0 ? passes * snapshot.loopFrames : 0);
            playheadFraction_ = std::clamp(frame - whole, 0.0, std::nextafter(1.0, 0.0));
        } else {
            playhead_ = 0;
            playheadFraction_ = 0;
        }
    }

    // Sends what lies in the cycle [playhead, playhead + frameCount), cut at every stretch boundary
    // of the play's clock: each stretch has its own room.
    void sendEvents(SequenceSnapshot& snapshot, uint32_t frameCount) {
        const int64_t start = playhead_;
        const int64_t end = start + frameCount;
        for (int64_t at = start; at < end;) {
            const int64_t until = std::min(end, at + stretchLeft_);
            sendSpan(snapshot, at, until, start);
            stretchLeft_ -= until - at;
            at = until;
            if (stretchLeft_ == 0) {
                stretchLeft_ = kSequencerStretchFrames;
                room_ = kSequencerMessagesPerStretch;
            }
        }
    }

    // Sends what lies in [from, to) of the play head, `start` being the cycle's first frame.
    // Looping, the span is cut at every pass boundary and each pass's piece sends its events, passes
    // in order; a piece before frame 0 (a count-in) sends the events placed before the start. Once
    // the stretch has no room left, the rest of the span only releases held notes.
    void sendSpan(SequenceSnapshot& snapshot, int64_t from, int64_t to, int64_t start) {
        if (!snapshot.settings.loopEnabled) {
            sendPiece(snapshot, from, to, start, -1);
            return;
        }
        const int64_t L = snapshot.loopFrames;
        int64_t at = from;
        if (at < 0) {
            const int64_t until = std::min<int64_t>(to, 0);
            sendPiece(snapshot, at, until, start, -1);
            at = until;
        }
        while (at < to) {
            if (room_ == 0) {
                releaseSpan(snapshot, at, to, start);
                return;
            }
            const int64_t pass = at / L;
            const int64_t passStart = pass * L;
            const int64_t until = std::min(to, passStart + L);
            sendPiece(snapshot, at - passStart, until - passStart, start - passStart, pass);
            at = until;
        }
    }

    // The first position in `places` whose frame is at least `frame`.
    static size_t lowerBound(const SequenceSnapshot& snapshot, const Places& places, int64_t frame) {
        const double tempo = snapshot.settings.tempo;
        const double rate = snapshot.sampleRate;
        return size_t(std::partition_point(places.place.begin(), places.place.end(),
                                           [=](double place) { return sequencerFrame(place, tempo, rate) < frame; }) -
                      places.place.begin());
    }

    // The events placed in [from, to): `pass` is -1 for a piece without loop passes (not looping,
    // or a count-in). A piece that starts a pass also takes the events at the loop's last frame.
    // Kept from one piece to the next: a loop shorter than a cycle asks for the same one again.
    const Window& window(const SequenceSnapshot& snapshot, int64_t from, int64_t to, bool passes) {
        if (windowValid_ && windowFrom_ == from && windowTo_ == to && windowPasses_ == passes) return window_;
        Window& w = window_;
        w = Window{};
        w.begin = lowerBound(snapshot, snapshot.first, from);
        w.end = lowerBound(snapshot, snapshot.first, to);
        if (passes) {
            const int64_t L = snapshot.loopFrames;
            w.laterBegin = lowerBound(snapshot, snapshot.later, from);
            w.laterEnd = lowerBound(snapshot, snapshot.later, to);
            if (from == 0) {
                w.lastBegin = lowerBound(snapshot, snapshot.first, L);
                w.lastEnd = snapshot.first.size();
                w.laterLastBegin = lowerBound(snapshot, snapshot.later, L);
                w.laterLastEnd = snapshot.later.size();
            }
        }
        windowFrom_ = from;
        windowTo_ = to;
        windowPasses_ = passes;
        windowValid_ = true;
        return w;
    }

    // One run of a piece's due events, in the order of their places: a window of `first` or of
    // `later`, or the events at the loop's last frame, which sound at frame 0 of the pass.
    struct Run {
        const Places* places;
        size_t at, end;
        bool atLastFrame;
        bool gated;
        int64_t frame = 0;

        double place() const { return places->place[at]; }
        size_t listIndex() const { return places->index[at]; }
    };
    using Runs = std::array<Run, 4>;

    static Runs runsOf(const SequenceSnapshot& snapshot, const Window& w) {
        return {{{&snapshot.first, w.begin, w.end, false, false},
                 {&snapshot.first, w.lastBegin, w.lastEnd, true, false},
                 {&snapshot.later, w.laterBegin, w.laterEnd, false, true},
                 {&snapshot.later, w.laterLastBegin, w.laterLastEnd, true, true}}};
    }

    // How many events the window holds for pass `pass`: all of `first`'s, and those of `later` that
    // sound in it (the gate is brought to the pass).
    static size_t dueIn(SequenceSnapshot& snapshot, const Window& w, int64_t pass) {
        size_t due = (w.end - w.begin) + (w.lastEnd - w.lastBegin);
        if (w.laterEnd > w.laterBegin || w.laterLastEnd > w.laterLastBegin) {
            PassGate& gate = snapshot.gate;
            gate.openFor(pass);
            due += gate.before(w.laterEnd) - gate.before(w.laterBegin) + gate.before(w.laterLastEnd) -
                   gate.before(w.laterLastBegin);
        }
        return due;
    }

    // Moves the run to its next due event (past those of `later` that do not sound in `pass` yet,
    // skipped by their count, the gate being open for the pass) and takes that event's frame; at
    // its end, and false, when the run is done.
    static bool settle(const SequenceSnapshot& snapshot, Run& run, int64_t pass) {
        const PassGate& gate = snapshot.gate;
        if (run.gated && run.at < run.end && gate.firstPass[run.at] > pass) {
            const size_t rank = gate.before(run.at);
            run.at = rank < gate.before(run.end) ? gate.nth(rank) : run.end;
        }
        if (run.at >= run.end) {
            run.at = run.end;
            return false;
        }
        run.frame = run.atLastFrame ? 0 : sequencerFrame(run.place(), snapshot.settings.tempo, snapshot.sampleRate);
        return true;
    }

    // Sends the events of pass `pass` (-1: no pass) placed in [from, to), each at its frame less
    // `origin` (the cycle's first frame in the places' frame of reference), in time order: by frame,
    // events of one frame by their place, then by their place in the list. Each takes one of the
    // stretch's room, except a release of a held note, which always goes out (its note-on took the
    // room). Once the room is gone only the held notes' releases are looked up; the rest is counted
    // as dropped.
    void sendPiece(SequenceSnapshot& snapshot, int64_t from, int64_t to, int64_t origin, int64_t pass) {
        if (!snapshot.midiBlock) return;
        const Window& w = window(snapshot, from, to, pass >= 0);
        const size_t due = dueIn(snapshot, w, pass);
        if (due == 0) return;
        Runs runs = runsOf(snapshot, w);
        const auto before = [](const Run& a, const Run& b) {
            if (a.frame != b.frame) return a.frame < b.frame;
            const double pa = a.place(), pb = b.place();
            if (pa != pb) return pa < pb;
            return a.listIndex() < b.listIndex();
        };
        for (Run& run : runs) settle(snapshot, run, pass);
        size_t sent = 0;
        while (room_ > 0) {
            Run* next = nullptr;
            for (Run& run : runs)
                if (run.at < run.end && (!next || before(run, *next))) next = &run;
            if (!next) break;
            const size_t index = next->listIndex();
            const int64_t offset = next->frame - origin;
            ++next->at;
            settle(snapshot, *next, pass);
            const SequenceEvent& event = snapshot.events[index];
            const NoteKind kind = snapshot.kinds[index];
            if (!releasesHeldNote(event, kind)) --room_;
            send(snapshot, event, kind, offset);
            ++sent;
        }
        size_t found = 0;
        if (room_ == 0)
            forEachHeldNote(snapshot, [&](size_t note) {
                if (earliestRelease(snapshot, note, runs, pass, origin, releases_[found])) ++found;
            });
        cycleDropped_ += due - sent - sendReleases(snapshot, found);
    }

    // With no room left in the stretch: sends, in time order, the first release of each held note in
    // the passes of [at, to) of the play head, and counts everything else due there as dropped. The
    // whole passes between the first and the last are not walked: a note's first release in them lies
    // in the first of them, or else in the pass from which its earliest release past the loop end
    // sounds; what they hold is counted from the events' first passes.
    void releaseSpan(SequenceSnapshot& snapshot, int64_t at, int64_t to, int64_t start) {
        if (!snapshot.midiBlock) return;
        const int64_t L = snapshot.loopFrames;
        const int64_t headPass = at / L, tailPass = (to - 1) / L;
        const Window& first = window(snapshot, at - headPass * L, std::min(to - headPass * L, L), true);
        const Runs head = runsOf(snapshot, first);
        uint64_t due = dueIn(snapshot, first, headPass);
        // Passes [headPass + 1, tailPass) are whole.
        const bool wholePasses = tailPass > headPass + 1;
        Runs whole{}, tail{};
        if (wholePasses) {
            const Window& w = window(snapshot, 0, L, true);
            whole = runsOf(snapshot, w);
            due += uint64_t((w.end - w.begin) + (w.lastEnd - w.lastBegin)) * uint64_t(tailPass - headPass - 1) +
                   snapshot.gate.openOver(headPass + 1, tailPass);
        }
        if (tailPass > headPass) {
            const Window& w = window(snapshot, 0, to - tailPass * L, true);
            tail = runsOf(snapshot, w);
            due += dueIn(snapshot, w, tailPass);
        }
        size_t found = 0;
        forEachHeldNote(snapshot, [&](size_t note) {
            Release& release = releases_[found];
            if (earliestRelease(snapshot, note, head, headPass, start - headPass * L, release) ||
                (wholePasses && releaseInWholePasses(snapshot, note, whole, headPass + 1, tailPass, start, release)) ||
                (tailPass > headPass && earliestRelease(snapshot, note, tail, tailPass, start - tailPass * L, release)))
                ++found;
        });
        cycleDropped_ += due - sendReleases(snapshot, found);
    }

    // The earliest release of `note` in the whole passes [from, to), `runs` being a whole pass's.
    bool releaseInWholePasses(const SequenceSnapshot& snapshot, size_t note, const Runs& runs, int64_t from, int64_t to,
                              int64_t start, Release& out) const {
        const int64_t L = snapshot.loopFrames;
        if (earliestRelease(snapshot, note, runs, from, start - from * L, out)) return true;
        // No release of the note in `first`, nor one past the loop end sounding yet: the first pass
        // with one is the pass from which the earliest of those past the loop end sounds.
        const int64_t pass = std::max(from + 1, snapshot.laterReleases.firstPassOf[note]);
        return pass < to && earliestRelease(snapshot, note, runs, pass, start - pass * L, out);
    }

    // The earliest release of `note` among the runs' events still to come in pass `pass` (`origin`
    // as in sendPiece), at its offset in the cycle; false when there is none.
    bool earliestRelease(const SequenceSnapshot& snapshot, size_t note, const Runs& runs, int64_t pass, int64_t origin,
                         Release& out) const {
        bool found = false;
        for (const Run& run : runs) {
            if (run.at >= run.end) continue;
            const Releases& releases = run.gated ? snapshot.laterReleases : snapshot.firstReleases;
            const auto positions = releases.positions.begin();
            const auto noteEnd = positions + ptrdiff_t(releases.begin[note + 1]);
            const auto from = std::lower_bound(positions + ptrdiff_t(releases.begin[note]), noteEnd, run.at);
            const auto to = std::lower_bound(from, noteEnd, run.end);
            if (from == to) continue;
            const size_t end = size_t(to - positions);
            const size_t i = run.gated ? releases.passes.firstAtMost(size_t(from - positions), end, pass)
                                       : size_t(from - positions);
            if (i == end) continue;
            const size_t position = releases.positions[i];
            const double place = run.places->place[position];
            const int64_t frame =
                run.atLastFrame ? 0 : sequencerFrame(place, snapshot.settings.tempo, snapshot.sampleRate);
            const Release candidate{frame - origin, place, run.places->index[position]};
            if (!found || candidate < out) out = candidate;
            found = true;
        }
        return found;
    }

    // Sends the first `count` of releases_ in time order; returns how many went out.
    size_t sendReleases(const SequenceSnapshot& snapshot, size_t count) {
        std::sort(releases_.begin(), releases_.begin() + ptrdiff_t(count));
        for (size_t i = 0; i < count; ++i)
            send(snapshot, snapshot.events[releases_[i].listIndex], NoteKind::release, releases_[i].offset);
        return count;
    }

    // Each held note that the list releases somewhere.
    template <typename Visit>
    void forEachHeldNote(const SequenceSnapshot& snapshot, Visit&& visit) const {
        if (heldCount_ == 0) return;
        const auto released = [](const Releases& releases, size_t note) {
            return releases.begin[note] != releases.begin[note + 1];
        };
        for (size_t channel = 0; channel < 16; ++channel)
            for (size_t word = 0; word < 2; ++word)
                for (uint64_t bits = playingNotes_[channel][word]; bits != 0; bits &= bits - 1)
                    if (const size_t note = channel * 128 + word * 64 + size_t(std::countr_zero(bits));
                        released(snapshot.firstReleases, note) || released(snapshot.laterReleases, note))
                        visit(note);
    }

    // The word of playingNotes_ that holds the event's note, and its bit there. Note numbers are
    // seven bits; a wider data byte must not reach past the set.
    uint64_t& heldWord(const SequenceEvent& event) {
        return playingNotes_[event.status & 0x0F][(event.data1 & 0x7F) / 64];
    }
    static uint64_t heldBit(const SequenceEvent& event) { return uint64_t(1) << ((event.data1 & 0x7F) % 64); }

    bool releasesHeldNote(const SequenceEvent& event, NoteKind kind) {
        return kind == NoteKind::release && (heldWord(event) & heldBit(event));
    }

    void send(const SequenceSnapshot& snapshot, const SequenceEvent& event, NoteKind kind, int64_t offset) {
        if (!snapshot.midiBlock) return;
        uint64_t& word = heldWord(event);
        const uint64_t bit = heldBit(event);
        if (kind == NoteKind::strike && !(word & bit)) {
            word |= bit;
            ++heldCount_;
        }
        if (kind == NoteKind::release && (word & bit)) {
            word &= ~bit;
            --heldCount_;
        }
        const uint8_t bytes[3] = {event.status, event.data1, event.data2};
        snapshot.midiBlock(AUEventSampleTimeImmediate + offset, 0, 3, bytes);
    }

    // A note-off for every held note of every channel: channel by channel, each from note 127 down.
    // They always go out, whatever their number: the unit's MIDI queue has room for all of them.
    void allNotesOff() {
        const SequenceSnapshot* snapshot = currentHolder_ ? &currentHolder_->snapshot : nullptr;
        for (unsigned channel = 0; channel < 16; ++channel) {
            uint64_t* words = playingNotes_[channel];
            if ((words[0] | words[1]) == 0) continue;
            for (int note = 127; note >= 0; --note) {
                if (!(words[note / 64] & (uint64_t(1) << (note % 64)))) continue;
                if (snapshot) send(*snapshot, {uint8_t(0x80 | channel), uint8_t(note), 0, 0}, NoteKind::release, 1);
                words[note / 64] &= ~(uint64_t(1) << (note % 64));
            }
        }
        heldCount_ = 0;
    }

    // Frees every holder up to the newest one the render side has let go of; the newest
    // published holder stays.
    void retire() {
        for (size_t i = publishedHolders_.size() - 1; i-- > 0;) {
            if (!publishedHolders_[i]->done.load(std::memory_order_acquire)) continue;
            for (size_t j = 0; j <= i; ++j) delete publishedHolders_[j];
            publishedHolders_.erase(publishedHolders_.begin(), publishedHolders_.begin() + ptrdiff_t(i) + 1);
            return;
        }
    }

    // The notes for which a note-on went out and no note-off yet: per channel, note n is bit n % 64
    // of word n / 64.
    uint64_t playingNotes_[16][2] = {};
    int64_t playhead_ = 0;
    // The part of a frame past playhead_, in [0, 1): left over by tempo changes.
    double playheadFraction_ = 0;
    // How many bits of playingNotes_ are set.
    unsigned heldCount_ = 0;
    // What the stretch at hand may still send, and its frames still to come. A play's stretches
    // count from its first cycle.
    size_t room_ = kSequencerMessagesPerStretch;
    int64_t stretchLeft_ = kSequencerStretchFrames;
    // The render side played in its last cycle.
    bool wasPlaying_ = false;
    std::atomic<uint64_t> dropped_{0};
    // Dropped in the cycle at hand, added to dropped_ at its end.
    uint64_t cycleDropped_ = 0;
    std::atomic<bool> isPlaying_{false};
    std::atomic<SnapshotHolder*> newestHolder_{nullptr};
    std::vector<SnapshotHolder*> publishedHolders_;
    SnapshotHolder* currentHolder_ = nullptr;
    std::unique_ptr<SequencerCommand[]> commands_;
    std::atomic<uint64_t> writeIndex_{0};
    std::atomic<uint64_t> readIndex_{0};
    std::atomic<double> beatPosition_{0};
    // The held notes' releases a stretch without room finds, one at most per note.
    std::array<Release, kNotes> releases_;
    // The last piece's window, valid for the same snapshot and tempo.
    Window window_;
    int64_t windowFrom_ = 0;
    int64_t windowTo_ = 0;
    bool windowPasses_ = false;
    bool windowValid_ = false;
};

struct SequencerEngineHandle {
    SequencerEngineImpl* object;
    std::shared_ptr<SequencerEngineImpl> reference;
};

int32_t saturatedInt32(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return int32_t(value);
}

SequencerEngineRef akSequencerEngineCreate() {
    auto engine = std::make_shared<SequencerEngineImpl>();
    return new SequencerEngineHandle{engine.get(), engine};
}

void akSequencerEngineRelease(SequencerEngineRef engine) {
    if (!engine) return;
    engine->object->silence();
    delete engine;
}

platform::AURenderObserver akSequencerEngineUpdateSequence(SequencerEngineRef engine, const SequenceEvent* events,
                                                           size_t eventCount, platform::AUScheduleMIDIEventBlock block,
                                                           SequenceSettings settings, double sampleRate) {
    engine->object->publish(events, eventCount, std::move(block), settings, sampleRate);
    std::shared_ptr<SequencerEngineImpl> reference = engine->reference;
    return [reference](platform::AudioUnitRenderActionFlags flags, const platform::AudioTimeStamp*,
                       platform::AUAudioFrameCount frameCount, platform::NSInteger) {
        if (flags == platform::kAudioUnitRenderAction_PreRender) reference->process(frameCount);
    };
}

double akSequencerEngineGetPosition(SequencerEngineRef engine) { return engine->object->position(); }

void akSequencerEngineSeekTo(SequencerEngineRef engine, double position) {
    engine->object->queue({false, position, std::numeric_limits<double>::quiet_NaN()});
}

void akSequencerEngineSetPlaying(SequencerEngineRef engine, bool playing) { engine->object->setPlaying(playing); }

bool akSequencerEngineIsPlaying(SequencerEngineRef engine) { return engine->object->isPlaying(); }

void akSequencerEngineStopPlayingNotes(SequencerEngineRef engine) {
    engine->object->queue({true, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()});
}

void akSequencerEngineSetTempo(SequencerEngineRef engine, double tempo) {
    tempo = clampedSequencerTempo(tempo);
    if (std::isnan(tempo)) return;
    engine->object->queue({false, std::numeric_limits<double>::quiet_NaN(), tempo});
}

uint64_t akSequencerEngineDroppedMessages(SequencerEngineRef engine) { return engine->object->dropped(); }

double clampedSequencerTempo(double bpm) {
    if (std::isnan(bpm)) return bpm;
    return std::min(std::max(bpm, kMinimumSequencerTempo), kMaximumSequencerTempo);
}

}  // namespace sonora
