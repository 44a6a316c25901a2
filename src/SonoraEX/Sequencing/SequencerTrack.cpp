/*
 * Plays a note sequence into a target node's audio unit by handing it to a sequencer engine along
 * with that unit's MIDI schedule block. Length, play count and loop setters store their value and
 * republish the whole ordered sequence through updateSequence. Tempo goes straight to the engine
 * without republishing. Each start of play logs the previous play's dropped messages and then
 * resets the count. The engine's render observer is installed on the unit once, and its token and
 * a weak reference to that unit let the destructor remove it.
 */
#include "SonoraEX/Sequencing/SequencerTrack.h"

#include "Sonora/Internals/Settings/Settings.h"
#include "Sonora/Internals/Utilities/Log.h"
#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/avfaudio/AVAudioNode.h"

#include <cmath>
#include <string>

namespace sonora {

namespace {

// Follows node, then AVAudioNode, then AUAudioUnit, and yields null if any link is missing, so
// callers test a single pointer.
std::shared_ptr<platform::AUAudioUnit> unitOf(const std::shared_ptr<Node>& node) {
    if (!node) return nullptr;
    const auto avNode = node->avAudioNode();
    return avNode ? avNode->auAudioUnit() : nullptr;
}

}  // namespace

SequencerTrack::SequencerTrack(std::shared_ptr<Node> targetNode)
    : targetNode_(std::move(targetNode)), engine_(akSequencerEngineCreate()) {}

SequencerTrack::~SequencerTrack() {
    // The observer is removed from the unit it was installed on, not the current target, and only
    // if that unit still exists. Drops are reported before the engine is released because
    // droppedMessages reads the engine.
    if (renderObserverToken_)
        if (const auto unit = observedUnit_.lock()) unit->removeRenderObserver(*renderObserverToken_);
    reportDropped();
    akSequencerEngineRelease(engine_);
}

void SequencerTrack::setLength(double beats) {
    length_ = beats;
    updateSequence();
}

void SequencerTrack::setTempo(double bpm) {
    bpm = clampedSequencerTempo(bpm);
    if (std::isnan(bpm)) return;
    tempo_ = bpm;
    akSequencerEngineSetTempo(engine_, bpm);
}

void SequencerTrack::setMaximumPlayCount(double count) {
    maximumPlayCount_ = count;
    updateSequence();
}

void SequencerTrack::setLoopEnabled(bool enabled) {
    loopEnabled_ = enabled;
    updateSequence();
}

bool SequencerTrack::isPlaying() const { return akSequencerEngineIsPlaying(engine_); }

double SequencerTrack::currentBeat() const { return akSequencerEngineGetPosition(engine_); }

// Subtracts the baseline taken at play from the engine's running count: with an engine count of 15
// and a baseline of 10, this returns 5.
uint64_t SequencerTrack::droppedMessages() const { return akSequencerEngineDroppedMessages(engine_) - droppedAtPlay_; }

void SequencerTrack::reportDropped() {
    const uint64_t dropped = droppedMessages();
    // Logs only the increase since the last report: with 5 dropped and 3 reported, it logs 2.
    if (dropped <= droppedReported_) return;
    Log({"Dropped", std::to_string(dropped - droppedReported_),
         "MIDI messages: a track sends at most", std::to_string(kSequencerMessagesPerStretch), "in",
         std::to_string(kSequencerStretchFrames), "frames"});
    droppedReported_ = dropped;
}

void SequencerTrack::startCounting() {
    reportDropped();
    // The new baseline is taken after reporting, so the previous play's drops are still measured
    // against the old one.
    droppedAtPlay_ = akSequencerEngineDroppedMessages(engine_);
    droppedReported_ = 0;
}

void SequencerTrack::play() {
    startCounting();
    akSequencerEngineSetPlaying(engine_, true);
}

void SequencerTrack::playFromBeginning() {
    startCounting();
    akSequencerEngineSeekTo(engine_, 0);
    akSequencerEngineSetPlaying(engine_, true);
}

void SequencerTrack::play(double afterBeats) {
    startCounting();
    // A negative position puts the play head before beat 0: afterBeats 2 seeks to -2.
    akSequencerEngineSeekTo(engine_, -afterBeats);
    akSequencerEngineSetPlaying(engine_, true);
}

void SequencerTrack::stop() {
    akSequencerEngineSetPlaying(engine_, false);
    akSequencerEngineStopPlayingNotes(engine_);
    reportDropped();
}

void SequencerTrack::rewind() { akSequencerEngineSeekTo(engine_, 0); }

void SequencerTrack::seek(double toBeat) { akSequencerEngineSeekTo(engine_, toBeat); }

void SequencerTrack::setSequence(NoteEventSequence sequence) {
    sequence_ = std::move(sequence);
    updateSequence();
}

void SequencerTrack::clear() {
    sequence_ = NoteEventSequence{};
    updateSequence();
}

void SequencerTrack::silenceNotes() { akSequencerEngineStopPlayingNotes(engine_); }

void SequencerTrack::updateSequence() {
    const auto unit = unitOf(targetNode_);
    platform::AUScheduleMIDIEventBlock block = unit ? unit->scheduleMIDIEventBlock() : nullptr;
    if (!block) {
        Log({"Failed to get AUScheduleMIDIEventBlock"});
        return;
    }
    const SequenceSettings settings{saturatedInt32(maximumPlayCount_), length_, tempo_, loopEnabled_};
    const std::vector<SequenceEvent> events = sequence_.orderedEvents();
    auto observer =
        akSequencerEngineUpdateSequence(engine_, events.data(), events.size(), std::move(block), settings, Settings::sampleRate());
    // Without a new observer, the previous observer and its installation are kept.
    if (!observer) return;
    renderObserver_ = std::move(observer);
    // Later calls never reinstall, even after the target changes, so observedUnit_ keeps the first
    // unit.
    if (!renderObserverToken_) {
        renderObserverToken_ = unit->tokenByAddingRenderObserver(renderObserver_);
        observedUnit_ = unit;
    }
}

}  // namespace sonora
