#include "SonoraEX/Sequencing/SequencerEngine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

namespace sonora {

namespace {

using platform::AUEventSampleTime;
using platform::AUEventSampleTimeImmediate;

// What the user side publishes: never changed afterwards, except the tempo, which the render
// side rewrites in place on a tempo command.
struct SequenceSnapshot {
    double sampleRate = 44100;
    std::vector<SequenceEvent> events;
    SequenceSettings settings;
    platform::AUScheduleMIDIEventBlock midiBlock;

    // Where each event (by list index) sits at the current tempo: its frame, folded into the loop
    // when looping. Every pass plays the whole list from its start, so an event past the loop end
    // sounds in the passes that follow, from the one it falls in on (an event exactly at the loop
    // end is the exception: it sounds at the start of every pass, the first included). One before
    // frame 0 sounds only while the play head is still negative.
    std::vector<int64_t> positions;
    // The first pass in which each event sounds (0 unless it lies past the loop end).
    std::vector<int64_t> firstPasses;
    // The list indices by position (ties in list order), so a cycle finds what is due by search.
    std::vector<size_t> byPosition;
    // Scratch for putting one stretch's due events back in list order.
    std::vector<size_t> due;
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

}  // namespace

class SequencerEngineImpl {
public:
    static constexpr uint64_t capacity = 1024;
    // More completed passes than any event can lie past the loop end (frames are 32-bit).
    static constexpr int64_t kMaxPasses = int64_t(1) << 31;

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

    // The render side no longer runs (its observer is gone): silence what it left sounding.
    void silence() { allNotesOff(); }

    // --- Render side ---

    void process(uint32_t frameCount) {
        SnapshotHolder* newest = newestHolder_.load(std::memory_order_acquire);
        if (newest != currentHolder_) {
            if (currentHolder_) currentHolder_->done.store(1, std::memory_order_release);
            currentHolder_ = newest;
        }
        if (!currentHolder_) return;
        SequenceSnapshot& snapshot = currentHolder_->snapshot;
        drainCommands(snapshot);

        const int64_t L = snapshot.loopFrames;
        if (isPlaying_.load(std::memory_order_acquire)) {
            const bool looping = snapshot.settings.loopEnabled;
            // A loop shorter than one frame has nothing to play: it ends like a finished pass.
            if ((!looping && playhead_ >= L) || (looping && L < 1)) {
                isPlaying_.store(false, std::memory_order_release);
                allNotesOff();
                return;
            }
            sendEvents(snapshot, frameCount);
            playhead_ += frameCount;
        }
        const double tempo = snapshot.settings.tempo;
        beatPosition_.store((tempo / 60) * (exactFrameInLoop(L) / snapshot.sampleRate), std::memory_order_release);
    }

private:
    // User side: room for the positions, then the positions themselves.
    static void index(SequenceSnapshot& snapshot) {
        const size_t n = snapshot.events.size();
        snapshot.positions.resize(n);
        snapshot.firstPasses.resize(n);
        snapshot.byPosition.resize(n);
        snapshot.due.resize(n);
        convert(snapshot);
    }

