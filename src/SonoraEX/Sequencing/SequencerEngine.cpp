#include "SonoraEX/Sequencing/SequencerEngine.h"

#include <algorithm>
#include <atomic>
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
    // The first pass from which every event sounds: the passes from it on are all alike.
    int64_t allOpenFrom() const { return byFirstPass.empty() ? 0 : firstPass[byFirstPass.back()]; }
    void openFor(int64_t pass) {
        while (open < byFirstPass.size() && firstPass[byFirstPass[open]] <= pass) add(byFirstPass[open++], 1);
        while (open > 0 && firstPass[byFirstPass[open - 1]] > pass) add(byFirstPass[--open], -1);
    }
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
    // The positions in `first` and in `later` of the note-offs, ascending: where a stretch has no
    // room left, only these may still go out (releasing held notes).
    std::vector<size_t> firstNoteOffs, laterNoteOffs;

    bool hasNoteOffs() const { return !firstNoteOffs.empty() || !laterNoteOffs.empty(); }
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
        newestHolder_.exchange(holder, std::memory_order_acq_rel);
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
        SnapshotHolder* newest = newestHolder_.load(std::memory_order_acquire);
        if (newest != currentHolder_) {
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
        const auto noteOffs = [&events](const Places& places, std::vector<size_t>& positions) {
            for (size_t k = 0; k < places.size(); ++k)
                if ((events[places.index[k]].status & 0xF0) == 0x80) positions.push_back(k);
        };
        noteOffs(snapshot.first, snapshot.firstNoteOffs);
        noteOffs(snapshot.later, snapshot.laterNoteOffs);
        snapshot.loopFrames = sequencerFrame(length, snapshot.settings.tempo, snapshot.sampleRate);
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
    // in order; a piece before frame 0 (a count-in) sends the events placed before the start.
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
        // The last piece was a whole pass, alike to every later one, walked without room, and it
        // released no held note: the passes after it release none either.
        bool quiet = false;
        while (at < to) {
            const int64_t pass = at / L;
            const int64_t passStart = pass * L;
            // With no room left, whole passes that are all alike are counted at once, once nothing
            // they could release is held.
            if (room_ == 0 && at == passStart && to - at >= 2 * L && (nothingToRelease(snapshot) || quiet) &&
                countWholePasses(snapshot, pass, (to - at) / L)) {
                at += (to - at) / L * L;
                continue;
            }
            const int64_t until = std::min(to, passStart + L);
            const bool whole = room_ == 0 && at == passStart && until == passStart + L;
            const unsigned held = heldCount_;
            sendPiece(snapshot, at - passStart, until - passStart, start - passStart, pass);
            quiet = whole && heldCount_ == held && pass >= snapshot.gate.allOpenFrom();
            at = until;
        }
    }

    // Counts `passes` whole passes from `pass` on as dropped when each has the same events due:
    // those of every later pass are (false otherwise).
    bool countWholePasses(SequenceSnapshot& snapshot, int64_t pass, int64_t passes) {
        if (!snapshot.midiBlock) return true;
        const Window& w = window(snapshot, 0, snapshot.loopFrames, true);
        if (!snapshot.later.index.empty()) {
            snapshot.gate.openFor(pass);
            if (snapshot.gate.open < snapshot.later.size()) return false;
        }
        const size_t perPass = (w.end - w.begin) + (w.lastEnd - w.lastBegin) + snapshot.later.size();
        cycleDropped_ += uint64_t(perPass) * uint64_t(passes);
        return true;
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
    // `later`, or the events at the loop's last frame, which sound at frame 0 of the pass. Walks
    // every position of its window, or, with `only`, those of its window that the list names.
    struct Run {
        const Places* places;
        size_t at, end;
        bool atLastFrame;
        bool gated;
        const std::vector<size_t>* only = nullptr;
        int64_t frame = 0;

        size_t position() const { return only ? (*only)[at] : at; }
        double place() const { return places->place[position()]; }
        size_t listIndex() const { return places->index[position()]; }
        // From here on only the positions in `positions` (ascending) are walked.
        void narrow(const std::vector<size_t>& positions) {
            const auto first = positions.begin();
            const auto from = std::lower_bound(first, positions.end(), at);
            end = size_t(std::lower_bound(from, positions.end(), end) - first);
            at = size_t(from - first);
            only = &positions;
        }
    };

    // Moves the run to its next due event (past those of `later` that do not sound in `pass` yet)
    // and takes that event's frame; false when the run is done.
    bool settle(const SequenceSnapshot& snapshot, Run& run, int64_t pass) const {
        if (run.gated)
            while (run.at < run.end && snapshot.gate.firstPass[run.position()] > pass) ++run.at;
        if (run.at >= run.end) return false;
        run.frame = run.atLastFrame ? 0 : sequencerFrame(run.place(), snapshot.settings.tempo, snapshot.sampleRate);
        return true;
    }

    // Sends the events of pass `pass` (-1: no pass) placed in [from, to), each at its frame less
    // `origin` (the cycle's first frame in the places' frame of reference), in time order: by frame,
    // events of one frame by their place, then by their place in the list. Each takes one of the
    // stretch's room, except a note-off of a held note, which always goes out (its note-on took the
    // room); what finds no room is counted as dropped. Once the room is gone only the note-offs are
    // walked.
    void sendPiece(SequenceSnapshot& snapshot, int64_t from, int64_t to, int64_t origin, int64_t pass) {
        if (!snapshot.midiBlock) return;
        const Window& w = window(snapshot, from, to, pass >= 0);
        PassGate& gate = snapshot.gate;
        size_t later = 0;
        if (w.laterEnd > w.laterBegin || w.laterLastEnd > w.laterLastBegin) {
            gate.openFor(pass);
            later = gate.before(w.laterEnd) - gate.before(w.laterBegin) + gate.before(w.laterLastEnd) -
                    gate.before(w.laterLastBegin);
        }
        const size_t total = (w.end - w.begin) + (w.lastEnd - w.lastBegin) + later;
        if (total == 0) return;
        Run runs[] = {{&snapshot.first, w.begin, w.end, false, false},
                      {&snapshot.first, w.lastBegin, w.lastEnd, true, false},
                      {&snapshot.later, w.laterBegin, w.laterEnd, false, true},
                      {&snapshot.later, w.laterLastBegin, w.laterLastEnd, true, true}};
        constexpr size_t kRuns = std::size(runs);
        bool live[kRuns];
        const auto before = [](const Run& a, const Run& b) {
            if (a.frame != b.frame) return a.frame < b.frame;
            const double pa = a.place(), pb = b.place();
            if (pa != pb) return pa < pb;
            return a.listIndex() < b.listIndex();
        };
        // Events walked with room to spare, and note-offs that went out after the room was gone.
        size_t walked = 0, released = 0;
        bool releasing = false;
        for (size_t r = 0; r < kRuns; ++r) live[r] = settle(snapshot, runs[r], pass);
        for (;;) {
            if (room_ == 0 && !releasing) {
                if (nothingToRelease(snapshot)) break;
                releasing = true;
                for (size_t r = 0; r < kRuns; ++r) {
                    runs[r].narrow(runs[r].places == &snapshot.first ? snapshot.firstNoteOffs : snapshot.laterNoteOffs);
                    live[r] = settle(snapshot, runs[r], pass);
                }
            }
            if (releasing && heldCount_ == 0) break;
            size_t next = kRuns;
            for (size_t r = 0; r < kRuns; ++r)
                if (live[r] && (next == kRuns || before(runs[r], runs[next]))) next = r;
            if (next == kRuns) break;
            Run& run = runs[next];
            const SequenceEvent& event = snapshot.events[run.listIndex()];
            const int64_t offset = run.frame - origin;
            ++run.at;
            live[next] = settle(snapshot, run, pass);
            if (releasesHeldNote(event)) {
                send(snapshot, event, offset);
                (releasing ? released : walked) += 1;
            } else if (!releasing) {
                --room_;
                send(snapshot, event, offset);
                ++walked;
            }
        }
        cycleDropped_ += total - walked - released;
    }

    bool nothingToRelease(const SequenceSnapshot& snapshot) const { return heldCount_ == 0 || !snapshot.hasNoteOffs(); }

    // The word of playingNotes_ that holds the event's note, and its bit there. Note numbers are
    // seven bits; a wider data byte must not reach past the set.
    uint64_t& heldWord(const SequenceEvent& event) {
        return playingNotes_[event.status & 0x0F][(event.data1 & 0x7F) / 64];
    }
    static uint64_t heldBit(const SequenceEvent& event) { return uint64_t(1) << ((event.data1 & 0x7F) % 64); }

    bool releasesHeldNote(const SequenceEvent& event) {
        return (event.status & 0xF0) == 0x80 && (heldWord(event) & heldBit(event));
    }

    void send(const SequenceSnapshot& snapshot, const SequenceEvent& event, int64_t offset) {
        if (!snapshot.midiBlock) return;
        uint64_t& word = heldWord(event);
        const uint64_t bit = heldBit(event);
        if ((event.status & 0xF0) == 0x90 && !(word & bit)) {
            word |= bit;
            ++heldCount_;
        }
        if ((event.status & 0xF0) == 0x80 && (word & bit)) {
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
                if (snapshot) send(*snapshot, {uint8_t(0x80 | channel), uint8_t(note), 0, 0}, 1);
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
