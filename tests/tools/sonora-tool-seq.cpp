// sonora-tool's sequencer commands: the platform sequence through AppleSequencer, its player to a
// MIDI destination, and the MIDI file player rendered offline.
//
//   sonora-tool seq-roundtrip IN OUT                 load, write back at 480 PPQ; "tracks N resolution R length L"
//   sonora-tool seq-info SMF [--set-tempo BPM] [--dump]
//   sonora-tool seq-play SMF --seconds S --trace FILE   "STAMP ARRIVAL HEX…" per message, ns from the first stamp
//   sonora-tool midiplayer SMF OUT --soundfont SF2 [--seconds S] [--trace FILE]
//       MIDIPlayer (resources: the file's folder) into one sampler (program 0), rendered offline to
//       the file's length + 2 s, at most S seconds, as 44.1 kHz float stereo (refused before writing
//       when that would not fit in the free space of OUT's file system); FILE: "FRAME HEX…" per message

#include "ToolSupport.h"

#include "Sonora/MIDI/MIDIPlayer.h"
#include "Sonora/Sequencing/AppleSequencer/AppleSequencer.h"
#include "platform/audiotoolbox/AVAudioUnitSampler.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioMixerNode.h"
#include "platform/avfaudio/AVAudioPCMBuffer.h"
#include "platform/foundation/Bundle.h"
#include "platform/coremidi/MIDIObjects.h"
#include "platform/foundation/HostTime.h"
#include "platform/foundation/OSLog.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Formats as printf %g: 2.5 gives "2.5", 4.0 gives "4", 1e7 gives "1e+07".
std::string g(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

// Two upper-case hex digits per byte, separated by single spaces with none before the first:
// {0x90, 0x3C, 0x64} gives "90 3C 64" and zero bytes give "". The 4-char buffer holds " XX" plus
// the terminator.
std::string hex(const uint8_t* bytes, size_t n) {
    std::string text;
    char buffer[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buffer, sizeof buffer, i ? " %02X" : "%02X", bytes[i]);
        text += buffer;
    }
    return text;
}

// Why the platform sequencer refused the last file it was given, as its reader logged it ("" when
// it said nothing): the player itself only logs that it could not load.
std::string loadProblem() {
    // Walks the log newest first and takes the first error of the MusicSequenceFile category; the
    // ": " prefix lets callers append the result directly to their message.
    const auto entries = platform::LogSink::entries();
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry)
        if (entry->category == "MusicSequenceFile" && entry->type == platform::OSLogType::error) return ": " + entry->message;
    return "";
}

// The file is opened first so a missing or unreadable one is reported as "cannot open" before the
// header check and the sequencer load.
std::shared_ptr<sonora::AppleSequencer> load(const std::string& path) {
    std::ifstream probe(path, std::ios::binary);
    if (!probe) throw std::runtime_error("cannot open " + path);
    // The sequence reader gives an empty sequence for any file that is none: said here instead.
    tool::requireMIDIHeader(sonora::MIDIFile(std::filesystem::path(path)), path);
    return sonora::AppleSequencer::fromURL(std::filesystem::path(path));
}

}  // namespace

// genData gives no data when the sequence cannot be written as a MIDI file, reported with the two
// limits named in the message.
int seqRoundtripCommand(int argc, char** argv) {
    if (argc != 3) return tool::printUsage("usage: sonora-tool seq-roundtrip IN OUT\n");
    auto sequencer = load(argv[1]);
    const auto data = sequencer->genData();
    if (!data)
        throw std::runtime_error("cannot write the sequence of " + std::string(argv[1]) +
                                 ": a MIDI file cannot hold it (two events of a track more than 0x0FFFFFFF ticks apart "
                                 "at 480 per beat, or more than 65535 tracks)");
    // Written to the staged path; OUT is replaced only by the commit after a successful close.
    tool::StagedOutput staged(argv[2]);
    std::ofstream out(staged.path(), std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + std::string(argv[2]));
    out.write(reinterpret_cast<const char*>(data->data()), std::streamsize(data->size()));
    out.close();
    // Checked again after close, which catches a failure while the remaining data is flushed.
    if (!out) throw std::runtime_error("cannot write " + std::string(argv[2]));
    staged.commit();
    std::cout << "tracks " << sequencer->trackCount() << " resolution " << sequencer->timeResolution() << " length "
              << g(sequencer->length().beats) << "\n";
    return 0;
}

