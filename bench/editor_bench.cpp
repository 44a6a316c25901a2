// The editor's export and playback against peers and budgets measured in the same run:
//   - export of 16 tracks × 3 minutes (44.1 and 48 kHz, WAV and MP3 sources, each clip a little
//     later than the one before) to wav, as a ratio to `sox -m` of the same mix (goal ≤ 2.0), and to
//     mp3, as a ratio to `sox -m … | lame -V 4` (goal ≤ 1.2); ratio = ours / peer wall time. The
//     export writes every clip to a work file first, then renders and converts. Peak memory of the
//     export is shown beside the size of one decoded clip: it is bounded by the four clips prepared at
//     a time, whatever the clips' start times (their leading silence goes to disk in chunks);
//   - playing 100 clips (10 tracks × 10): the time from the play command (graph rebuilt) to the
//     first sound on the null output (goal ≤ 100 ms), and open files and memory over 100 play/stop
//     cycles (goal: flat);
//   - the time from the play command to the first sound for 6 and 32 clips under the playhead
//     (goal for 6: ≤ 50 ms), and the longest silence an edit while playing (a volume change that
//     changes nothing) leaves in the sound of 6 clips (goal: ≤ 2 device cycles);
//   - projects of 6, 32 and 1,600 wav clips and of 400 m4a clips (up to 40 tracks, the clips of a
//     track one after the other): how long the main thread is held by the first play after the
//     clips changed (the graph is built), by a later play, by one gain edit (track mute, solo,
//     track volume, master volume) and by one move while playing, and the time from a play command
//     to the first sound (goals: a play and an edit hold ≤ 50 ms; first sound ≤ 50 ms for 6 clips
//     and ≤ 0.3 s for any number; the graph build ≤ 0.3 s on top for 1,600 clips).
//   - long fades in large projects: 2,000 and 4,000 clips of 60 s and 4,000 of 2 s, each with 25 s
//     fades in and out (one to two million fade steps over the timeline): how long a master-volume
//     edit while playing holds the main thread (goal: ≤ 50 ms) and the render overruns over the
//     edits (goal: none); and the first play of 2,000 clips of a 60 s file at 22.05 kHz, each
//     resampled to the output (goal: ≤ 0.35 s).
//   - many clips due at once: 640 and 2,000 clips, each its own file on its own track, all starting
//     within 0.5 s of the playhead, in stereo and in mono (at 44.1 kHz, and at 22.05, 48 and 96 kHz
//     in turn): the longest hold of the main thread from the play command to the first sound (goal:
//     ≤ 0.35 s), the first sound after the command on the process's first play of them and on the
//     next (goal: ≤ 0.3 s), the frames that missed a clip from the first sound on and the clips named
//     late (goal: none), and whether a play of 0.6 s sounded at all. Run it pinned to 2 cores
//     (`taskset -c 0,1`).
// Runs in a private HOME (the work folders are emptied) on the null output device;
// EDITOR_BENCH_PLAY_ONLY=1 skips the export part, EDITOR_BENCH_SCALE_ONLY=1 runs only the projects
// of many clips, EDITOR_BENCH_FADES_ONLY=1 only the long fades, EDITOR_BENCH_RESAMPLED_ONLY=1 only the
// first play of resampled clips, EDITOR_BENCH_DUE_ONLY=1 only the clips due at once
// (EDITOR_BENCH_DUE_COUNT=2000 only those of 2,000 clips).
#include "BenchSupport.h"

#include "Sonora/Internals/Engine/AudioEngine.h"
#include "TamberloMac/Document/EditorDocument.h"
#include "TamberloMac/Files/MusicFileManager.h"
#include "TamberloMac/History/RecordSequence.h"
#include "TamberloMac/Interface/HUD.h"
#include "TamberloMac/Playback/OpenFileLimit.h"
#include "TamberloMac/Playback/Player.h"
#include "TamberloMac/Shell/Localized.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/coreaudio/AudioDeviceStream.h"
#include "platform/foundation/HostTime.h"
#include "platform/foundation/OSLog.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace bench;
using namespace tamberlo;

namespace {

constexpr int kExportTracks = 16;
constexpr int kClipSeconds = 180;
constexpr double kStartStep = 1.5;  // seconds between the clips' start times
constexpr int kPlayTracks = 10;
constexpr int kPlayClipsPerTrack = 10;
constexpr double kPlayClipSeconds = 5;
constexpr int kCycles = 100;

void spin(double seconds, const std::function<bool()>& done = [] { return false; }) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < qint64(seconds * 1000))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long statusKB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// Starts a new peak-memory measurement (the kernel resets VmHWM to the current RSS).
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Source {
    fs::path path;
    double rate;
    double start;
};

