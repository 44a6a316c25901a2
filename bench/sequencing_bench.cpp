// The sequencer, measured in one run:
// - a whole MIDI file rendered offline through Sequencer and FluidSynth samplers (`sonora-tool
//   sequence FILE OUT --soundfont SF`, one sampler per track, 512-frame cycles) against FluidSynth's
//   own player (`fluidsynth -ni -R 0 -C 0 -F OUT SF FILE`) on the same file and SoundFont; ratio =
//   ours / fluidsynth (goal <= 1.0). The file is music001.mid when the machine has it, else the
//   largest corpus file found;
// - the engine's process step with 1k, 10k and 100k events at 512 frames, as a share of the
//   cycle's duration at 44100 Hz (goal: 10k <= 1 %, and flat from 1k to 100k);
// - publishing 10k events: ordering a 5000-note sequence and handing it to the engine (ms);
// - one 512-frame cycle right after 0, 1 and 10 tempo commands, with 20k and 200k events (goal: no
//   dearer than the same cycle without a command);
// - one 512-frame cycle of a loop one frame long, with 1k and 200k events in it and with 200k events
//   spread over the 1024 frames past it (all sounding by then): what the cycle costs and how many
//   messages it sends;
// - 100k notes (200k events) spread over 64 beats played in a loop 1.5 frames long, so nearly every
//   event lies past the loop end and the held notes' note-offs open pass by pass: the median and
//   the mean and the worst 512-frame cycle over 25 cycles from each of 8 points of the play (goal:
//   each <= 1 ms).
// Cycle figures are medians over many cycles. `sequencing_bench --cycles` measures the cycles only.
#include "BenchSupport.h"

#include "SonoraEX/Sequencing/NoteEventSequence.h"
#include "SonoraEX/Sequencing/SequencerEngine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace bench;

namespace {

const char* kSoundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

std::filesystem::path corpusFile() {
    for (const char* path : {"/usr/share/planetblupi/music/music001.mid",
                             "/usr/share/games/openttd/baseset/openmsx/keep_on_rolling.mid"})
        if (std::filesystem::exists(path)) return path;
    return {};
}

// Events spread evenly over a loop of `count` beats at 120 BPM: two a beat, half on, half off.
std::vector<sonora::SequenceEvent> spread(size_t count) {
    std::vector<sonora::SequenceEvent> events;
    for (size_t i = 0; i < count; ++i)
        events.push_back({uint8_t(i % 2 ? 0x80 : 0x90), uint8_t(36 + i % 48), 100, double(i) / 2});
    return events;
}

// One engine playing a list into a block that counts what it gets.
struct Player {
    size_t sent = 0;
    sonora::SequencerEngineRef engine = sonora::akSequencerEngineCreate();
    platform::AURenderObserver observer;

    Player(const std::vector<sonora::SequenceEvent>& events, double length) {
        platform::AUScheduleMIDIEventBlock block = [this](platform::AUEventSampleTime, uint8_t, platform::NSInteger,
                                                          const uint8_t*) { ++sent; };
        observer = sonora::akSequencerEngineUpdateSequence(engine, events.data(), events.size(), block,
                                                           {1, length, 120, true}, 44100);
        sonora::akSequencerEngineSetPlaying(engine, true);
    }
    ~Player() { sonora::akSequencerEngineRelease(engine); }