    // Beats to positions at the snapshot's tempo: at publication and on a tempo change (in place,
    // without allocating: std::sort works in place).
    static void convert(SequenceSnapshot& snapshot) {
        const double tempo = snapshot.settings.tempo;
        const double rate = snapshot.sampleRate;
        const int64_t L = sequencerFrame(snapshot.settings.length, tempo, rate);
        snapshot.loopFrames = L;
        const bool fold = snapshot.settings.loopEnabled && L >= 1;
        std::vector<int64_t>& positions = snapshot.positions;
        for (size_t i = 0; i < positions.size(); ++i) {
            const int64_t T = sequencerFrame(snapshot.events[i].beat, tempo, rate);
            const bool folded = fold && T >= 0 && T != L;
            positions[i] = folded ? T % L : (fold && T == L ? 0 : T);
            snapshot.firstPasses[i] = folded ? T / L : 0;
        }
        std::iota(snapshot.byPosition.begin(), snapshot.byPosition.end(), size_t(0));
        std::sort(snapshot.byPosition.begin(), snapshot.byPosition.end(), [&positions](size_t a, size_t b) {
            return positions[a] != positions[b] ? positions[a] < positions[b] : a < b;
        });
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
        for (uint64_t i = readIndex_.load(std::memory_order_relaxed); i != write; i = (i + 1) % capacity) {
            const SequencerCommand& command = commands_[i];
            if (command.notesOff) allNotesOff();
            SequenceSettings& settings = snapshot.settings;
            if (!std::isnan(command.seekPosition)) {
                playhead_ = sequencerFrame(command.seekPosition, settings.tempo, snapshot.sampleRate);
                playheadFraction_ = 0;
            }
            if (!std::isnan(command.tempo)) {
                // The position inside the loop stays, with its fraction of a frame: truncating here
                // would move the play head back by up to a frame at every change. The count of
                // completed passes stays too, so the passes that follow still play the events
                // that lie past the loop end.
                const int64_t oldLoop = snapshot.loopFrames;
                const int64_t passes = settings.loopEnabled && playhead_ > 0 && oldLoop > 0
                                           ? std::min<int64_t>(playhead_ / oldLoop, kMaxPasses)
                                           : 0;
                const double F = exactFrameInLoop(oldLoop);
                const double beats = (settings.tempo / 60) * (F / snapshot.sampleRate);
                settings.tempo = command.tempo;
                convert(snapshot);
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
        }
        readIndex_.store(write, std::memory_order_release);
    }

    // Sends what lies in the cycle [playhead, playhead + frameCount). Looping, the cycle is cut at
    // every pass boundary and each pass's stretch sends its events, passes in order; a stretch
    // before frame 0 (a count-in) sends the events placed before the start.
    void sendEvents(SequenceSnapshot& snapshot, uint32_t frameCount) {
        const int64_t start = playhead_;
        const int64_t end = start + frameCount;
        if (!snapshot.settings.loopEnabled) {
            sendStretch(snapshot, start, end, start, 0);
            return;
        }
        const int64_t L = snapshot.loopFrames;
        int64_t at = start;
        if (at < 0) {
            const int64_t until = std::min<int64_t>(end, 0);
            sendStretch(snapshot, at, until, start, 0);
            at = until;
        }
        while (at < end) {
            const int64_t pass = at / L;
            const int64_t passStart = pass * L;
            const int64_t until = std::min(end, passStart + L);
            sendStretch(snapshot, at - passStart, until - passStart, start - passStart, pass);
            at = until;
        }
    }

    // Sends, in list order, the events of pass `pass` whose position lies in [from, to), each at
    // its position less `origin` (the cycle's first frame in the positions' frame of reference).
    void sendStretch(SequenceSnapshot& snapshot, int64_t from, int64_t to, int64_t origin, int64_t pass) {
        const std::vector<int64_t>& positions = snapshot.positions;
        const std::vector<size_t>& byPosition = snapshot.byPosition;
        const auto below = [&positions](size_t i, int64_t frame) { return positions[i] < frame; };
        const auto first = std::lower_bound(byPosition.begin(), byPosition.end(), from, below);
        const auto last = std::lower_bound(first, byPosition.end(), to, below);
        if (first == last) return;
        size_t* due = snapshot.due.data();
        const std::vector<int64_t>& firstPasses = snapshot.firstPasses;
        const size_t count = size_t(
            std::copy_if(first, last, due, [&firstPasses, pass](size_t i) { return firstPasses[i] <= pass; }) - due);
        if (!std::is_sorted(due, due + count)) std::sort(due, due + count);
        for (size_t k = 0; k < count; ++k) send(snapshot, snapshot.events[due[k]], positions[due[k]] - origin);
    }

    void send(const SequenceSnapshot& snapshot, const SequenceEvent& event, int64_t offset) {
        if (!snapshot.midiBlock) return;
        // Note numbers are seven bits; a wider data byte must not reach past the set.
        const unsigned note = event.data1 & 0x7F;
        const unsigned channel = event.status & 0x0F;
        uint64_t& word = playingNotes_[channel][note / 64];
        const uint64_t bit = uint64_t(1) << (note % 64);
        if ((event.status & 0xF0) == 0x90) word |= bit;
        if ((event.status & 0xF0) == 0x80) word &= ~bit;
        const uint8_t bytes[3] = {event.status, event.data1, event.data2};
        snapshot.midiBlock(AUEventSampleTimeImmediate + offset, 0, 3, bytes);
    }

    // A note-off for every held note of every channel: channel by channel, each from note 127 down.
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
    std::atomic<bool> isPlaying_{false};
    std::atomic<SnapshotHolder*> newestHolder_{nullptr};
    std::vector<SnapshotHolder*> publishedHolders_;
    SnapshotHolder* currentHolder_ = nullptr;
    std::unique_ptr<SequencerCommand[]> commands_;
    std::atomic<uint64_t> writeIndex_{0};
    std::atomic<uint64_t> readIndex_{0};
    std::atomic<double> beatPosition_{0};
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
    if (!std::isfinite(tempo) || tempo <= 0) return;
    engine->object->queue({false, std::numeric_limits<double>::quiet_NaN(), tempo});
}

}  // namespace sonora