// The sources of the export: a quiet sine per track, every fourth one an MP3, every third at 48 kHz.
std::vector<Source> makeExportSources(const fs::path& folder) {
    std::vector<Source> sources;
    for (int i = 0; i < kExportTracks; ++i) {
        const double rate = i % 3 == 1 ? 48000 : 44100;
        const fs::path wav = folder / ("track" + std::to_string(i) + ".wav");
        mustRun("sox -n -r " + std::to_string(int(rate)) + " -c 2 -b 16 " + q(wav) + " synth " +
                    std::to_string(kClipSeconds) + " sine " + std::to_string(200 + 37 * i) + " vol 0.05",
                Output::hidden);
        if (i % 4 == 3) {
            const fs::path mp3 = folder / ("track" + std::to_string(i) + ".mp3");
            mustRun(haveTool("lame") ? "lame --quiet -V 2 " + q(wav) + " " + q(mp3)
                                     : "ffmpeg -v error -y -i " + q(wav) + " -c:a libmp3lame -q:a 2 " + q(mp3),
                    Output::hidden);
            fs::remove(wav);
            sources.push_back({mp3, rate, kStartStep * i});
        } else {
            sources.push_back({wav, rate, kStartStep * i});
        }
    }
    return sources;
}

std::vector<std::shared_ptr<TrackModel>> tracksOf(const std::vector<Source>& sources) {
    std::vector<std::shared_ptr<TrackModel>> tracks;
    for (const auto& source : sources) {
        auto clip = MusicModel::make();
        clip->file = platform::AVAudioFile::forReading(platform::URL(source.path));
        clip->name = source.path.filename().string();
        clip->startTime = source.start;
        auto track = TrackModel::make();
        track->name = clip->name;
        track->musics = {clip};
        tracks.push_back(track);
    }
    return tracks;
}

// The same mix made by sox: every source resampled to 44.1 kHz stereo and padded by its start.
std::string soxMix(const std::vector<Source>& sources) {
    std::string command = "sox -D -m";
    for (const auto& source : sources)
        command += " -v 1 \"|sox -D " + q(source.path) + " -p rate 44100 channels 2 pad " + std::to_string(source.start) + "\"";
    return command;
}

// One export of the document through the window's calls; the seconds until the conversion ended.
double exportOnce(EditorDocument& document, const std::string& format, const fs::path& destination) {
    // Each export starts a fresh store, so that the work files of earlier runs do not pile up.
    MusicFileManager::resetShared();
    std::optional<bool> outcome;
    const double elapsed = seconds([&] {
        auto controller = document.exportMusics();
        if (!controller) return;
        controller->conversionFinishedBlock = [&outcome](bool success) { outcome = success; };
        EditorDocument::saveExport(controller, format, platform::URL(destination));
        spin(600, [&] { return outcome.has_value(); });
    });
    if (outcome != true) {
        std::fprintf(stderr, "editor_bench: the %s export failed\n", format.c_str());
        std::exit(1);
    }
    return elapsed;
}

void benchExport(const fs::path& folder) {
    std::cerr << "making " << kExportTracks << " sources of " << kClipSeconds << " s...\n";
    const auto sources = makeExportSources(folder);
    EditorDocument document;
    document.tracks = tracksOf(sources);

    struct Peer {
        std::string format;
        std::string command;
        double goal;
    };
    const std::string mix = soxMix(sources);
    const std::vector<Peer> peers{
        {"wav", mix + " -b 16 " + q(folder / "sox.wav"), 2.0},
        {"mp3", mix + " -b 16 -t wav - | lame --quiet -V 4 - " + q(folder / "sox.mp3"), 1.2},
    };
    const double clipMB = double(kClipSeconds) * 48000 * 2 * 4 / 1e6;
    std::printf("export of %d tracks x %d s (44.1/48 kHz, WAV and MP3), clips %.1f s apart:\n", kExportTracks,
                kClipSeconds, kStartStep);
    for (const auto& peer : peers) {
        if (peer.format == "mp3" && !haveTool("lame")) {
            std::printf("  mp3: skipped (no lame for the peer)\n");
            continue;
        }
        long peakKB = 0;
        const long baseKB = statusKB("VmRSS");
        double ours = 1e300;
        for (int run = 0; run < kRuns; ++run) {
            resetPeakMemory();
            ours = std::min(ours, exportOnce(document, peer.format, folder / ("ours." + peer.format)));
            peakKB = std::max(peakKB, statusKB("VmHWM"));
        }
        const double theirs = bestCommand(peer.command, Output::hidden);
        std::printf("  %s: ours %.2f s, peer %.2f s, ratio %.2f (goal <= %.1f); peak memory %.0f MB over %.0f MB "
                    "before (one decoded clip: %.0f MB, at most 4 in flight)\n",
                    peer.format.c_str(), ours, theirs, ours / theirs, peer.goal, double(peakKB) / 1024,
                    double(baseKB) / 1024, clipMB);
    }
    MusicFileManager::resetShared();
}

