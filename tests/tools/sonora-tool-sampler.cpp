// sonora-tool preset / sampler-render: the sampler preset writer and the sampler node from the shell.
//
//   sonora-tool preset OUT --name NAME [--attack A --release R] [--sample ROOT:START:END:MODE:FILE ...]
//       writes a sampler preset; "-" for ROOT, START, END or MODE leaves that value out
//   sonora-tool sampler-render OUT --seconds S (--soundfont SF2 [--program P] [--bank B] | --preset FILE |
//                              --audio FILE ...) --note N[:VEL] ... [--via-midi]
//       an AppleSampler loaded as given, the notes started at frame 0, S seconds rendered offline
//       (44.1 kHz stereo float); --via-midi: a MIDISampler gets the notes from another MIDI client
//       through its destination

#include "ToolSupport.h"

#include "Sonora/Internals/Engine/AudioEngine.h"
#include "Sonora/MIDI/MIDISampler.h"
#include "Sonora/Nodes/Playback/AppleSampler/AppleSampler.h"
#include "Sonora/Nodes/Playback/AppleSampler/PresetBuilder.h"
#include "platform/audiotoolbox/AVAudioUnitSampler.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/coremidi/MIDIObjects.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Sample rate of the rendered file, handed to floatStereoSettings, so the output is 44100 Hz float
// stereo.
constexpr double kRate = 44100;

int presetUsage() {
    return tool::printUsage(
        "usage: sonora-tool preset OUT --name NAME [--attack A --release R] [--sample ROOT:START:END:MODE:FILE ...]\n");
}

int renderUsage() {
    return tool::printUsage("usage: sonora-tool sampler-render OUT --seconds S (--soundfont SF2 [--program P] [--bank B] |\n"
                            "                      --preset FILE | --audio FILE ...) --note N[:VEL] ... [--via-midi]\n");
}

// ROOT:START:END:MODE:FILE; the file name may hold ':'.
std::optional<sonora::SampleDescription> parseSample(const std::string& text) {
    // The first four ':'-separated fields are cut off one by one and the rest is the file name, so
    // "60:-:72:-:a:b.wav" gives fields "60", "-", "72", "-" and file name "a:b.wav".
    std::vector<std::string> fields;
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t colon = text.find(':', at);
        if (colon == std::string::npos) return std::nullopt;
        fields.push_back(text.substr(at, colon - at));
        at = colon + 1;
    }
    // Text ending in the fourth ':' has an empty file name and is refused.
    if (at >= text.size()) return std::nullopt;
    sonora::SampleDescription description{{"filename", text.substr(at)}};
    const char* keys[] = {"rootnote", "startnote", "endnote"};
    for (int i = 0; i < 3; ++i) {
        // "-" leaves the key out of the description altogether rather than storing a value for it;
        // in the example above startnote is left out while rootnote 60 and endnote 72 are stored.
        if (fields[size_t(i)] == "-") continue;
        // Any note field that parseCount rejects fails the whole sample; no upper bound is checked
        // here.
        const auto n = tool::parseCount(fields[size_t(i)]);
        if (!n) return std::nullopt;
        description[keys[i]] = int64_t(*n);
    }
    // MODE goes in as the given text, unchecked.
    if (fields[3] != "-") description["triggerMode"] = fields[3];
    return description;
}

struct Note {
    uint8_t number, velocity;
};

// Without ':' the whole text is the note number and velocity defaults to 100, so "60" gives {60,
// 100}; both must be at most 127, so "60:128" is refused while "60:0" is kept.
std::optional<Note> parseNote(const std::string& text) {
    const size_t colon = text.find(':');
    const auto number = tool::parseCount(text.substr(0, colon));
    const auto velocity = colon == std::string::npos ? std::optional<uint32_t>(100) : tool::parseCount(text.substr(colon + 1));
    if (!number || !velocity || *number > 127 || *velocity > 127) return std::nullopt;
    return Note{uint8_t(*number), uint8_t(*velocity)};
}

// Another client's output port, sending to one destination.
class MIDISender {
public:
    // The statuses of creating the client and its output port are not looked at here; send reports
    // only MIDISend's status.
    MIDISender() {
        platform::MIDIClientCreateWithBlock("sonora-tool sender", &client_, nullptr);
        platform::MIDIOutputPortCreate(client_, "out", &port_);
    }
    ~MIDISender() { platform::MIDIClientDispose(client_); }
    void send(platform::MIDIEndpointRef destination, const std::vector<uint8_t>& bytes) {
        // Room for exactly one packet list header plus one packet carrying the given bytes.
        std::vector<uint8_t> buffer(platform::kMIDIPacketListHeaderSize + platform::kMIDIPacketHeaderSize + bytes.size());
        auto* list = reinterpret_cast<platform::MIDIPacketList*>(buffer.data());
        // Packet time stamp 0, so the bytes are sent at once rather than scheduled.
        platform::MIDIPacketListAdd(list, buffer.size(), platform::MIDIPacketListInit(list), 0, bytes.size(), bytes.data());
        const platform::OSStatus status = platform::MIDISend(port_, destination, list, buffer.size());
        // A send failure throws runtime_error, which leaves the render callback it is called from.
        if (status != platform::noErr) throw std::runtime_error("MIDISend failed with status " + std::to_string(status));
        platform::MIDIDrain();
    }

private:
    platform::MIDIClientRef client_ = 0;
    platform::MIDIPortRef port_ = 0;
};

}  // namespace