    // Seconds one 512-frame cycle takes.
    double cycle() {
        const auto start = std::chrono::steady_clock::now();
        observer(platform::kAudioUnitRenderAction_PreRender, nullptr, 512, 0);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

// Seconds per process step over many cycles, the engine playing through the events.
double processStep(size_t count) {
    Player player(spread(count), double(count) / 2);
    const int cycles = count >= 100000 ? 400 : 4000;
    return best([&] {
               for (int i = 0; i < cycles; ++i) player.cycle();
           }) /
           cycles;
}

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + ptrdiff_t(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// The median cycle right after `commands` tempo commands (between 120 and 121 BPM, in turn).
double cycleAfterTempoCommands(size_t count, int commands) {
    Player player(spread(count), double(count) / 2);
    for (int i = 0; i < 4; ++i) player.cycle();
    std::vector<double> times;
    const int repeats = count >= 100000 ? 41 : 201;
    for (int r = 0; r < repeats; ++r) {
        for (int c = 0; c < commands; ++c) sonora::akSequencerEngineSetTempo(player.engine, (r * commands + c) % 2 ? 121 : 120);
        times.push_back(player.cycle());
    }
    return median(times);
}

// A loop one frame long (at 120 BPM and 44100 Hz) with `count` note-ons, all in the loop or spread
// over the 1024 frames past it, and, when asked, a note-off at the loop's end for a note none of them
// strikes (so held notes may be released: a full stretch walks on); the median cycle once every
// event sounds, and the messages it sends.
std::pair<double, size_t> oneFrameLoop(size_t count, bool pastTheEnd, bool noteOff = false) {
    const double frame = 1.0 / 22050;  // a frame in beats
    std::vector<sonora::SequenceEvent> events;
    for (size_t i = 0; i < count; ++i)
        events.push_back({uint8_t(0x90 | i % 16), uint8_t(i / 16 % 128), 100,
                          pastTheEnd ? (double(i) * 1024 / double(count) + 0.25) * frame : double(i) / double(count) * frame});
    if (noteOff) events.push_back({0x8F, 127, 0, frame});
    Player player(events, 1.5 * frame);
    for (int i = 0; i < 3; ++i) player.cycle();
    std::vector<double> times;
    for (int r = 0; r < (count >= 100000 ? 21 : 101); ++r) times.push_back(player.cycle());
    player.sent = 0;
    player.cycle();
    return {median(times), player.sent};
}

// 100k notes of a quarter beat at random places in 64 beats, on 16 channels, in a loop 1.5 frames
// long: the mean and the worst cycle over 25 cycles from each eighth of the 64 beats.
std::pair<double, double> notesOverALongListInAOneFrameLoop() {
    std::vector<sonora::SequenceEvent> events;
    uint64_t state = 12345;
    const auto next = [&state] { return state = state * 6364136223846793005u + 1442695040888963407u; };
    for (size_t i = 0; i < 100000; ++i) {
        const double beat = double(next() >> 11) / double(uint64_t(1) << 53) * 64;
        const uint8_t channel = uint8_t(i % 16), key = uint8_t(next() >> 57);
        events.push_back({uint8_t(0x90 | channel), key, 100, beat});
        events.push_back({uint8_t(0x80 | channel), key, 0, beat + 0.25});
    }
    std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.beat < b.beat; });
    Player player(events, 1.5 / 22050);
    std::vector<double> times;
    for (int point = 0; point < 8; ++point) {
        sonora::akSequencerEngineSeekTo(player.engine, point * 8.0);
        for (int i = 0; i < 25; ++i) times.push_back(player.cycle());
    }
    const double worst = *std::max_element(times.begin(), times.end());
    double sum = 0;
    for (const double time : times) sum += time;
    return {sum / double(times.size()), worst};
}

void cycleFigures() {
    for (size_t count : {size_t(20000), size_t(200000)})
        for (int commands : {0, 1, 10})
            std::printf("%-44s %9.4f ms\n",
                        ("cycle after " + std::to_string(commands) + " tempo commands, " + std::to_string(count / 1000) +
                         "k events")
                            .c_str(),
                        cycleAfterTempoCommands(count, commands) * 1e3);
    struct Loop {
        size_t count;
        bool past, noteOff;
    };
    for (const Loop& loop : {Loop{1000, false, false}, Loop{200000, false, false}, Loop{200000, true, false},
                             Loop{200000, false, true}}) {
        const auto [time, sent] = oneFrameLoop(loop.count, loop.past, loop.noteOff);
        std::printf("%-44s %9.4f ms %9zu messages\n",
                    ("1-frame loop, " + std::to_string(loop.count / 1000) + "k events" + (loop.past ? " past its end" : "") +
                     (loop.noteOff ? " and a note-off" : ""))
                        .c_str(),
                    time * 1e3, sent);
    }
    const auto [mean, worst] = notesOverALongListInAOneFrameLoop();
    std::printf("%-44s %9.4f ms mean, %.4f ms worst (goal <= 1 ms)\n", "1.5-frame loop, 100k notes over 64 beats", mean * 1e3,
                worst * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--cycles") == 0) {
        cycleFigures();
        return 0;
    }
    const auto file = corpusFile();
    if (file.empty() || !haveTool("fluidsynth") || !std::filesystem::exists(kSoundFont)) {
        std::fprintf(stderr, "sequencing_bench: needs fluidsynth, %s and a MIDI file\n", kSoundFont);
        return 1;
    }
    const std::filesystem::path dir = makeFixtureFolder();
    std::printf("fixtures in %s\n", dir.c_str());
    const std::string tool = q(SONORA_TOOL_PATH);
    const double ours = bestCommand(tool + " sequence " + q(file) + " " + q(dir / "ours.wav") + " --soundfont " + q(kSoundFont),
                                    Output::hidden);
    const double peer = bestCommand("fluidsynth -ni -R 0 -C 0 -F " + q(dir / "fluidsynth.wav") + " " + q(kSoundFont) + " " +
                                        q(file),
                                    Output::hidden);
    std::printf("%-44s %-10s ratio %6.3f (goal <= 1.0)   ours %8.3f s   fluidsynth %8.3f s\n",
                ("offline render of " + file.filename().string()).c_str(), "fluidsynth", ours / peer, ours, peer);

    const double cycle = 512.0 / 44100;
    for (size_t count : {size_t(1000), size_t(10000), size_t(100000)}) {
        const double step = processStep(count);
        std::printf("%-44s %8.3f %% of a 512-frame cycle (%7.2f us)%s\n",
                    ("process step, " + std::to_string(count) + " events").c_str(), 100 * step / cycle, step * 1e6,
                    count == 10000 ? "   (goal <= 1 %)" : "");
    }

    sonora::NoteEventSequence sequence;
    for (int i = 0; i < 5000; ++i) sequence.addNote(uint8_t(36 + i % 48), 100, double((i * 7919) % 5000) / 4, 0.5);
    auto engine = sonora::akSequencerEngineCreate();
    const double publish = best([&] {
        const auto ordered = sequence.orderedEvents();
        sonora::akSequencerEngineUpdateSequence(engine, ordered.data(), ordered.size(), nullptr, {1, 1250, 120, true},
                                                44100);
    });
    sonora::akSequencerEngineRelease(engine);
    std::printf("%-44s %8.3f ms\n", "publishing 10k events (order + publish)", publish * 1e3);
    cycleFigures();
    return 0;
}
