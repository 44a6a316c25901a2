// The real-time half of a sequencer track. On every pre-render notification of the target unit it
// sends the MIDI events that fall into the cycle to the unit's MIDI block, sample-accurately.
// The user side reaches it only through these functions: new event lists are published as
// immutable snapshots by pointer exchange (one that the render side has not taken yet is replaced
// and freed, so lists published while nothing renders hold one snapshot), transport commands go
// through a single-producer ring of 1024 entries (1023 usable; a command to a full ring is
// dropped). The render side takes no lock, allocates nothing and makes no system call.
//
// Beats become frames as beats / tempo × 60 × sampleRate, truncated toward zero and saturated to
// 32 bits (NaN gives 0). Tempi are held to [kMinimumSequencerTempo, kMaximumSequencerTempo] BPM
// wherever they enter; NaN is refused. Looping, every pass sends each event once, whatever the
// cycle size, at the frame of its place in the loop: its beat modulo the loop length (in beats),
// so the order of a loop's events is built once, when the list is published, and a tempo change
// costs the same whatever the list. An event past the loop end sounds in the passes from the one
// its beat falls in on; one exactly at the loop end, or whose place converts to the loop length in
// frames, at the start of every pass; one before frame 0 only during a count-in.
// A play sends at most kSequencerMessagesPerStretch messages in each stretch of
// kSequencerStretchFrames frames, counted from its first cycle, whatever the cycle size: the same
// messages go out in cycles of 64 frames and of 4,096, in a play and in an export. Within a cycle
// the events go out in time order (by frame; events of one frame by their place in the loop, then
// by their place in the list); those that find no room in their stretch are counted as dropped. A
// release of a held note (a note-off, or a note-on of velocity 0, which ends a note as most MIDI
// files write it) is never dropped and takes no room (its note-on took it), so no note the engine
// struck is left sounding; once a stretch has no room, a cycle costs what its held notes' releases
// cost to find, not what is due. Held notes are kept per channel and all released on stop
// and at the end of play, whatever their number (up to 16 × 128). The unit's MIDI queue
// (AUAudioUnit::kMIDIEventCapacity) takes what a track sends in a cycle of 4,096 frames. One
// user thread at a time per engine.
#pragma once

#include "SonoraEX/Sequencing/SequenceEvent.h"
#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/audiotoolbox/AURenderEvent.h"

#include <cstddef>
#include <cstdint>

namespace sonora {

// The tempo range of a sequencer track, in beats per minute.
inline constexpr double kMinimumSequencerTempo = 10;
inline constexpr double kMaximumSequencerTempo = 280;
// What a play sends at most in each stretch of its clock (releases of held notes aside).
inline constexpr int64_t kSequencerStretchFrames = 512;
inline constexpr size_t kSequencerMessagesPerStretch = 1024;
// The unit's queue takes the stretches of the largest cycle (a cycle of 4,096 frames that does not
// start a stretch touches nine), as many note-offs for the notes struck in it, and every held note's.
static_assert((4096 / kSequencerStretchFrames + 1) * kSequencerMessagesPerStretch * 2 + 16 * 128 <=
              platform::AUAudioUnit::kMIDIEventCapacity);

// The tempo held to the range; NaN stays NaN (the callers refuse it).
double clampedSequencerTempo(double bpm);

struct SequenceSettings {
    // Carried along; playback does not consult it.
    int32_t maximumPlayCount = 1;
    // Loop or play length in beats.
    double length = 4;
    // Beats per minute.
    double tempo = 120;
    bool loopEnabled = true;
};

// The opaque handle of one engine.
struct SequencerEngineHandle;
using SequencerEngineRef = SequencerEngineHandle*;

SequencerEngineRef akSequencerEngineCreate();
// Sends note-offs for the held notes (through the MIDI block the render side last used) and drops
// the handle. The engine itself lives on while a render observer made for it exists.
void akSequencerEngineRelease(SequencerEngineRef engine);
// Publishes a copy of the events with the settings (the tempo held to the range, 120 for NaN), the
// sample rate and the MIDI block; returns a render observer that runs the engine on pre-render notifications (it keeps the engine alive).
platform::AURenderObserver akSequencerEngineUpdateSequence(SequencerEngineRef engine, const SequenceEvent* events,
                                                           size_t eventCount, platform::AUScheduleMIDIEventBlock block,
                                                           SequenceSettings settings, double sampleRate);
// The position the render side computed last, in beats inside the loop.
double akSequencerEngineGetPosition(SequencerEngineRef engine);
void akSequencerEngineSeekTo(SequencerEngineRef engine, double position);
void akSequencerEngineSetPlaying(SequencerEngineRef engine, bool playing);
bool akSequencerEngineIsPlaying(SequencerEngineRef engine);
// Note-offs for every held note, channel by channel from note 127 down, at the next cycle.
void akSequencerEngineStopPlayingNotes(SequencerEngineRef engine);
// Held to the tempo range; NaN is ignored. The position in the loop stays, to a fraction of a
// frame, however many changes follow each other; of the changes that wait for one cycle only the
// last one counts (the others only for the seeks queued between them).
void akSequencerEngineSetTempo(SequencerEngineRef engine, double tempo);
// The messages the engine has dropped since it was created, because a stretch had more to send
// than kSequencerMessagesPerStretch (any thread).
uint64_t akSequencerEngineDroppedMessages(SequencerEngineRef engine);

// Truncated toward zero and held to the signed 32-bit range; NaN gives 0.
int32_t saturatedInt32(double value);
// beats / tempo × 60 × sampleRate, in that order, as saturatedInt32.
inline int32_t sequencerFrame(double beats, double tempo, double sampleRate) {
    return saturatedInt32(beats / tempo * 60 * sampleRate);
}

}  // namespace sonora
