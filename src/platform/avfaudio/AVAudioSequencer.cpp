/*
 * Plays a music sequence's tracks either into audio units, through pre-render observers that hand
 * each cycle's MIDI events to a unit at sample offsets, or out to MIDI endpoints through a
 * separate music player. start() snapshots the tempo map and each playing track's events under
 * sequenceLock and groups tracks by destination unit into one RenderState each. stopPlaying()
 * undoes this by removing the observers, sending pending note-offs and disposing the endpoint
 * player. While stopped, the position lives in position_; while playing, it is read back from the
 * first render state or the player.
 */
#include "platform/avfaudio/AVAudioSequencer.h"

#include "platform/audiotoolbox/detail/TrackSchedule.h"
#include "platform/avfaudio/AVAudioEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

namespace platform {

using namespace detail;

namespace {

NSError sequencerError(OSStatus status, const std::string& what) {
    return NSError{NSOSStatusErrorDomain, status, what};
}

// Size reserved for each render state's pending note-offs in start(), so the render thread never
// allocates.
constexpr size_t kPendingNoteOffs = 4096;

}  // namespace

// --- Tracks ---

AVMusicTimeStamp AVMusicTrack::lengthInBeats() const {
    double length = 0;
    // Stays 0 when the property cannot be read.
    MusicTrackGetProperty(track_, kSequenceTrackProperty_TrackLength, &length);
    return length;
}

void AVMusicTrack::setLengthInBeats(AVMusicTimeStamp length) {
    MusicTrackSetProperty(track_, kSequenceTrackProperty_TrackLength, length);
}

bool AVMusicTrack::isMuted() const {
    uint8_t value = 0;
    uint32_t size = 1;
    // A one-byte read; a failed read leaves 0, which means not muted.
    MusicTrackGetProperty(track_, kSequenceTrackProperty_MuteStatus, &value, &size);
    return value != 0;
}

void AVMusicTrack::setMuted(bool muted) { MusicTrackSetProperty(track_, kSequenceTrackProperty_MuteStatus, muted); }

bool AVMusicTrack::isSoloed() const {
    uint8_t value = 0;
    uint32_t size = 1;
    MusicTrackGetProperty(track_, kSequenceTrackProperty_SoloStatus, &value, &size);
    return value != 0;
}

void AVMusicTrack::setSoloed(bool soloed) { MusicTrackSetProperty(track_, kSequenceTrackProperty_SoloStatus, soloed); }

void AVMusicTrack::setDestinationAudioUnit(std::shared_ptr<AVAudioUnit> unit) {
    destinationAudioUnit_ = std::move(unit);
    // A track has one destination: a non-null unit clears the endpoint, while a null unit leaves
    // it as it is.
    if (destinationAudioUnit_) destinationMIDIEndpoint_ = 0;
}

void AVMusicTrack::setDestinationMIDIEndpoint(MIDIEndpointRef endpoint) {
    destinationMIDIEndpoint_ = endpoint;
    // Endpoint 0 leaves the unit as it is.
    if (endpoint) destinationAudioUnit_.reset();
}

// --- What the render observer of one destination unit reads and keeps ---

struct AVAudioSequencer::RenderState {
    // A copy taken at start(), so the render thread reads no shared sequence data.
    struct Track {
        std::vector<SequenceEvent> events;
        LoopRegion loop;
    };
    // A note-off due at `beat`, kept as its three raw MIDI bytes.
    struct NoteOff {
        double beat;
        uint8_t bytes[3];
    };

    std::shared_ptr<AUAudioUnit> unit;
    AUScheduleMIDIEventBlock midi;
    // Returned when the observer is added; stopPlaying() needs it to remove the observer.
    NSInteger token = 0;
    double sampleRate = 44100;
    TempoMap map;
    std::vector<Track> tracks;
    // Seconds at the start position; frameOf counts frames from this point.
    double startSeconds = 0;
    const EventObserver* observer = nullptr;

    // Render thread only.
    bool started = false;
    double startSample = 0;
    double cursor = 0;
    // True until the first step, so events exactly at the start beat play; after that, only events
    // strictly after the cursor are found.
    bool inclusive = true;
    std::vector<NoteOff> noteOffs;  // capacity reserved: the render thread never grows it
    // Written by the render thread each cycle and read by currentPositionInBeats() on other
    // threads.
    std::atomic<double> position{0};

    // Frames since the first rendered sample. Example: at 120 bpm starting from beat 0, beat 2 is
    // 1 s, which is frame 44100 at 44100 Hz.
    int64_t frameOf(double beat) const {
        return int64_t(std::llround((map.secondsForBeats(beat) - startSeconds) * sampleRate));
    }