// argv[1] is the SMF; --set-tempo without a following value falls through to the usage error.
int seqInfoCommand(int argc, char** argv) {
    const char* usage = "usage: sonora-tool seq-info SMF [--set-tempo BPM] [--dump]\n";
    if (argc < 2) return tool::printUsage(usage);
    std::optional<double> tempo;
    bool dump = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dump") {
            dump = true;
        } else if (arg == "--set-tempo" && i + 1 < argc) {
            tempo = tool::parseNumber(argv[++i]);
            if (!tempo) return tool::printUsage(usage);
        } else {
            return tool::printUsage(usage);
        }
    }
    auto sequencer = load(argv[1]);
    // The tempo is set before anything is printed, so the tempo lines show the sequence after the
    // change.
    if (tempo) sequencer->setTempo(*tempo);
    std::cout << "resolution " << sequencer->timeResolution() << "\n";
    for (size_t i = 0; i < sequencer->tracks.size(); ++i) {
        const auto& track = *sequencer->tracks[i];
        // A track without note data counts as 0 notes.
        const auto notes = track.noteData();
        std::cout << "track " << i << " " << track.name << " length " << g(track.length()) << " notes "
                  << (notes ? notes->size() : 0) << "\n";
    }
    for (const auto& [beat, bpm] : sequencer->allTempoEvents()) std::cout << "tempo " << g(beat) << " " << g(bpm) << "\n";
    for (const auto& [beat, signature] : sequencer->allTimeSignatureEvents()) {
        const auto [top, bottom] = signature.numeratorAndDenominator();
        std::cout << "timesig " << g(beat) << " " << int(top) << "/" << bottom << "\n";
    }
    // The per-track debug lines come after the whole summary.
    if (dump)
        for (const auto& track : sequencer->tracks)
            for (const auto& line : track->debugLines()) std::cout << line << "\n";
    return 0;
}

