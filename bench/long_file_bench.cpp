// Long compressed files: two-hour M4A (AAC), MP3, WebM (Opus), Matroska (AAC) and Ogg (Vorbis)
// files, each opened, sought to its start, middle and near its end and read for one device cycle,
// as a player does when a play starts there; and a play of the editor from those positions in such
// a clip, and in a project of all of them, on the null output.
//   - open: the first open of the file in the process (it makes the packet table), and later opens;
//   - seek + first cycle: on a file already open, from elsewhere in the file (best of three, and
//     the first), per position;
//   - play: the time from the play command to the first sound on the null output (goal <= 0.3 s),
//     and how long the play command holds the main thread; then for a project of all the files,
//     files just written by another program (opened afresh by the play) and files just imported
//     (copied by the editor, played at once).
// The fixtures are made with ffmpeg: one minute encoded, then copied 120 times into one stream
// without encoding again. They are kept in bench-fixtures beside the build's bench folder, as making
// them takes a while. Arguments name the formats to run (m4a mp3 webm mka ogg; all by default).
// Runs in a private HOME on the null output device.
#include "BenchSupport.h"

#include "Sonora/Internals/Engine/AudioEngine.h"
#include "TamberloMac/Document/EditorDocument.h"
#include "TamberloMac/Playback/Player.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/coreaudio/AudioDeviceStream.h"
#include "platform/foundation/HostTime.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace bench;
using namespace tamberlo;

namespace {

constexpr int kMinutes = 120;
constexpr platform::AVAudioFrameCount kCycle = 512;
constexpr int kPlays = 3;
// A play is listened to this long; one that has not sounded by then counts as silent.
constexpr double kListen = 3.0;

struct Position {
    const char* name;
    double seconds;
};
constexpr Position kPositions[] = {{"0:00", 0}, {"60:00", 60 * 60}, {"119:50", 119 * 60 + 50}};

struct Format {
    const char* key;
    const char* label;
    const char* extension;
    const char* codec;
};
const Format kFormats[] = {
    {"m4a", "m4a (AAC, 2 h)", "m4a", "-c:a aac -b:a 128k"},
    {"mp3", "mp3 (2 h)", "mp3", "-c:a libmp3lame -b:a 128k"},
    {"webm", "WebM (Opus, 2 h)", "webm", "-c:a libopus -b:a 96k"},
    {"mka", "Matroska (AAC, 2 h)", "mka", "-c:a aac -b:a 128k"},
    {"ogg", "Ogg (Vorbis, 2 h)", "ogg", "-c:a libvorbis -q:a 4"},
};

void spin(double seconds) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < qint64(seconds * 1000)) QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
}

// The folder the fixtures are kept in: bench-fixtures in the build folder this program was built in.
fs::path fixtureCache() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    const fs::path folder = (error ? fs::current_path() : self.parent_path().parent_path()) / "bench-fixtures";
    fs::create_directories(folder);
    return folder;
}

fs::path longFile(const fs::path& cache, const Format& format) {
    const fs::path whole = cache / ("long-" + std::string(format.key) + "." + format.extension);
    if (fs::exists(whole)) return whole;
    const fs::path minute = cache / ("minute." + std::string(format.extension));
    const fs::path partial = cache / ("partial." + std::string(format.extension));
    mustRun("ffmpeg -v error -y -f lavfi -i 'sine=frequency=440:sample_rate=44100:duration=60' -f lavfi -i "
            "'anoisesrc=r=44100:d=60:a=0.05' -filter_complex '[0][1]amix=inputs=2,aformat=channel_layouts=stereo' " +
                std::string(format.codec) + " " + q(minute),
            Output::hidden);
    mustRun("ffmpeg -v error -y -stream_loop " + std::to_string(kMinutes - 1) + " -i " + q(minute) + " -c copy " + q(partial),
            Output::hidden);
    fs::remove(minute);
    fs::rename(partial, whole);
    return whole;
}