// argv[1] is OUT; options from argv[2] on come in option/value pairs.
int presetCommand(int argc, char** argv) {
    if (argc < 2) return presetUsage();
    const std::string out = argv[1];
    std::optional<std::string> name;
    std::optional<double> attack, release;
    std::vector<sonora::SampleDescription> samples;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        // Every option here takes a value, so an option left last without one is a usage error.
        if (i + 1 >= argc) return presetUsage();
        const std::string value = argv[++i];
        if (option == "--name") {
            name = value;
        } else if (option == "--attack" || option == "--release") {
            const auto seconds = tool::parseNonNegative(value);
            if (!seconds) return presetUsage();
            (option == "--attack" ? attack : release) = *seconds;
        } else if (option == "--sample") {
            const auto sample = parseSample(value);
            if (!sample) {
                tool::printError("bad sample \"" + value + "\" (ROOT:START:END:MODE:FILE)");
                return presetUsage();
            }
            samples.push_back(*sample);
        } else {
            return presetUsage();
        }
    }
    // Only --name is required; --attack and --release are each optional on their own.
    if (!name) return presetUsage();
    // Whatever is at OUT stays until the preset replaces it: written when OUT changed.
    const std::optional<tool::FileStamp> before = tool::stampOf(out);
    sonora::PresetBuilder::createAUPreset(samples, out, *name, attack, release);
    const std::optional<tool::FileStamp> after = tool::stampOf(out);
    if (!after || after == before) {
        tool::printError("no preset was written to " + out);
        return 1;
    }
    return 0;
}

// argv[1] is OUT; --via-midi is the one option without a value, so it is taken before a value is
// read.
int samplerRenderCommand(int argc, char** argv) {
    if (argc < 2) return renderUsage();
    const std::string out = argv[1];
    std::optional<double> seconds;
    std::optional<std::string> soundFont, preset;
    std::vector<std::string> audio;
    uint32_t program = 0, bank = 0;
    std::vector<Note> notes;
    bool viaMIDI = false;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--via-midi") {
            viaMIDI = true;
            continue;
        }
        if (i + 1 >= argc) return renderUsage();
        const std::string value = argv[++i];
        if (option == "--seconds") {
            seconds = tool::parseNonNegative(value);
            if (!seconds) return renderUsage();
        } else if (option == "--soundfont") {
            soundFont = value;
        } else if (option == "--preset") {
            preset = value;
        } else if (option == "--audio") {
            audio.push_back(value);
        } else if (option == "--program" || option == "--bank") {
            const auto n = tool::parseCount(value);
            // Program must be 0 to 127, bank 0 to 255.
            if (!n || *n > (option == "--program" ? 127u : 255u)) return renderUsage();
            (option == "--program" ? program : bank) = *n;
        } else if (option == "--note") {
            const auto note = parseNote(value);
            if (!note) return renderUsage();
            notes.push_back(*note);
        } else {
            return renderUsage();
        }
    }
    // --seconds is required and exactly one of --soundfont, --preset and --audio must be given;
    // --note may be absent.
    if (!seconds || int(soundFont.has_value()) + int(preset.has_value()) + int(!audio.empty()) != 1) return renderUsage();

    std::shared_ptr<sonora::MIDISampler> midiSampler;
    std::shared_ptr<sonora::AppleSampler> sampler;
    // midiSampler is set only with --via-midi; the note loop and the final disableMIDI test it to
    // choose MIDI delivery.
    if (viaMIDI) {
        midiSampler = std::make_shared<sonora::MIDISampler>("sonora-tool sampler");
        sampler = midiSampler;
    } else {
        sampler = std::make_shared<sonora::AppleSampler>();
    }

    namespace fs = std::filesystem;
    if (soundFont) {
        const fs::path path = fs::absolute(*soundFont);
        // A .sf2 file goes through loadSoundFont without its extension (/x/piano.sf2 becomes
        // "/x/piano"); any other file goes straight to the sampler unit with the bank split into
        // MSB and LSB.
        if (path.extension() == ".sf2") {
            sampler->loadSoundFont((path.parent_path() / path.stem()).string(), int(program), sonora::AppleSampler::Bank{int(bank)});
        } else {
            const auto [msb, lsb] = sonora::AppleSampler::bankMSBAndLSB(int(bank));
            sampler->samplerUnit()->loadSoundBankInstrument(platform::URL(path), uint8_t(program), msb, lsb);
        }
    } else if (preset) {
        sampler->loadInstrument(fs::absolute(*preset).string());
    } else {
        std::vector<std::shared_ptr<platform::AVAudioFile>> files;
        for (const auto& path : audio) files.push_back(platform::AVAudioFile::forReading(platform::URL(path)));
        sampler->loadAudioFiles(files);
    }

    // The sampler is the engine's only output node.
    sonora::AudioEngine engine;
    engine.setOutput(sampler);
    tool::StagedOutput staged(out);
    const auto file = tool::createAudioOutput(staged, tool::floatStereoSettings(kRate));
    // The sender is made before rendering so its client and port exist when the start callback
    // sends.
    MIDISender sender;
    // Rendered in 512-frame chunks for the given seconds; the callback starts each note at frame
    // 0, either as a note-on status byte 0x90 with number and velocity sent to the sampler's MIDI
    // destination, or directly through play.
    engine.renderToFile(*file, 512, *seconds, [&] {
        for (const Note& note : notes) {
            if (midiSampler) sender.send(midiSampler->midiIn(), {0x90, note.number, note.velocity});
            else sampler->play(note.number, note.velocity, 0);
        }
    });
    file->close();
    staged.commit();
    // MIDI is disabled only after the file is committed.
    if (midiSampler) midiSampler->disableMIDI();
    return 0;
}