// Exactly six arguments: the command, the SMF and two option/value pairs read from argv[2] in
// steps of two.
int seqPlayCommand(int argc, char** argv) {
    const char* usage = "usage: sonora-tool seq-play SMF --seconds S --trace FILE\n";
    if (argc != 6) return tool::printUsage(usage);
    std::optional<double> seconds;
    std::string tracePath;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--seconds")
            seconds = tool::parseNonNegative(argv[i + 1]);
        else if (arg == "--trace")
            tracePath = argv[i + 1];
        else
            return tool::printUsage(usage);
    }
    // Giving one option twice leaves the other unset and fails here.
    if (!seconds || tracePath.empty()) return tool::printUsage(usage);

    // stamp is the packet's own time stamp, arrival the host time when the destination's callback
    // ran, bytes the packet data as hex.
    struct Arrival {
        uint64_t stamp;
        uint64_t arrival;
        std::string bytes;
    };
    // The destination callback runs on a MIDI thread while this thread waits, so arrivals is only
    // touched under this mutex.
    std::mutex mutex;
    std::vector<Arrival> arrivals;
    platform::MIDIClientRef client = 0;
    platform::MIDIEndpointRef destination = 0;
    platform::MIDIClientCreateWithBlock("seq-play", &client, nullptr);
    const auto status = platform::MIDIDestinationCreateWithBlock(
        client, "seq-play in", &destination, [&](const platform::MIDIPacketList* list, size_t listBytes, void*) {
            // Read once per packet list, so all packets of one list share an arrival time.
            const uint64_t now = platform::mach_absolute_time();
            const uint32_t count = platform::MIDIPacketListCount(list, listBytes);
            const platform::MIDIPacket* packet = &list->packet[0];
            std::lock_guard lock(mutex);
            for (uint32_t i = 0; i < count; ++i, packet = platform::MIDIPacketNext(packet))
                arrivals.push_back({platform::MIDIPacketTimeStamp(packet), now,
                                    hex(packet->data, platform::MIDIPacketLength(packet))});
        });
    if (status != 0) throw std::runtime_error("cannot create a MIDI destination: status " + std::to_string(status));

    auto sequencer = load(argv[1]);
    // The sequencer plays into this tool's own destination, whose callback records every message.
    sequencer->setGlobalMIDIOutput(destination);
    sequencer->play();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(*seconds);
    // Stops at the deadline or as soon as the sequence ends by itself, polling every 5 ms.
    while (std::chrono::steady_clock::now() < deadline && sequencer->isPlaying())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sequencer->stop();
    platform::MIDIDrain();

    tool::StagedOutput staged(tracePath);
    std::ofstream trace(staged.path(), std::ios::trunc);
    if (!trace) throw std::runtime_error("cannot write " + tracePath);
    // Held while the trace is written, so a late callback cannot change arrivals meanwhile.
    std::lock_guard lock(mutex);
    // Times are relative to the first message's stamp and printed signed: stamps 1000 and 1500
    // with first arrival 1020 give "0 20 …" then "500 …"; a value earlier than the origin comes
    // out negative.
    const uint64_t origin = arrivals.empty() ? 0 : arrivals.front().stamp;
    for (const auto& a : arrivals)
        trace << int64_t(a.stamp - origin) << " " << int64_t(a.arrival - origin) << " " << a.bytes << "\n";
    trace.close();
    if (!trace) throw std::runtime_error("cannot write " + tracePath);
    staged.commit();
    std::cout << "messages " << arrivals.size() << "\n";
    // The destination and client are disposed only after the trace is written.
    platform::MIDIEndpointDispose(destination);
    platform::MIDIClientDispose(client);
    return 0;
}