// Seek to `at` seconds and read one device cycle, as a player starting there does.
void seekRead(platform::AVAudioFile& file, double at) {
    auto buffer = platform::AVAudioPCMBuffer::make(file.processingFormat(), kCycle);
    file.setFramePosition(platform::AVAudioFramePosition(at * file.processingFormat().sampleRate()));
    file.read(*buffer);
    if (buffer->frameLength() != kCycle) {
        std::fprintf(stderr, "long_file_bench: %s read %u frames at %.0f s\n", file.url().path().c_str(),
                     buffer->frameLength(), at);
        std::exit(1);
    }
}

struct Play {
    double firstSound = 1e9;  // seconds from the command to the first sound; 1e9: none heard
    double held = 0;          // seconds the play command held the main thread
};

Play playFrom(EditorDocument& document, double at, const fs::path& capture) {
    auto& player = Player::shared();
    std::shared_ptr<platform::AudioDeviceStream> stream;
    player.engineWillStart = [&](sonora::AudioEngine& engine) {
        stream = engine.avEngine()->outputNode()->deviceStream();
        stream->startCapture(capture);
    };
    document.setPlayStart(at);
    Play play;
    const uint64_t command = platform::mach_absolute_time();
    play.held = seconds([&] { document.playAll(); });
    spin(kListen);
    document.stop();
    player.engineWillStart = nullptr;
    if (!stream) return play;

    auto file = platform::AVAudioFile::forReading(platform::URL(capture));
    auto buffer = platform::AVAudioPCMBuffer::make(file->processingFormat(), uint32_t(file->length()));
    file->read(*buffer);
    const float* left = buffer->floatChannelData()[0];
    const auto onset = std::find_if(left, left + buffer->frameLength(), [](float s) { return s != 0; }) - left;
    if (onset < buffer->frameLength())
        play.firstSound = double(stream->startHostTime()) * 1e-9 + double(onset) / file->processingFormat().sampleRate() -
                          double(command) * 1e-9;
    return play;
}

std::string soundText(double firstSound) {
    if (firstSound >= kListen) return "none in " + std::to_string(int(kListen)) + " s";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", firstSound);
    return text;
}

void printPlay(const std::string& label, const Position& position, std::vector<Play> plays) {
    std::sort(plays.begin(), plays.end(), [](const Play& a, const Play& b) { return a.firstSound < b.firstSound; });
    double held = 0;
    for (const Play& play : plays) held = std::max(held, play.held);
    std::printf("%s: play from %s: first sound after %s (median of %d; best %s, worst %s; goal <= 0.3 s); "
                "the play command held the main thread up to %.3f s\n",
                label.c_str(), position.name, soundText(plays[plays.size() / 2].firstSound).c_str(), int(plays.size()),
                soundText(plays.front().firstSound).c_str(), soundText(plays.back().firstSound).c_str(), held);
    std::fflush(stdout);
}

// Plays of a project of one track per file, from each position; with `once`, one play from the
// middle only.
void benchPlays(const fs::path& folder, const std::string& label, const std::vector<fs::path>& paths,
                bool once = false) {
    EditorDocument document;
    for (const fs::path& path : paths) {
        auto clip = MusicModel::make();
        clip->file = platform::AVAudioFile::forReading(platform::URL(path));
        clip->name = path.filename().string();
        auto track = TrackModel::make();
        track->musics = {clip};
        document.tracks.push_back(track);
    }
    for (const Position& position : kPositions) {
        if (once && position.seconds != kPositions[1].seconds) continue;
        std::vector<Play> plays;
        for (int i = 0; i < (once ? 1 : kPlays); ++i) plays.push_back(playFrom(document, position.seconds, folder / "capture.wav"));
        printPlay(label, position, plays);
    }
}

