// Long compressed files: a two-hour M4A (AAC) and MP3, each opened, sought to 44 minutes and read
// for one device cycle, as a player does when a play starts there; and a play of the editor from
// 44 minutes into such a clip on the null output.
//   - open + seek + first cycle: the first open of the file in the process, and later opens
//     (best of three);
//   - play: the time from the play command to the first sound on the null output (goal <= 0.3 s),
//     and how long the play command holds the main thread.
// The fixtures are made with ffmpeg in a temporary folder: one minute encoded, then copied 120
// times into one stream without encoding again. Runs in a private HOME on the null output device.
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
constexpr double kPlayFrom = 44 * 60;
constexpr platform::AVAudioFrameCount kCycle = 512;
constexpr int kPlays = 5;

void spin(double seconds) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < qint64(seconds * 1000)) QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
}

fs::path makeLongFile(const fs::path& folder, const std::string& extension, const std::string& codec) {
    const fs::path minute = folder / ("minute." + extension);
    const fs::path whole = folder / ("long." + extension);
    mustRun("ffmpeg -v error -y -f lavfi -i 'sine=frequency=440:sample_rate=44100:duration=60' -f lavfi -i "
            "'anoisesrc=r=44100:d=60:a=0.05' -filter_complex '[0][1]amix=inputs=2,aformat=channel_layouts=stereo' " +
                codec + " " + q(minute),
            Output::hidden);
    mustRun("ffmpeg -v error -y -stream_loop " + std::to_string(kMinutes - 1) + " -i " + q(minute) + " -c copy " + q(whole),
            Output::hidden);
    fs::remove(minute);
    return whole;
}

// Open, seek to the play position and read one device cycle, as a player starting there does.
void openSeekRead(const fs::path& path) {
    auto file = platform::AVAudioFile::forReading(platform::URL(path));
    auto buffer = platform::AVAudioPCMBuffer::make(file->processingFormat(), kCycle);
    file->setFramePosition(platform::AVAudioFramePosition(kPlayFrom * file->processingFormat().sampleRate()));
    file->read(*buffer);
    if (buffer->frameLength() != kCycle) {
        std::fprintf(stderr, "long_file_bench: %s read %u frames at 44 minutes\n", path.c_str(), buffer->frameLength());
        std::exit(1);
    }
}

struct Play {
    double firstSound = -1;  // seconds from the command to the first sound
    double held = 0;         // seconds the play command held the main thread
};

Play playFrom(EditorDocument& document, const fs::path& capture) {
    auto& player = Player::shared();
    std::shared_ptr<platform::AudioDeviceStream> stream;
    player.engineWillStart = [&](sonora::AudioEngine& engine) {
        stream = engine.avEngine()->outputNode()->deviceStream();
        stream->startCapture(capture);
    };
    document.setPlayStart(kPlayFrom);
    Play play;
    const uint64_t command = platform::mach_absolute_time();
    play.held = seconds([&] { document.playAll(); });
    spin(0.8);
    document.stop();
    player.engineWillStart = nullptr;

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

void benchFile(const fs::path& folder, const std::string& label, const fs::path& path) {
    const double first = seconds([&] { openSeekRead(path); });
    const double later = best([&] { openSeekRead(path); });
    std::printf("%s: open + seek to 44:00 + one cycle: first open %.3f s, later opens %.3f s\n", label.c_str(), first, later);
    std::fflush(stdout);

    EditorDocument document;
    auto clip = MusicModel::make();
    clip->file = platform::AVAudioFile::forReading(platform::URL(path));
    clip->name = path.filename().string();
    auto track = TrackModel::make();
    track->musics = {clip};
    document.tracks = {track};
    std::vector<Play> plays;
    for (int i = 0; i < kPlays; ++i) plays.push_back(playFrom(document, folder / "capture.wav"));
    std::sort(plays.begin(), plays.end(), [](const Play& a, const Play& b) { return a.firstSound < b.firstSound; });
    double held = 0;
    for (const Play& play : plays) held = std::max(held, play.held);
    std::printf("%s: play from 44:00: first sound after %.3f s (median of %d; best %.3f, worst %.3f; goal <= 0.3 s); "
                "the play command held the main thread up to %.3f s\n",
                label.c_str(), plays[kPlays / 2].firstSound, kPlays, plays.front().firstSound, plays.back().firstSound,
                held);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = makeFixtureFolder();
    useEditorEnvironment(folder);
    QCoreApplication app(argc, argv);
    if (!haveTool("ffmpeg")) {
        std::fprintf(stderr, "long_file_bench: needs ffmpeg\n");
        return 1;
    }
    const fs::path m4a = makeLongFile(folder, "m4a", "-c:a aac -b:a 128k");
    const fs::path mp3 = makeLongFile(folder, "mp3", "-c:a libmp3lame -b:a 128k");
    // The model's debug lines go to stdout; the figures go there too, so keep the lines apart.
    struct : std::streambuf {
        int overflow(int c) override { return c; }
    } discard;
    auto* const stdoutBuffer = std::cout.rdbuf(&discard);
    benchFile(folder, "m4a (AAC, 2 h)", m4a);
    benchFile(folder, "mp3 (2 h)", mp3);
    std::cout.rdbuf(stdoutBuffer);
    fs::remove_all(folder);
    return 0;
}