// The left channel of a capture.
std::vector<float> capturedLeft(const fs::path& capture) {
    auto file = platform::AVAudioFile::forReading(platform::URL(capture));
    auto buffer = platform::AVAudioPCMBuffer::make(file->processingFormat(), uint32_t(file->length()));
    file->read(*buffer);
    const float* left = buffer->floatChannelData()[0];
    return std::vector<float>(left, left + buffer->frameLength());
}

// One play command of the document with a capture; `during` runs on the main thread while it plays
// for `seconds`. The capture's stream is returned for its start time.
std::shared_ptr<platform::AudioDeviceStream> playCaptured(EditorDocument& document, const fs::path& capture, double seconds,
                                                          uint64_t* command, const std::function<void(double)>& during = {}) {
    auto& player = Player::shared();
    std::shared_ptr<platform::AudioDeviceStream> stream;
    player.engineWillStart = [&](sonora::AudioEngine& engine) {
        stream = engine.avEngine()->outputNode()->deviceStream();
        stream->startCapture(capture);
    };
    *command = platform::mach_absolute_time();
    document.playAll();
    QElapsedTimer clock;
    clock.start();
    spin(seconds, [&] {
        if (during) during(double(clock.nsecsElapsed()) * 1e-9);
        return false;
    });
    document.stop();
    player.engineWillStart = nullptr;
    return stream;
}

// First sound of one play command: host time of the first non-silent captured frame minus the
// host time of the command.
double playToFirstSound(EditorDocument& document, const fs::path& capture) {
    uint64_t command = 0;
    const auto stream = playCaptured(document, capture, 0.3, &command);
    const auto left = capturedLeft(capture);
    const auto onset = std::find_if(left.begin(), left.end(), [](float s) { return s != 0; }) - left.begin();
    if (size_t(onset) == left.size()) return -1;
    const double firstSound = double(stream->startHostTime()) * 1e-9 + double(onset) / stream->sampleRate();
    return firstSound - double(command) * 1e-9;
}

// The median and worst first sound of 5 plays (after one to warm up).
std::pair<double, double> firstSound(EditorDocument& document, const fs::path& capture) {
    playToFirstSound(document, capture);
    std::vector<double> runs;
    for (int run = 0; run < 5; ++run) runs.push_back(playToFirstSound(document, capture));
    std::sort(runs.begin(), runs.end());
    return {runs[2], runs.back()};
}

// `count` tracks of one clip each, all under the playhead at 0.
EditorDocument& clipsUnderThePlayhead(EditorDocument& document, const std::vector<fs::path>& files, int count) {
    document.tracks.clear();
    for (int t = 0; t < count; ++t) {
        auto track = TrackModel::make();
        auto clip = MusicModel::make();
        clip->file = platform::AVAudioFile::forReading(platform::URL(files[size_t(t) % files.size()]));
        track->musics.push_back(clip);
        document.tracks.push_back(track);
    }
    document.setPlayStart(0);
    return document;
}