    void send(int64_t cycleFrame, int64_t frame, const uint8_t* bytes, uint8_t length) {
        // An event whose frame is already before this cycle (late) is sent at offset 0 rather than
        // dropped.
        const int64_t offset = std::max<int64_t>(0, frame - cycleFrame);
        midi(AUEventSampleTimeImmediate + offset, 0, length, bytes);
        // Points at the sequencer's eventObserver_, which may be an empty function.
        if (observer && *observer) (*observer)(cycleFrame + offset, bytes, length);
    }

    void render(const AudioTimeStamp* timestamp, AUAudioFrameCount frames) {
        // The first cycle anchors the clock: its sample time becomes frame 0, which is
        // startSeconds.
        if (!started) {
            started = true;
            startSample = timestamp->mSampleTime;
        }
        // Frames since the first cycle. Example: sample times 1000 and then 1512 give cycles at 0
        // and 512.
        const auto cycleFrame = int64_t(std::llround(timestamp->mSampleTime - startSample));
        const int64_t cycleEnd = cycleFrame + frames;
        // Each pass takes the earliest beat among every track's next occurrence and the pending
        // note-offs, sends everything due at that beat, and moves the cursor there. It ends when
        // nothing is left or the next beat falls in a later cycle.
        for (;;) {
            double next = INFINITY;
            for (const auto& track : tracks)
                if (auto o = nextOccurrence(track.events, track.loop, cursor, inclusive)) next = std::min(next, o->beat);
            for (const auto& off : noteOffs) next = std::min(next, off.beat);
            if (next == INFINITY) break;
            const int64_t frame = frameOf(next);
            if (frame >= cycleEnd) break;
            // Note-offs due by `next` go first, removed by swapping with the last entry, so their
            // order is not kept.
            for (size_t i = 0; i < noteOffs.size();) {
                if (noteOffs[i].beat <= next) {
                    send(cycleFrame, frame, noteOffs[i].bytes, 3);
                    noteOffs[i] = noteOffs.back();
                    noteOffs.pop_back();
                } else {
                    ++i;
                }
            }
            for (const auto& track : tracks) {
                auto o = nextOccurrence(track.events, track.loop, cursor, inclusive);
                if (!o || o->beat > next) continue;
                const double time = track.events[o->index].time;
                // Sends every event that shares the found event's time; the occurrence beat may be
                // a loop repetition of that time.
                for (size_t i = o->index; i < track.events.size() && track.events[i].time == time; ++i) {
                    ScheduledMessage message;
                    // Events messageOf rejects or marks raw are not sent.
                    if (!messageOf(track.events[i], next, message) || message.raw) continue;
                    // A note whose note-off could not be kept is not struck: it would never end.
                    if (message.hasNoteOff && noteOffs.size() == noteOffs.capacity()) continue;
                    send(cycleFrame, frame, message.bytes, message.length);
                    if (message.hasNoteOff) {
                        NoteOff off{message.noteOffBeat, {}};
                        std::memcpy(off.bytes, message.noteOff, 3);
                        noteOffs.push_back(off);
                    }
                }
            }
            // With inclusive now false, the next search skips this beat.
            cursor = next;
            inclusive = false;
        }
        // The beat at the end of this cycle, not of the last event sent.
        position.store(map.beatsForSeconds(startSeconds + double(cycleEnd) / sampleRate), std::memory_order_relaxed);
    }
};

// --- The sequencer ---

AVAudioSequencer::AVAudioSequencer(std::shared_ptr<AVAudioEngine> audioEngine) : engine_(audioEngine) {
    // The engine is held weakly; start() fails once it is gone.
    NewMusicSequence(&sequence_);
}

AVAudioSequencer::~AVAudioSequencer() {
    // Stopped first, so no observer still reads state during disposal; the position is not kept.
    stopPlaying(false);
    DisposeMusicSequence(sequence_);
}

void AVAudioSequencer::rebuildTracks() {
    tracks_.clear();
    uint32_t count = 0;
    MusicSequenceGetTrackCount(sequence_, &count);
    for (uint32_t i = 0; i < count; ++i) {
        MusicTrack track = nullptr;
        // A track whose index cannot be read is left out. New track objects are made, so their
        // loop and destination settings start at the defaults.
        if (MusicSequenceGetIndTrack(sequence_, i, &track) == 0) tracks_.push_back(std::make_shared<AVMusicTrack>(track, this));
    }
}

void AVAudioSequencer::load(const std::vector<uint8_t>& data, AVMusicSequenceLoadOptions) {
    MusicSequence loaded = nullptr;
    NewMusicSequence(&loaded);
    // Loaded into a separate sequence: on failure the current sequence, tracks and playback stay
    // untouched.
    const OSStatus status = MusicSequenceFileLoadData(loaded, data, kMusicSequenceFile_MIDIType, 0);
    if (status != 0) {
        DisposeMusicSequence(loaded);
        throw NSErrorException(sequencerError(status, "The MIDI data could not be read."));
    }
    stopPlaying(false);
    DisposeMusicSequence(sequence_);
    sequence_ = loaded;
    // A new sequence starts at beat 0.
    position_ = 0;
    rebuildTracks();
}

void AVAudioSequencer::load(const std::string& fileURL, AVMusicSequenceLoadOptions options) {
    std::ifstream in(fileURL, std::ios::binary);
    if (!in) throw NSErrorException(sequencerError(-43, "The file \"" + fileURL + "\" could not be opened."));
    // The whole file is read into memory; the data overload does the parsing and the swap.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    load(bytes, options);
}

AVMusicTimeStamp AVAudioSequencer::lengthInBeats() const {
    double length = 0;
    // The longest track's length, or 0 with no tracks.
    for (const auto& track : tracks_) length = std::max(length, track->lengthInBeats());
    return length;
}

double AVAudioSequencer::seconds(AVMusicTimeStamp beats) const {
    double seconds = 0;
    MusicSequenceGetSecondsForBeats(sequence_, beats, &seconds);
    return seconds;
}

AVMusicTimeStamp AVAudioSequencer::beats(double seconds) const {
    double beats = 0;
    MusicSequenceGetBeatsForSeconds(sequence_, seconds, &beats);
    return beats;
}

AVMusicTimeStamp AVAudioSequencer::currentPositionInBeats() const {
    // While playing, the position comes from the first render state if any, else from the endpoint
    // player, else the stored position.
    if (!playing_) return position_;
    if (!renderStates_.empty()) return renderStates_.front()->position.load(std::memory_order_relaxed);
    double time = position_;
    if (endpointPlayer_) MusicPlayerGetTime(endpointPlayer_, &time);
    return time;
}

void AVAudioSequencer::setCurrentPositionInBeats(AVMusicTimeStamp position) {
    // Non-finite values are ignored and negative ones clamped to 0. Playback restarts, since
    // render states fix their start position in start().
    if (!std::isfinite(position)) return;
    const bool wasPlaying = playing_;
    if (wasPlaying) stopPlaying(false);
    position_ = std::max(0.0, position);
    if (wasPlaying) start();
}

std::shared_ptr<AVAudioUnit> AVAudioSequencer::defaultDestination() const {
    const auto engine = engine_.lock();
    if (!engine) return nullptr;
    for (const auto& node : engine->attachedNodes()) {
        auto unit = std::dynamic_pointer_cast<AVAudioUnit>(node);
        // The first attached instrument unit, in the order attachedNodes() gives.
        if (unit && unit->audioComponentDescription().componentType == kAudioUnitType_MusicDevice) return unit;
    }
    return nullptr;
}

void AVAudioSequencer::start() {
    if (playing_) return;
    const auto engine = engine_.lock();
    if (!engine || !engine->isRunning())
        throw NSErrorException(sequencerError(kAudioToolboxErr_InvalidPlayerState,
                                              "The sequencer cannot start: its engine is not running."));
    // Read under sequenceLock. With no sequence data, it falls back to one tempo entry of 120.
    const TempoMap map = [&] {
        std::lock_guard lock(sequenceLock());
        const SequenceData* data = findSequence(sequence_);
        return data ? TempoMap::of(*data) : TempoMap{{{0, 120, 0}}};
    }();
    // If any track is soloed, only soloed tracks play; a muted track never plays, even when
    // soloed.
    bool anySolo = false;
    for (const auto& track : tracks_) anySolo = anySolo || track->isSoloed();

    std::map<AVAudioUnit*, std::shared_ptr<RenderState>> byUnit;
    std::vector<std::shared_ptr<AVMusicTrack>> endpointTracks;
    for (const auto& track : tracks_) {
        if (track->isMuted() || (anySolo && !track->isSoloed())) continue;
        if (track->destinationMIDIEndpoint()) {
            endpointTracks.push_back(track);
            continue;
        }
        auto unit = track->destinationAudioUnit() ? track->destinationAudioUnit() : defaultDestination();
        if (!unit || !unit->auAudioUnit()) continue;
        // Tracks sharing a unit share one state, and so one cursor and one note-off list.
        auto& state = byUnit[unit.get()];
        if (!state) {
            state = std::make_shared<RenderState>();
            state->unit = unit->auAudioUnit();
            state->midi = state->unit->scheduleMIDIEventBlock();
            // Falls back to 44100 when the unit's output format reports no rate.
            state->sampleRate = unit->outputFormat(0).sampleRate() > 0 ? unit->outputFormat(0).sampleRate() : 44100;
            state->map = map;
            state->startSeconds = map.secondsForBeats(position_);
            state->cursor = position_;
            state->observer = &eventObserver_;
            state->noteOffs.reserve(kPendingNoteOffs);
        }
        if (!state->midi) continue;
        RenderState::Track snapshot;
        {
            std::lock_guard lock(sequenceLock());
            if (const TrackData* data = findTrack(track->musicTrack())) snapshot.events = data->events;
        }
        // A loop count of 0 turns looping off. A range of length not above 0 loops
        // 0..lengthInBeats; forever (negative) is stored as 0. Example: start 4, length 2 gives
        // the region 4..6. An empty region disables the loop.
        if (track->isLoopingEnabled() && track->numberOfLoops() != 0) {
            const AVBeatRange range = track->loopRange();
            const bool whole = !(range.length > 0);
            snapshot.loop = {true, whole ? 0.0 : range.start, whole ? track->lengthInBeats() : range.start + range.length,
                             track->numberOfLoops() < 0 ? 0 : track->numberOfLoops()};
            if (!(snapshot.loop.end > snapshot.loop.start)) snapshot.loop.enabled = false;
        }
        state->tracks.push_back(std::move(snapshot));
    }
    for (auto& [unit, state] : byUnit) {
        if (!state->midi) continue;
        // A raw pointer is captured; renderStates_ keeps the state alive until stopPlaying()
        // removes the observer and clears it.
        auto* raw = state.get();
        state->token = state->unit->tokenByAddingRenderObserver(
            [raw](AudioUnitRenderActionFlags flags, const AudioTimeStamp* timestamp, AUAudioFrameCount frames, NSInteger) {
                // Only before the unit renders, so a cycle's events reach it in time for that
                // cycle.
                if (flags & kAudioUnitRenderAction_PreRender) raw->render(timestamp, frames);
            });
        renderStates_.push_back(state);
    }

    // Endpoint tracks are copied into a separate sequence that has the tempo track merged in, and
    // a player starts it at position_.
    if (!endpointTracks.empty()) {
        NewMusicSequence(&endpointSequence_);
        MusicTrack tempo = nullptr, source = nullptr;
        MusicSequenceGetTempoTrack(endpointSequence_, &tempo);
        MusicSequenceGetTempoTrack(sequence_, &source);
        MusicTrackMerge(source, 0, 1e15, tempo, 0);
        for (const auto& track : endpointTracks) {
            MusicTrack copy = nullptr;
            MusicSequenceNewTrack(endpointSequence_, &copy);
            MusicTrackMerge(track->musicTrack(), 0, 1e15, copy, 0);
            MusicTrackSetProperty(copy, kSequenceTrackProperty_TrackLength, track->lengthInBeats());
            if (track->isLoopingEnabled() && track->numberOfLoops() != 0) {
                // Only the loop length and count are passed, not the range start; a forever count
                // becomes 0.
                const double length = track->loopRange().length > 0 ? track->loopRange().length : track->lengthInBeats();
                MusicTrackSetProperty(copy, kSequenceTrackProperty_LoopInfo,
                                      MusicTrackLoopInfo{length, std::max(0, track->numberOfLoops())});
            }
            MusicTrackSetDestMIDIEndpoint(copy, track->destinationMIDIEndpoint());
        }
        NewMusicPlayer(&endpointPlayer_);
        MusicPlayerSetSequence(endpointPlayer_, endpointSequence_);
        MusicPlayerSetTime(endpointPlayer_, position_);
        MusicPlayerStart(endpointPlayer_);
    }
    playing_ = true;
}

void AVAudioSequencer::stopPlaying(bool keepPosition) {
    if (!playing_) return;
    // Read before the render states are cleared, because the position comes from them.
    if (keepPosition) position_ = currentPositionInBeats();
    for (const auto& state : renderStates_) {
        state->unit->removeRenderObserver(state->token);
        // Nothing may sound on after the stop.
        for (const auto& off : state->noteOffs) state->midi(AUEventSampleTimeImmediate, 0, 3, off.bytes);
    }
    // Safe to release now that no observer references the states.
    renderStates_.clear();
    if (endpointPlayer_) {
        DisposeMusicPlayer(endpointPlayer_);
        endpointPlayer_ = nullptr;
    }
    if (endpointSequence_) {
        DisposeMusicSequence(endpointSequence_);
        endpointSequence_ = nullptr;
    }
    playing_ = false;
}

// Unlike destruction and load, a user stop keeps the position for the next start().
void AVAudioSequencer::stop() { stopPlaying(true); }

}  // namespace platform
