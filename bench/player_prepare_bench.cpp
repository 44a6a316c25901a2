// The calling thread's cost of making file players ready: `prepare(seek, at)` then `start(at)` for
// every clip, as the editor's playback service does at a play (engine stopped) and at an edit while
// playing (engine running on the null device), for 6, 32 and 1,600 WAV clips and 400 M4A clips
// (when ffmpeg is there to make them). Also the files the process holds open right after, and the
// time from the engine's start until its first cycle (the wait for the clips due first).
//
// Each figure is the best of three runs.
#include "BenchSupport.h"

#include "Sonora/Nodes/Mixing/Mixer.h"
#include "Sonora/Nodes/Playback/AudioPlayer/AudioPlayer.h"
#include "Sonora/Internals/Engine/AudioEngine.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/dispatch/DispatchQueue.h"

#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace bench;

namespace {

// One project: `count` clips of 10 s over `files` distinct files, one after the other on 40 tracks.
struct Project {
    sonora::AudioEngine engine;
    std::vector<std::shared_ptr<sonora::AudioPlayer>> players;
    std::vector<double> starts;  // seconds on the timeline

    Project(const std::vector<std::shared_ptr<platform::AVAudioFile>>& files, size_t count) {
        std::vector<std::shared_ptr<sonora::Node>> groups;
        std::vector<std::shared_ptr<sonora::Node>> group;
        for (size_t i = 0; i < count; ++i) {
            players.push_back(std::make_shared<sonora::AudioPlayer>(files[i % files.size()]));
            starts.push_back(double(i / 40) * 10.0);
            group.push_back(players.back());
            if (group.size() == 400 || i + 1 == count) {
                groups.push_back(std::make_shared<sonora::Mixer>(std::move(group)));
                group.clear();
            }
        }
        engine.setOutput(std::make_shared<sonora::Mixer>(std::move(groups)));
    }

    // prepare + start of every clip from `playhead` (seconds), the output's frame `outputFrame`
    // being the playhead: the caller's time in seconds.
    double ready(double playhead, int64_t outputFrame) {
        return seconds([&] {
            for (size_t i = 0; i < players.size(); ++i) {
                auto& player = players[i];
                const double rate = player->file()->fileFormat().sampleRate();
                const double delay = std::max(0.0, starts[i] - playhead);
                const double seek = std::max(0.0, playhead - starts[i]);
                player->prepare(seek, platform::AVAudioTime(int64_t(std::llround(delay * rate)), rate));
                player->start(platform::AVAudioTime(int64_t(std::llround(double(outputFrame) * rate / 44100.0)), rate));
            }
        });
    }
};

// Milliseconds on a processor between two readings of a thread's usage: user and kernel time, or
// kernel time only.
double cpuMs(const rusage& from, const rusage& to, bool all) {
    const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) * 1e-3; };
    return ms(to.ru_stime) - ms(from.ru_stime) + (all ? ms(to.ru_utime) - ms(from.ru_utime) : 0.0);
}

void measure(const std::string& what, const std::vector<std::shared_ptr<platform::AVAudioFile>>& files, size_t count) {
    double play = 1e9, edit = 1e9, startup = 1e9;
    size_t open = 0;
    for (int run = 0; run < kRuns; ++run) {
        Project project(files, count);
        project.engine.avEngine()->prepare();
        play = std::min(play, project.ready(0, 0));
        startup = std::min(startup, seconds([&] { project.engine.start(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto horizon = project.engine.avEngine()->renderHorizon();
        const int64_t frame = horizon ? horizon->sampleTime() + 4410 : 0;
        edit = std::min(edit, project.ready(double(frame) / 44100.0, frame));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        open = openDescriptors();
        project.engine.stop();
        platform::DispatchQueue::pumpMainQueue();
    }
    std::printf("%-22s play %8.2f ms   edit while playing %8.2f ms   engine start %7.2f ms   open files after %zu\n",
                what.c_str(), play * 1e3, edit * 1e3, startup * 1e3, open);
    std::fflush(stdout);
}

}  // namespace

int main() {
    setenv("TAMBERLO_AUDIO_DEVICE", "null", 1);
    setenv("TAMBERLO_LOG_STDERR", "0", 1);
    // The old way held every clip's reader open: let it run so that it can be compared.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    const fs::path folder = makeFixtureFolder();
    std::vector<std::shared_ptr<platform::AVAudioFile>> wav, m4a;
    for (int i = 0; i < 32; ++i) {
        const fs::path path = folder / ("clip" + std::to_string(i) + ".wav");
        mustRun("sox -n -r 44100 -c 2 -b 16 " + q(path) + " synth 10 sine " + std::to_string(200 + 20 * i), Output::hidden);
        wav.push_back(platform::AVAudioFile::forReading(platform::URL(path)));
    }
    if (haveTool("ffmpeg")) {
        for (int i = 0; i < 8; ++i) {
            const fs::path path = folder / ("clip" + std::to_string(i) + ".m4a");
            mustRun("ffmpeg -v error -y -i " + q(folder / ("clip" + std::to_string(i) + ".wav")) + " -c:a aac -b:a 128k " + q(path),
                    Output::hidden);
            m4a.push_back(platform::AVAudioFile::forReading(platform::URL(path)));
        }
    }
    std::printf("open files before: %zu\n", openDescriptors());
    // Building the players of a project of 2,000 clips, and again once the first ones are gone (the
    // editor builds the graph anew when the clips' files change).
    for (int round = 0; round < 2; ++round) {
        std::vector<std::shared_ptr<sonora::AudioPlayer>> players;
        rusage before{}, after{};
        getrusage(RUSAGE_THREAD, &before);
        const double built = seconds([&] {
            for (size_t i = 0; i < 2000; ++i) players.push_back(std::make_shared<sonora::AudioPlayer>(wav[i % wav.size()]));
        });
        getrusage(RUSAGE_THREAD, &after);
        const double dropped = seconds([&] { players.clear(); });
        std::printf("2,000 players built in %.1f ms (%.1f ms on a processor, %.1f of it in the kernel; %ld page faults), "
                    "dropped in %.1f ms\n",
                    built * 1e3, cpuMs(before, after, true), cpuMs(before, after, false), after.ru_minflt - before.ru_minflt,
                    dropped * 1e3);
    }
    measure("6 wav clips", wav, 6);
    measure("32 wav clips", wav, 32);
    measure("1,600 wav clips", wav, 1600);
    if (!m4a.empty()) measure("400 m4a clips", m4a, 400);
    fs::remove_all(folder);
    return 0;
}