// The longest run of silent frames between the first and the last sound of a capture of 6 clips
// through which the master volume is set to what it is every 0.25 s (an edit that changes nothing).
int64_t editSilence(EditorDocument& document, const fs::path& capture, uint32_t* cycle) {
    uint64_t command = 0;
    int edits = 0;
    // The playhead follows the sound, as the window's does: an edit reschedules from there.
    document.setPlayStart(0);
    Player::shared().updateTimeBlock = [&document](double seconds) { document.setPlayStart(seconds); };
    *cycle = playCaptured(document, capture, 2.0, &command, [&](double seconds) {
        if (seconds < 0.25 * (edits + 1) || edits >= 6) return;
        document.setMainVolume(1.0);
        ++edits;
    })->framesPerCycle();
    Player::shared().updateTimeBlock = nullptr;
    const auto left = capturedLeft(capture);
    const auto first = std::find_if(left.begin(), left.end(), [](float s) { return s != 0; });
    const auto last = std::find_if(left.rbegin(), left.rend(), [](float s) { return s != 0; }).base();
    int64_t longest = 0, run = 0;
    for (auto it = first; it < last; ++it) {
        run = *it == 0 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

void benchPlayback(const fs::path& folder) {
    std::vector<fs::path> files;
    for (int i = 0; i < kPlayClipsPerTrack; ++i) {
        files.push_back(folder / ("play" + std::to_string(i) + ".wav"));
        mustRun("sox -n -r 44100 -c 2 -b 16 " + q(files.back()) + " synth " + std::to_string(kPlayClipSeconds) +
                    " sine " + std::to_string(300 + 50 * i) + " vol 0.01",
                Output::hidden);
    }
    EditorDocument document;
    for (int t = 0; t < kPlayTracks; ++t) {
        auto track = TrackModel::make();
        for (int c = 0; c < kPlayClipsPerTrack; ++c) {
            auto clip = MusicModel::make();
            clip->file = platform::AVAudioFile::forReading(platform::URL(files[size_t(c)]));
            clip->startTime = c * kPlayClipSeconds;
            track->musics.push_back(clip);
        }
        document.tracks.push_back(track);
    }

    // The first play of the process also pays for first-touch memory of the players' buffers.
    const double first = playToFirstSound(document, folder / "capture.wav");
    std::vector<double> later;
    for (int run = 0; run < 5; ++run) later.push_back(playToFirstSound(document, folder / "capture.wav"));
    std::sort(later.begin(), later.end());
    std::printf("play of %d clips: first sound after %.1f ms on the process's first play, %.1f ms later on "
                "(median of 5; worst %.1f ms; goal <= 100 ms)\n",
                kPlayTracks * kPlayClipsPerTrack, first * 1000, later[2] * 1000, later.back() * 1000);

    // Warm up once, then count what 100 cycles leave behind.
    document.playAll();
    spin(0.02);
    document.stop();
    const size_t filesBefore = openDescriptors();
    const long memoryBefore = statusKB("VmRSS");
    const double cycles = seconds([&] {
        for (int i = 0; i < kCycles; ++i) {
            document.playAll();
            spin(0.02);
            document.stop();
        }
    });
    spin(0.2);
    std::printf("%d play/stop cycles (%.1f ms each): open files %zu -> %zu, memory %.1f -> %.1f MB\n", kCycles,
                cycles / kCycles * 1000, filesBefore, openDescriptors(), double(memoryBefore) / 1024,
                double(statusKB("VmRSS")) / 1024);

    for (const int count : {6, 32}) {
        const auto [median, worst] = firstSound(clipsUnderThePlayhead(document, files, count), folder / "capture.wav");
        std::printf("play of %d clips under the playhead: first sound after %.1f ms (median of 5; worst %.1f ms%s)\n", count,
                    median * 1000, worst * 1000, count == 6 ? "; goal <= 50 ms" : "");
    }
    clipsUnderThePlayhead(document, files, 6);
    std::vector<int64_t> silences;
    uint32_t cycle = 0;
    for (int run = 0; run < 3; ++run) silences.push_back(editSilence(document, folder / "capture.wav", &cycle));
    std::sort(silences.begin(), silences.end());
    std::printf("edits while playing 6 clips: longest silence %lld frames (median of 3; worst %lld; goal <= %u, two "
                "device cycles)\n",
                (long long)silences[1], (long long)silences.back(), 2 * cycle);
}

struct Hold {
    double firstPlay = 0, laterPlay = 0, firstSound = 0, mute = 0, solo = 0, volume = 0, master = 0, move = 0;
};

// A project of `clips` clips of `files` (in turn), on up to 40 tracks, each track's clips one after
// the other from 0; every clip its own open file, as imported or split clips are.
void makeProject(EditorDocument& document, const std::vector<fs::path>& files, int clips, double clipSeconds) {
    document.tracks.clear();
    const int trackCount = std::min(clips, 40);
    for (int t = 0; t < trackCount; ++t) {
        auto track = TrackModel::make();
        for (int c = t; c < clips; c += trackCount) {
            auto clip = MusicModel::make();
            clip->file = platform::AVAudioFile::forReading(platform::URL(files[size_t(c) % files.size()]));
            clip->startTime = double(track->musics.size()) * clipSeconds;
            track->musics.push_back(clip);
        }
        document.tracks.push_back(track);
    }
    document.setPlayStart(0);
}

// One play of a fresh project and one after it, with an edit of each kind while the second plays.
Hold measureProject(EditorDocument& document, const fs::path& capture) {
    Hold hold;
    auto& player = Player::shared();
    std::shared_ptr<platform::AudioDeviceStream> stream;
    player.engineWillStart = [&](sonora::AudioEngine& engine) {
        stream = engine.avEngine()->outputNode()->deviceStream();
        stream->startCapture(capture);
    };
    const uint64_t command = platform::mach_absolute_time();
    hold.firstPlay = seconds([&] { document.playAll(); });
    spin(0.5);
    document.stop();
    player.engineWillStart = nullptr;
    const auto left = capturedLeft(capture);
    const auto onset = std::find_if(left.begin(), left.end(), [](float s) { return s != 0; }) - left.begin();
    hold.firstSound = size_t(onset) == left.size() || !stream
                          ? -1
                          : double(stream->startHostTime()) * 1e-9 + double(onset) / stream->sampleRate() - double(command) * 1e-9;

    document.setPlayStart(0);
    hold.laterPlay = seconds([&] { document.playAll(); });
    spin(0.2);
    const auto& track = document.tracks.front();
    hold.mute = seconds([&] { document.setTrackMute(track, true); });
    spin(0.1);
    document.setTrackMute(track, false);
    spin(0.1);
    hold.solo = seconds([&] { document.toggleOnlyPlay(track); });
    spin(0.1);
    document.toggleOnlyPlay(track);
    spin(0.1);
    hold.volume = seconds([&] { document.setTrackVolume(track, 0.5); });
    spin(0.1);
    hold.master = seconds([&] { document.setMainVolume(0.9); });
    spin(0.1);
    const auto& last = track->musics.back();
    hold.move = seconds([&] { document.moveMusic(track, last, last->startTime + 0.5); });
    spin(0.1);
    document.stop();
    document.setTrackVolume(track, 1.0);
    document.setMainVolume(1.0);
    return hold;
}

void benchScale(const fs::path& folder) {
    // Projects of many clips hold a file open per clip: as the editor does, the soft limit of open
    // files is raised to the hard one.
    raiseOpenFileLimit();
    constexpr double kClipSeconds = 2;
    std::vector<fs::path> wavs, m4as;
    for (int i = 0; i < 8; ++i) {
        wavs.push_back(folder / ("scale" + std::to_string(i) + ".wav"));
        mustRun("sox -n -r 44100 -c 2 -b 16 " + q(wavs.back()) + " synth " + std::to_string(kClipSeconds) + " sine " +
                    std::to_string(220 + 30 * i) + " vol 0.01",
                Output::hidden);
        m4as.push_back(folder / ("scale" + std::to_string(i) + ".m4a"));
        mustRun("ffmpeg -v error -y -i " + q(wavs.back()) + " -c:a aac -b:a 128k " + q(m4as.back()), Output::hidden);
    }
    struct Project {
        int clips;
        const std::vector<fs::path>* files;
        const char* kind;
    };
    std::printf("projects of many clips (ms; holds of the main thread; first sound from the play command):\n");
    for (const Project& project : {Project{6, &wavs, "wav"}, Project{32, &wavs, "wav"}, Project{1600, &wavs, "wav"},
                                   Project{400, &m4as, "m4a"}}) {
        EditorDocument document;
        makeProject(document, *project.files, project.clips, kClipSeconds);
        const Hold h = measureProject(document, folder / "capture.wav");
        std::printf("  %4d %s clips: first play %.1f, later play %.1f, first sound %.1f, mute %.1f, solo %.1f, track "
                    "volume %.1f, master volume %.1f, move %.1f\n",
                    project.clips, project.kind, h.firstPlay * 1000, h.laterPlay * 1000, h.firstSound * 1000,
                    h.mute * 1000, h.solo * 1000, h.volume * 1000, h.master * 1000, h.move * 1000);
        std::fflush(stdout);
        document.tracks.clear();
        Player::shared().setTracks({});
    }
}

// Master-volume edits while a project of long fades plays: the longest hold of the main thread,
// and the overruns of the render over the edits.
void measureMasterEdits(EditorDocument& document, const char* what) {
    auto& player = Player::shared();
    std::shared_ptr<platform::AudioDeviceStream> stream;
    player.engineWillStart = [&](sonora::AudioEngine& engine) { stream = engine.avEngine()->outputNode()->deviceStream(); };
    // As the window does: the playhead follows the sound, so that an edit goes on with the run.
    player.updateTimeBlock = [&document](double at) { document.setPlayStart(at); };
    const double firstPlay = seconds([&] { document.playAll(); });
    player.engineWillStart = nullptr;
    spin(0.5);
    const uint64_t overrunsBefore = stream ? stream->overrunCount() : 0;
    std::vector<double> holds;
    for (int edit = 0; edit < 6; ++edit) {
        holds.push_back(seconds([&] { document.setMainVolume(edit % 2 ? 1.0 : 0.8); }));
        spin(0.3);
    }
    // Time for the steps planned on to land: the render files the top-ups as they come.
    spin(1.0);
    const uint64_t overruns = stream ? stream->overrunCount() - overrunsBefore : 0;
    document.stop();
    player.updateTimeBlock = nullptr;
    document.setMainVolume(1.0);
    std::sort(holds.begin(), holds.end());
    std::printf("  %s: first play %.1f, master volume edit median %.1f, worst %.1f (goal <= 50), overruns %llu over 6 edits "
                "(goal 0)\n",
                what, firstPlay * 1000, holds[holds.size() / 2] * 1000, holds.back() * 1000, (unsigned long long)overruns);
    std::fflush(stdout);
}

void benchLongFades(const fs::path& folder) {
    raiseOpenFileLimit();
    const fs::path minute = folder / "minute.wav";
    const fs::path low = folder / "minute22k.wav";
    const fs::path shortClip = folder / "two.wav";
    mustRun("sox -n -r 44100 -c 2 -b 16 " + q(minute) + " synth 60 sine 330 vol 0.01", Output::hidden);
    mustRun("sox -n -r 22050 -c 2 -b 16 " + q(low) + " synth 60 sine 330 vol 0.01", Output::hidden);
    mustRun("sox -n -r 44100 -c 2 -b 16 " + q(shortClip) + " synth 2 sine 330 vol 0.01", Output::hidden);
    std::printf("long fades in large projects (ms):\n");
    const bool resampledOnly = std::getenv("EDITOR_BENCH_RESAMPLED_ONLY") != nullptr;
    const auto withFades = [](EditorDocument& document) {
        for (const auto& track : document.tracks)
            for (const auto& clip : track->musics) clip->fadeInTime = clip->fadeOutTime = 25;
    };
    if (!resampledOnly) {
        EditorDocument document;
        makeProject(document, {minute}, 2000, 60);
        withFades(document);
        measureMasterEdits(document, "2,000 clips of 60 s, fades of 25 s");
        Player::shared().setTracks({});
    }
    if (!resampledOnly) {
        EditorDocument document;
        makeProject(document, {minute}, 4000, 60);
        withFades(document);
        measureMasterEdits(document, "4,000 clips of 60 s, fades of 25 s");
        Player::shared().setTracks({});
    }
    if (!resampledOnly) {
        EditorDocument document;
        makeProject(document, {shortClip}, 4000, 2);
        withFades(document);
        measureMasterEdits(document, "4,000 clips of 2 s, fades of 25 s");
        Player::shared().setTracks({});
    }
    {
        EditorDocument document;
        makeProject(document, {low}, 2000, 60);
        auto& player = Player::shared();
        std::shared_ptr<platform::AudioDeviceStream> stream;
        const fs::path capture = folder / "resampled.wav";
        player.engineWillStart = [&](sonora::AudioEngine& engine) {
            stream = engine.avEngine()->outputNode()->deviceStream();
            stream->startCapture(capture);
        };
        const uint64_t command = platform::mach_absolute_time();
        const double firstPlay = seconds([&] { document.playAll(); });
        spin(0.3);
        player.engineWillStart = nullptr;
        document.stop();
        // The first sound, from the play command (the 40 clips at the playhead are resampled by
        // converters built for the play).
        const auto left = capturedLeft(capture);
        const auto onset = std::find_if(left.begin(), left.end(), [](float v) { return v != 0; }) - left.begin();
        const double firstSound = size_t(onset) == left.size() || !stream
                                      ? -1
                                      : double(stream->startHostTime()) * 1e-9 + double(onset) / stream->sampleRate() -
                                            double(command) * 1e-9;
        document.setPlayStart(0);
        document.playAll();
        spin(0.3);
        const double laterPlay = [&] {
            document.stop();
            return seconds([&] { document.playAll(); });
        }();
        spin(0.3);
        document.stop();
        std::printf("  2,000 clips of a 60 s file at 22.05 kHz (each resampled): first play %.1f (goal <= 350), first "
                    "sound %.1f, later play %.1f\n",
                    firstPlay * 1000, firstSound * 1000, laterPlay * 1000);
        std::fflush(stdout);
        Player::shared().setTracks({});
    }
}

// `count` tracks of one clip each, every clip its own file of 1 s at 44.1 kHz, or at 22.05, 48 and
// 96 kHz in turn, all starting within 0.5 s of the playhead at 0 (clip t on output frame
// ⌊0.5 s · t / count⌋): in stereo a quiet square wave on the left and 1 step on the right, in mono
// 1 step, so that the right channel of the mix counts the clips heard.
int64_t dueFrame(int t, int count) { return int64_t(0.5 * 44100 * t / count); }
void makeClipsDueAtOnce(EditorDocument& document, const fs::path& folder, int count, bool otherRates, uint16_t channels) {
    document.tracks.clear();
    for (int t = 0; t < count; ++t) {
        constexpr uint32_t kOtherRates[] = {22050, 48000, 96000};
        const uint32_t rate = !otherRates ? 44100 : kOtherRates[t % 3];
        const fs::path path = folder / ("due" + std::to_string(rate) + "_" + std::to_string(channels) + "_" + std::to_string(t) + ".wav");
        if (!fs::exists(path)) {
            std::ofstream out(path, std::ios::binary);
            writeWav16Header(out, rate, channels, rate);
            std::vector<int16_t> samples(size_t(rate) * channels);
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i] = int16_t(channels == 1 || i % 2 == 1 ? 1 : (i / 2) % 100 < 50 ? 8 : -8);
            out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
        }
        auto clip = MusicModel::make();
        clip->file = platform::AVAudioFile::forReading(platform::URL(path));
        clip->startTime = double(dueFrame(t, count)) / 44100;
        auto track = TrackModel::make();
        track->musics.push_back(clip);
        document.tracks.push_back(track);
    }
    document.setPlayStart(0);
}

// The main thread's time on a processor and waiting for one so far, in ns (/proc/thread-self/schedstat).
struct ThreadTimes {
    long long running = 0, ready = 0;
};
ThreadTimes threadTimes() {
    ThreadTimes times;
    std::ifstream("/proc/thread-self/schedstat") >> times.running >> times.ready;
    return times;
}

struct DuePlay {
    double hold = 0;         // the longest the main thread went without taking events, from the command on
    double holdReady = 0;    // of that hold, the time it only waited for a processor (the machine's load)
    double firstSound = -1;  // from the command; -1: none in the play
    bool sounded = false;    // what the player says of the play
    size_t missing = 0;      // frames from the first sound on that missed a clip due
    size_t named = 0;        // messages of the window naming late clips
};

// Frames of the capture (whose frame 0 is the playhead's) where fewer clips are heard than are due
// (the right channel counts them), but for the few frames around a resampled clip's ends.
size_t framesMissingAClip(const fs::path& capture, int count, bool otherRates) {
    auto file = platform::AVAudioFile::forReading(platform::URL(capture));
    auto buffer = platform::AVAudioPCMBuffer::make(file->processingFormat(), uint32_t(file->length()));
    file->read(*buffer);
    const float* right = buffer->floatChannelData()[buffer->format().channelCount() - 1];
    const size_t frames = std::min<size_t>(buffer->frameLength(), size_t(1.5 * 44100));
    std::vector<int> due(frames + 1, 0);
    for (int t = 0; t < count; ++t) {
        if (size_t(dueFrame(t, count)) < frames) ++due[size_t(dueFrame(t, count))];
        if (size_t(dueFrame(t, count) + 44100) < frames) --due[size_t(dueFrame(t, count) + 44100)];
    }
    const size_t edge = otherRates ? 64 : 0;
    std::vector<int> dueAt(frames);
    for (size_t f = 0, now = 0; f < frames; ++f) dueAt[f] = int(now += size_t(due[f]));
    size_t missing = 0;
    for (size_t f = 0; f < frames; ++f) {
        int fewest = dueAt[f];
        for (size_t g = f > edge ? f - edge : 0; g <= std::min(frames - 1, f + edge); ++g) fewest = std::min(fewest, dueAt[g]);
        if (double(right[f]) * 32768 < fewest - 0.5) ++missing;
    }
    return missing;
}

// One play of `seconds` with a capture: the longest hold of the main thread (the command itself, or
// a turn of its queue after it) and the first sound after the command.
DuePlay playDue(EditorDocument& document, const fs::path& capture, double seconds, int count, bool otherRates) {
    DuePlay play;
    HUD::clearRequests();
    auto& player = Player::shared();
    std::shared_ptr<platform::AudioDeviceStream> stream;
    player.engineWillStart = [&](sonora::AudioEngine& engine) {
        stream = engine.avEngine()->outputNode()->deviceStream();
        stream->startCapture(capture);
    };
    document.setPlayStart(0);
    const auto measured = [&](const std::function<void()>& work) {
        const ThreadTimes before = threadTimes();
        const double held = bench::seconds(work);
        if (held > play.hold) {
            play.hold = held;
            play.holdReady = double(threadTimes().ready - before.ready) * 1e-9;
        }
    };
    const uint64_t command = platform::mach_absolute_time();
    measured([&] { document.playAll(); });
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < qint64(seconds * 1000)) {
        measured([] { QCoreApplication::processEvents(QEventLoop::AllEvents, 2); });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    play.sounded = player.hasSounded();
    document.stop();
    spin(0.5);  // late clips are named a moment after their reports
    player.engineWillStart = nullptr;
    const std::string late = localizedWith("片段的文件“%1”读取过慢，读到之前静音", {"@"});
    const std::string unconverted = localizedWith("片段“%1”未能及时转换采样率，转换好之前静音", {"@"});
    for (const auto& request : HUD::requests())
        if (request.status.rfind(late.substr(0, late.find('@')), 0) == 0 || request.status.rfind(unconverted.substr(0, unconverted.find('@')), 0) == 0)
            ++play.named;
    if (!stream) return play;
    const auto left = capturedLeft(capture);
    const auto onset = std::find_if(left.begin(), left.end(), [](float v) { return v != 0; }) - left.begin();
    if (size_t(onset) < left.size())
        play.firstSound = double(stream->startHostTime()) * 1e-9 + double(onset) / stream->sampleRate() - double(command) * 1e-9;
    if (seconds >= 1.5) play.missing = framesMissingAClip(capture, count, otherRates);
    return play;
}

void benchDueAtOnce(const fs::path& folder) {
    raiseOpenFileLimit();
    std::printf("clips due at once, each its own file on its own track (ms; goals: hold <= 350, first sound <= 300, "
                "no frame missing a clip, no clip named late):\n");
    const char* only = std::getenv("EDITOR_BENCH_DUE_COUNT");
    for (const int count : {640, 2000})
        for (const uint16_t channels : {uint16_t(2), uint16_t(1)})
            for (const bool otherRates : {false, true}) {
                if (only && std::atoi(only) != count) continue;
                EditorDocument document;
                makeClipsDueAtOnce(document, folder, count, otherRates, channels);
                const DuePlay first = playDue(document, folder / "due.wav", 4.0, count, otherRates);
                spin(0.2);
                const DuePlay second = playDue(document, folder / "due.wav", 4.0, count, otherRates);
                spin(0.2);
                // A play shorter than a long wait for the clips' data (on a fresh graph).
                Player::shared().setTracks({});
                makeClipsDueAtOnce(document, folder, count, otherRates, channels);
                const DuePlay brief = playDue(document, folder / "due.wav", 0.6, count, otherRates);
                std::printf("  %4d %s clips at %s: first play hold %.1f (%.1f of it waiting for a processor), first sound %.1f, "
                            "%zu frames missing a clip, %zu late named; next play hold %.1f (%.1f), first sound %.1f, %zu frames "
                            "missing, %zu named; a play of 0.6 s (graph built anew) %s, hold %.1f (%.1f)\n",
                            count, channels == 1 ? "mono" : "stereo", otherRates ? "22.05/48/96 kHz" : "44.1 kHz", first.hold * 1000,
                            first.holdReady * 1000, first.firstSound * 1000, first.missing, first.named, second.hold * 1000,
                            second.holdReady * 1000, second.firstSound * 1000, second.missing, second.named,
                            brief.sounded ? "sounded" : "could not sound", brief.hold * 1000, brief.holdReady * 1000);
                std::fflush(stdout);
                document.tracks.clear();
                Player::shared().setTracks({});
                spin(0.2);
            }
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = makeFixtureFolder();
    useEditorEnvironment(folder);
    QCoreApplication app(argc, argv);
    if (!haveTool("sox")) {
        std::fprintf(stderr, "editor_bench: needs sox\n");
        return 1;
    }
    // The model's debug lines go to stdout; the figures go there too, so keep the lines apart.
    struct : std::streambuf {
        int overflow(int c) override { return c; }
    } discard;
    auto* const stdoutBuffer = std::cout.rdbuf(&discard);
    if (std::getenv("EDITOR_BENCH_DUE_ONLY")) {
        benchDueAtOnce(folder);
        std::cout.rdbuf(stdoutBuffer);
        fs::remove_all(folder);
        return 0;
    }
    const bool fadesOnly =
        std::getenv("EDITOR_BENCH_FADES_ONLY") != nullptr || std::getenv("EDITOR_BENCH_RESAMPLED_ONLY") != nullptr;
    const bool scaleOnly = std::getenv("EDITOR_BENCH_SCALE_ONLY") != nullptr || fadesOnly;
    if (!std::getenv("EDITOR_BENCH_PLAY_ONLY") && !scaleOnly) benchExport(folder);
    if (!scaleOnly) benchPlayback(folder);
    if (!fadesOnly) benchScale(folder);
    benchLongFades(folder);
    if (!fadesOnly) benchDueAtOnce(folder);
    std::cout.rdbuf(stdoutBuffer);
    fs::remove_all(folder);
    return 0;
}
