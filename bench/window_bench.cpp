// The editor window with a large project on the null output device: how long a stop and a ruler
// click while playing hold the window, for projects of 432 and 1,080 clips (goal at 1,080: ≤ 100 ms
// each). A hold is the time the command itself takes plus the longest the event loop then goes
// without a turn over the next second (work the command left for the main queue counts too).
// Runs offscreen (QT_QPA_PLATFORM=offscreen unless set) on the null device, in a private HOME.
// WINDOW_BENCH_DETAIL=1 prints each hold's two parts on stderr.
#include "BenchSupport.h"
#include "EditorUI/Views/WaveformStore.h"
#include "EditorUI/Window/MainController.h"
#include "TamberloMac/History/RecordSequence.h"
#include "TamberloMac/Playback/OpenFileLimit.h"
#include "TamberloMac/Playback/Player.h"
#include "platform/avfaudio/AVAudioFile.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

using namespace tamberlo;
namespace fs = std::filesystem;

namespace {

// The files' rate: 48 kHz (WINDOW_BENCH_RATE=48000) makes every clip a converting input.
const int kRate = std::getenv("WINDOW_BENCH_RATE") ? std::atoi(std::getenv("WINDOW_BENCH_RATE")) : 44100;
constexpr double kClipSeconds = 4;

// A stereo 16-bit WAV of a quiet sine.
void writeWav(const fs::path& path, double hz) {
    const auto frames = uint32_t(kClipSeconds * kRate);
    std::ofstream out(path, std::ios::binary);
    bench::writeStereo16WavHeader(out, uint32_t(kRate), frames);
    std::vector<int16_t> samples(size_t(frames) * 2);
    for (uint32_t f = 0; f < frames; ++f)
        samples[2 * f] = samples[2 * f + 1] = int16_t(600 * std::sin(2 * M_PI * hz * f / kRate));
    out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
}

double ms(qint64 ns) { return double(ns) / 1e6; }

// The longest gap between two turns of the event loop over `seconds`.
double longestStall(double seconds) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, worst = 0;
    QTimer timer;
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        worst = std::max(worst, now - last);
        last = now;
    });
    timer.start();
    while (clock.nsecsElapsed() < qint64(seconds * 1e9)) QApplication::processEvents(QEventLoop::AllEvents, 5);
    return ms(worst);
}

// The command's own time, then the longest stall of the event loop in the second after it.
double hold(const std::function<void()>& command) {
    QElapsedTimer clock;
    clock.start();
    command();
    const double own = ms(clock.nsecsElapsed());
    const double stall = longestStall(1.0);
    if (std::getenv("WINDOW_BENCH_DETAIL")) std::fprintf(stderr, "    hold: command %.1f, longest stall after it %.1f\n", own, stall);
    return own + stall;
}

void spin(double seconds) {
    QElapsedTimer clock;
    clock.start();
    while (clock.nsecsElapsed() < qint64(seconds * 1e9)) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

struct Holds {
    std::vector<double> stop, ruler;
    double firstPlay = 0, release = 0;
};

// `clips` clips on `trackCount` tracks, each track's clips one after the other from 0 (a track per
// clip: every clip from 0, as an import of many files makes them).
Holds measure(const std::vector<fs::path>& files, int clips, int trackCount) {
    MainController main;
    main.resize(1400, 900);
    main.show();
    auto& document = main.document();
    for (int t = 0; t < trackCount; ++t) {
        auto track = TrackModel::make();
        for (int c = t; c < clips; c += trackCount) {
            auto clip = MusicModel::make();
            // Every clip its own file, as imported and split clips are.
            const fs::path own = files[size_t(c) % files.size()].parent_path() / ("own" + std::to_string(c) + files[size_t(c) % files.size()].extension().string());
            if (!fs::exists(own)) fs::create_hard_link(files[size_t(c) % files.size()], own);
            clip->file = platform::AVAudioFile::forReading(platform::URL(own));
            clip->startTime = double(track->musics.size()) * kClipSeconds;
            track->musics.push_back(clip);
        }
        document.tracks.push_back(track);
    }
    main.updateMusics();
    RecordSequence::shared().record(document.tracks);
    // Painting happens only into an exposed window.
    QElapsedTimer exposing;
    exposing.start();
    while (!(main.windowHandle() && main.windowHandle()->isExposed()) && exposing.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    while (WaveformStore::shared().isLoading()) QApplication::processEvents(QEventLoop::AllEvents, 5);
    spin(0.2);

    Holds holds;
    {
        main.setPlayStart(0);
        holds.firstPlay = hold([&] { main.playClick(); });
        spin(0.3);
        main.playClick();
        spin(0.3);
    }
    for (int run = 0; run < 3; ++run) {
        main.setPlayStart(1.0 + run);
        main.playClick();
        spin(0.6);
        holds.ruler.push_back(hold([&] { main.rulerDidClick(400.0 + 50 * run); }));
        spin(0.3);
        holds.stop.push_back(hold([&] { main.playClick(); }));
    }
    main.document().tracks.clear();
    main.updateMusics();
    holds.release = hold([] { Player::shared().setTracks({}); });
    return holds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("TAMBERLO_AUDIO_DEVICE", "null", 0);
    ::setenv("TAMBERLO_LOG_STDERR", "0", 0);
    QTemporaryDir home;
    if (!home.isValid()) return 2;
    const fs::path folder = home.path().toStdString();
    ::setenv("HOME", folder.c_str(), 1);
    ::setenv("XDG_DOCUMENTS_DIR", (folder / "Documents").c_str(), 1);
    QApplication app(argc, argv);
    raiseOpenFileLimit();
    // The model's debug lines would drown the figures.
    struct : std::streambuf {
        int overflow(int c) override { return c; }
    } discard;
    auto* const stdoutBuffer = std::cout.rdbuf(&discard);

    std::vector<fs::path> files;
    for (int i = 0; i < 8; ++i) {
        files.push_back(folder / ("clip" + std::to_string(i) + ".wav"));
        writeWav(files.back(), 220 + 30 * i);
    }
    if (std::getenv("WINDOW_BENCH_M4A")) {
        for (auto& file : files) {
            const fs::path m4a = fs::path(file).replace_extension(".m4a");
            if (std::system(("ffmpeg -v error -y -i '" + file.string() + "' -c:a aac -b:a 128k '" + m4a.string() + "'").c_str()) != 0) return 1;
            file = m4a;
        }
    }
    std::printf("window holds with a large project (ms; median and worst of 3; goal at 1,080 clips <= 100):\n");
    // WINDOW_BENCH_LARGEST=1: only 1,080 clips on 1,080 tracks.
    const bool largest = std::getenv("WINDOW_BENCH_LARGEST") != nullptr;
    for (const int clips : {432, 1080})
        for (const int trackCount : {36, clips}) {
            if (largest && !(clips == 1080 && trackCount == clips)) continue;
            const Holds h = measure(files, clips, trackCount);
            std::printf("  %4d clips on %4d tracks: stop %.1f (worst %.1f), ruler click while playing %.1f (worst %.1f); "
                        "first play (the graph built) %.1f, the graph let go %.1f\n",
                        clips, trackCount, median(h.stop), *std::max_element(h.stop.begin(), h.stop.end()),
                        median(h.ruler), *std::max_element(h.ruler.begin(), h.ruler.end()), h.firstPlay, h.release);
            std::fflush(stdout);
        }
    std::cout.rdbuf(stdoutBuffer);
    return 0;
}