// The files imported as the window imports them (each copied into the documents folder and opened
// there) and the project played at once, from each position: each play's import is a fresh copy.
void benchImportedPlays(const fs::path& folder, const std::string& label, const std::vector<fs::path>& paths) {
    std::vector<platform::URL> urls;
    for (const fs::path& path : paths) urls.emplace_back(path);
    for (const Position& position : kPositions) {
        std::vector<Play> plays;
        double import = 0;
        for (int i = 0; i < kPlays; ++i) {
            std::vector<std::string> copies;
            {
                EditorDocument document;
                import = std::max(import, seconds([&] { document.importMusics(urls); }));
                for (const auto& track : document.tracks)
                    for (const auto& clip : track->musics) copies.push_back(clip->file->url().path());
                if (copies.size() != paths.size()) {
                    std::fprintf(stderr, "long_file_bench: %zu of %zu files imported\n", copies.size(), paths.size());
                    std::exit(1);
                }
                plays.push_back(playFrom(document, position.seconds, folder / "capture.wav"));
            }
            for (const std::string& copy : copies) fs::remove(copy);
        }
        printPlay(label, position, plays);
        std::printf("%s: the import took up to %.3f s\n", label.c_str(), import);
    }
}

void benchFile(const fs::path& folder, const Format& format, const fs::path& path) {
    std::shared_ptr<platform::AVAudioFile> opened;
    const double first = seconds([&] { opened = platform::AVAudioFile::forReading(platform::URL(path)); });
    const double later = best([&] { platform::AVAudioFile::forReading(platform::URL(path)); });
    std::printf("%s: open: first %.3f s, later %.3f s\n", format.label, first, later);
    for (const Position& position : kPositions) {
        // Each seek starts from elsewhere in the file, as a play's does.
        const double away = position.seconds < 1800 ? 5400 : 600;
        const double firstSeek = seconds([&] { seekRead(*opened, position.seconds); });
        double seek = firstSeek;
        for (int run = 1; run < kRuns; ++run) {
            seekRead(*opened, away);
            seek = std::min(seek, seconds([&] { seekRead(*opened, position.seconds); }));
        }
        std::printf("%s: seek to %s + one cycle: %.3f s (first %.3f s)\n", format.label, position.name, seek, firstSeek);
    }
    opened.reset();
    std::fflush(stdout);

    benchPlays(folder, format.label, {path});
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = makeFixtureFolder();
    const fs::path cache = fixtureCache();
    useEditorEnvironment(folder);
    QCoreApplication app(argc, argv);
    if (!haveTool("ffmpeg")) {
        std::fprintf(stderr, "long_file_bench: needs ffmpeg\n");
        return 1;
    }
    std::vector<const Format*> chosen;
    for (const Format& format : kFormats)
        if (argc < 2 || std::any_of(argv + 1, argv + argc, [&](const char* a) { return std::string(a) == format.key; }))
            chosen.push_back(&format);
    std::vector<fs::path> paths;
    for (const Format* format : chosen) paths.push_back(longFile(cache, *format));
    // The model's debug lines go to stdout; the figures go there too, so keep the lines apart.
    struct : std::streambuf {
        int overflow(int c) override { return c; }
    } discard;
    auto* const stdoutBuffer = std::cout.rdbuf(&discard);
    for (size_t i = 0; i < chosen.size(); ++i) benchFile(folder, *chosen[i], paths[i]);
    // Two long clips in one project, each on its own track.
    if (chosen.size() > 1) benchPlays(folder, "project of " + std::to_string(chosen.size()) + " 2 h clips", paths);
    // The same files just written (as an import's copies are): what is learned of a file is kept
    // for later opens only once it has not changed for two seconds, so the play opens them afresh.
    for (const fs::path& path : paths) fs::last_write_time(path, fs::file_time_type::clock::now());
    benchPlays(folder, "project of " + std::to_string(chosen.size()) + " 2 h clips just written", paths, true);
    // Imported and played at once: the import's copies were written by the editor itself, which
    // keeps what their import's open learned of them for the play.
    benchImportedPlays(folder, "project of " + std::to_string(chosen.size()) + " 2 h clips just imported", paths);
    std::cout.rdbuf(stdoutBuffer);
    fs::remove_all(folder);
    return 0;
}
