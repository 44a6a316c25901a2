// sonora-tool's sequencer command (dispatched from sonora-tool.cpp with argv[0] = the command):
//
//   sonora-tool sequence SMF OUT --soundfont SF2 [--program P] [--seconds S] [--trace FILE] [--realtime]
//        the Standard MIDI File as one performance, as a MIDI device plays it: the channel messages
//        of all its tracks merged into one Sequencer track (in beat order; at one beat earlier tracks
//        first, a note's end before its new start) that plays one MIDISampler (the SoundFont's
//        melodic program P, 0 by default, on all 16 channels; its voices shared by all tracks) under
//        a Mixer as the engine's output: the file's tempo (120 without, held to 10-280 BPM), no looping, the longest
//        track's length, from the beginning. So memory follows the file's events, not its track
//        count. Renders offline in 512-frame cycles into OUT (32-bit float, 44100 Hz stereo)
//        for the length and 2 s more, at most S seconds, and prints "tracks N tempo T length L". A
//        render that would not fit in the free space of OUT's file system is refused before anything
//        is written; one whose writing fails (a full disk, the file-size limit) removes OUT when it
//        made it (see docs/tools.md).
//        --trace FILE: one line per MIDI message the sampler got, "TRACK FRAME HEX HEX HEX" (TRACK =
//        the file track the message came from, counted from 1 without the conductor of a format-1
//        file; FRAME = the cycle's first frame + the message's offset in it). A note-off the
//        sequencer makes itself, at the end, is counted to the track of that note's last note-on.
//        --realtime: the same graph, already playing when the engine starts, on the output device
//        for as long; OUT holds the device's capture.
//
// The sequencer sends at most 1024 messages in every 512 frames (a held note's note-off always goes
// out) and drops the rest, and the tool says once how many were dropped.
//
// Exit status: 0 on success, 1 on an error (one line on stderr), 2 on bad arguments.

#include "ToolRender.h"
#include "ToolSupport.h"

#include "Sonora/Internals/Engine/AudioEngine.h"
#include "Sonora/MIDI/MIDIFile/MIDIFile.h"
#include "Sonora/MIDI/MIDISampler.h"
#include "Sonora/Nodes/Mixing/Mixer.h"
#include "SonoraEX/Sequencing/Sequencer.h"
#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioNode.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

int sequenceCommand(int argc, char** argv);

namespace {

constexpr double kRate = 44100;

int sequenceUsage() {
    return tool::printUsage(
        "usage: sonora-tool sequence SMF OUT --soundfont SF2 [--program P] [--seconds S] [--trace FILE] [--realtime]\n");
}

struct TraceLine {
    size_t track;
    int64_t frame;
    uint8_t bytes[3];
};

// A message of the merged performance and the file track it came from.
struct Origin {
    sonora::SequenceEvent event;
    size_t track;
};

// Tells the file track of each message the sampler gets. The sequencer sends the messages of one
// kind (the same three bytes) in the order of their beats, so the n-th such message is the n-th of
// that kind in beat order; where two lie at one beat they go out in the same frame, alike.
class TrackOfMessage {
public:
    explicit TrackOfMessage(std::vector<Origin> origins) {
        std::stable_sort(origins.begin(), origins.end(),
                         [](const Origin& a, const Origin& b) { return a.event.beat < b.event.beat; });
        for (const Origin& origin : origins)
            pending_[key(origin.event.status, origin.event.data1, origin.event.data2)].tracks.push_back(origin.track);
    }

    size_t take(const uint8_t* bytes) {
        const uint8_t channel = bytes[0] & 0x0F, kind = bytes[0] & 0xF0, note = bytes[1] & 0x7F;
        auto found = pending_.find(key(bytes[0], bytes[1], bytes[2]));
        size_t track;
        if (found != pending_.end() && found->second.next < found->second.tracks.size()) {
            track = found->second.tracks[found->second.next++];
        } else {
            // Not the file's: a note-off of the sequencer's own, for the note's last note-on.
            track = lastNoteOn_[channel][note];
        }
        if (kind == 0x90) lastNoteOn_[channel][note] = track;
        return track;
    }

private:
    static uint32_t key(uint8_t status, uint8_t data1, uint8_t data2) {
        return uint32_t(status) << 16 | uint32_t(data1) << 8 | data2;
    }
    struct Queue {
        std::vector<size_t> tracks;
        size_t next = 0;
    };
    std::unordered_map<uint32_t, Queue> pending_;
    size_t lastNoteOn_[16][128] = {};
};

}  // namespace