// argv[1] is the SMF and argv[2] OUT; options come in pairs from argv[3], so at least one pair is
// needed.
int midiplayerCommand(int argc, char** argv) {
    const char* usage = "usage: sonora-tool midiplayer SMF OUT --soundfont SF2 [--seconds S] [--trace FILE]\n";
    if (argc < 5) return tool::printUsage(usage);
    std::string soundFont, tracePath;
    std::optional<double> seconds;
    for (int i = 3; i < argc; i += 2) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return tool::printUsage(usage);
        if (arg == "--soundfont") {
            soundFont = argv[i + 1];
        } else if (arg == "--trace") {
            tracePath = argv[i + 1];
        } else if (arg == "--seconds") {
            seconds = tool::parseNonNegative(argv[i + 1]);
            if (!seconds) return tool::printUsage(usage);
        } else {
            return tool::printUsage(usage);
        }
    }
    if (soundFont.empty()) return tool::printUsage(usage);
    const std::filesystem::path smf = argv[1];
    // The player is given only the stem, with the file's folder as the bundle's resources, so the
    // file must be a regular file named *.mid.
    if (!std::filesystem::is_regular_file(smf)) throw std::runtime_error("cannot open " + smf.string());
    if (smf.extension() != ".mid") throw std::runtime_error("the MIDI file must be named *.mid: " + smf.string());

    constexpr double kRate = 44100;
    constexpr platform::AVAudioFrameCount kCycle = 512;
    const auto format = platform::AVAudioFormat::standardFormatWithSampleRate(kRate, 2);
    auto engine = platform::AVAudioEngine::make();
    auto sampler = std::make_shared<platform::AVAudioUnitSampler>();
    engine->attach(sampler);
    // The sampler feeds the main mixer at 44.1 kHz stereo.
    engine->connect(sampler, engine->mainMixerNode(), format);
    sampler->loadSoundBankInstrument(platform::URL(soundFont), 0, 0x79, 0);
    // Offline manual rendering, at most 512 frames per render call, is enabled before the engine
    // starts.
    engine->enableManualRenderingMode(platform::AVAudioEngineManualRenderingMode::offline, format, kCycle);
    engine->start();

    platform::Bundle::main().setResourceURL(platform::URL(std::filesystem::absolute(smf).parent_path()));
    sonora::MIDIPlayer player(engine, smf.stem().string());
    // An empty track list means either a failed read, told with the reader's logged reason, or a
    // file with only a tempo track.
    if (player.tracks().empty()) {
        // A file that loads but gives no track holds nothing but the tempo map (a format-1 file
        // keeps it in its first track): nothing to play, and the user is told so.
        const std::string problem = loadProblem();
        if (!problem.empty()) throw std::runtime_error("no track could be read from " + smf.string() + problem);
        throw std::runtime_error(smf.string() + " holds only a tempo track (tempo and meter, no notes): there is nothing to play");
    }
    // Every track goes to the one sampler.
    player.routeTracks(std::shared_ptr<platform::AVAudioUnit>(sampler));
    std::vector<std::pair<int64_t, std::string>> trace;
    // Room for 65536 messages up front; the trace still grows past that.
    trace.reserve(1 << 16);
    player.setEventObserver([&](int64_t frame, const uint8_t* bytes, size_t length) {
        trace.emplace_back(frame, hex(bytes, length));
    });
    player.play();
    if (!player.isPlaying()) throw std::runtime_error("the MIDI player did not start");

    // The file's length in seconds plus 2, capped by --seconds when given: a 10 s file asks for 12
    // s.
    const auto total = tool::renderFrames(argv[2], player.seconds(player.length().beats) + 2, seconds, kRate);
    tool::StagedOutput staged(argv[2]);
    const auto out = tool::createAudioOutput(staged, tool::floatStereoSettings(kRate));
    auto buffer = platform::AVAudioPCMBuffer::make(format, kCycle);
    // Holds up to 65536 + 512 frames: it is written out as soon as it reaches 65536, so a
    // 512-frame append never overflows it; 128 full cycles fill it exactly.
    auto pending = platform::AVAudioPCMBuffer::make(format, 65536 + kCycle);
    for (platform::AVAudioFramePosition done = 0; done < total; done += kCycle) {
        // The last chunk may be short: for total 1000 the chunks are 512 and 488.
        const auto n = platform::AVAudioFrameCount(std::min<platform::AVAudioFramePosition>(kCycle, total - done));
        if (engine->renderOffline(n, *buffer) != platform::AVAudioEngineManualRenderingStatus::success)
            throw std::runtime_error("the offline render failed");
        const platform::AVAudioFrameCount at = pending->frameLength();
        for (uint32_t c = 0; c < 2; ++c)
            std::copy_n(buffer->floatChannelData()[c], n, pending->floatChannelData()[c] + at);
        pending->setFrameLength(at + n);
        if (pending->frameLength() >= 65536) {
            out->write(*pending);
            pending->setFrameLength(0);
        }
    }
    // Frames left below 65536 after the loop are written here.
    if (pending->frameLength() > 0) out->write(*pending);
    out->close();
    staged.commit();
    // Player and engine stop only after the audio file is committed.
    player.stop();
    engine->stop();

    // The trace, written only with --trace, lists each message the observer saw as its frame and
    // hex bytes.
    if (!tracePath.empty()) {
        tool::StagedOutput stagedTrace(tracePath);
        std::ofstream file(stagedTrace.path(), std::ios::trunc);
        if (!file) throw std::runtime_error("cannot write " + tracePath);
        for (const auto& [frame, bytes] : trace) file << frame << " " << bytes << "\n";
        file.close();
        if (!file) throw std::runtime_error("cannot write " + tracePath);
        stagedTrace.commit();
    }
    std::cout << "frames " << total << " messages " << trace.size() << "\n";
    return 0;
}