int sequenceCommand(int argc, char** argv) {
    std::vector<std::string> positional;
    std::string soundFont;
    std::string tracePath;
    int program = 0;
    std::optional<double> seconds;
    bool realtime = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--realtime") {
            realtime = true;
        } else if (arg == "--soundfont" || arg == "--program" || arg == "--trace" || arg == "--seconds") {
            if (++i >= argc) return sequenceUsage();
            if (arg == "--seconds") {
                seconds = tool::parseNonNegative(argv[i]);
                if (!seconds) return sequenceUsage();
            } else if (arg == "--soundfont") {
                soundFont = argv[i];
            } else if (arg == "--trace") {
                tracePath = argv[i];
            } else {
                const auto value = tool::parseCount(argv[i]);
                if (!value || *value > 127) return sequenceUsage();
                program = int(*value);
            }
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2 || soundFont.empty()) return sequenceUsage();
    const std::string& out = positional[1];

    const sonora::MIDIFile file{std::filesystem::path(positional[0])};
    if (file.chunks.empty()) {
        tool::printError("cannot read a MIDI file from " + positional[0]);
        return 1;
    }
    const auto fileTracks = file.tracks();
    double tempo = 120;
    if (const auto tempoTrack = file.tempoTrack()) tempo = tempoTrack->tempo();
    double length = 0;
    for (const auto& track : fileTracks) length = std::max(length, track.length());

    auto sampler = std::make_shared<sonora::MIDISampler>("sequence");
    try {
        // The loader takes the bank's path without its extension.
        const std::filesystem::path bank = std::filesystem::absolute(soundFont);
        sampler->loadMelodicSoundFont((bank.parent_path() / bank.stem()).string(), program);
    } catch (const platform::NSErrorException& error) {
        tool::printError(error.error());
        return 1;
    }

    // The tracks' messages as the Sequencer loads a track's (channel messages of three bytes), all in
    // one sequence; each remembers its track for the trace.
    sonora::NoteEventSequence performance;
    std::vector<Origin> origins;
    for (size_t t = 0; t < fileTracks.size(); ++t) {
        for (const sonora::MIDIEvent& event : fileTracks[t].events()) {
            if (!event.positionInBeats) continue;
            performance.addEvent(event, *event.positionInBeats);
            if (!tracePath.empty() && origins.size() < performance.events.size())
                origins.push_back({performance.events.back(), t});
        }
    }

    std::vector<TraceLine> trace;
    int64_t cycleStart = 0;
    const auto unit = sampler->avAudioNode()->auAudioUnit();
    if (!tracePath.empty()) {
        auto tracks = std::make_shared<TrackOfMessage>(std::move(origins));
        auto block = unit->scheduleMIDIEventBlock();
        trace.reserve(1 << 16);
        unit->setScheduleMIDIEventBlock([block, tracks, &trace, &cycleStart](platform::AUEventSampleTime time, uint8_t cable,
                                                                             platform::NSInteger count, const uint8_t* bytes) {
            if (count >= 3)
                trace.push_back({tracks->take(bytes), cycleStart + (time - platform::AUEventSampleTimeImmediate),
                                 {bytes[0], bytes[1], bytes[2]}});
            block(time, cable, count, bytes);
        });
    }

    const std::vector<std::shared_ptr<sonora::Node>> samplers{sampler};
    auto mixer = std::make_shared<sonora::Mixer>(samplers);
    sonora::AudioEngine engine;
    engine.setOutput(mixer);
    sonora::Sequencer sequencer(samplers);
    sequencer.tracks.front()->setSequence(std::move(performance));
    sequencer.setTempo(tempo);
    tempo = sequencer.tempo();  // held to the sequencer's range
    sequencer.setLoopEnabled(false);
    sequencer.setLength(length);
    sequencer.playFromBeginning();
    std::printf("tracks %zu tempo %.17g length %.17g\n", fileTracks.size(), tempo, length);
    std::fflush(stdout);

    try {
        const int64_t frames = tool::renderFrames(out, length / tempo * 60 + 2, seconds, kRate);
        if (realtime) {
            tool::playAndCapture(engine, *mixer, frames, kRate, out);
        } else {
            tool::StagedOutput staged(out);
            const auto output = tool::createAudioOutput(staged, tool::floatStereoSettings(kRate));
            tool::renderInSlices(engine, frames, *output, [&cycleStart](int64_t start) { cycleStart = start; });
            output->close();
            staged.commit();
        }
    } catch (const platform::NSErrorException& error) {
        tool::printError(error.error());
        return 1;
    } catch (const std::exception& error) {
        tool::printError(error.what());
        return 1;
    }
    if (const uint64_t dropped = sequencer.tracks.front()->droppedMessages() + unit->droppedEventCount())
        tool::printError("warning: " + std::to_string(dropped) + " MIDI messages were dropped: a track sends at most " +
                         std::to_string(sonora::kSequencerMessagesPerStretch) + " in " +
                         std::to_string(sonora::kSequencerStretchFrames) + " frames");

    if (!tracePath.empty()) {
        tool::StagedOutput staged(tracePath);
        std::FILE* traceFile = tool::openOutputStream(staged);
        if (!traceFile) {
            tool::printError("cannot write " + tracePath + ": " + std::strerror(errno));
            return 1;
        }
        for (const TraceLine& line : trace)
            std::fprintf(traceFile, "%zu %lld %02X %02X %02X\n", line.track + 1, static_cast<long long>(line.frame),
                         line.bytes[0], line.bytes[1], line.bytes[2]);
        const bool written = std::fflush(traceFile) == 0 && !std::ferror(traceFile);
        const int error = errno;
        if (std::fclose(traceFile) != 0 || !written) {
            tool::printError("cannot write " + tracePath + ": " + std::strerror(written ? errno : error));
            return 1;
        }
        staged.commit();
    }
    return 0;
}
