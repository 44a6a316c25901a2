// Fixtures of the editor's tests: 16-bit WAV files with exact sample values, a fresh work-file
// store and history, and a way to let the main queue run.
#pragma once

#include "TamberloMac/Files/MusicFileManager.h"
#include "TamberloMac/History/RecordSequence.h"
#include "TamberloMac/Model/TrackModel.h"
#include "main/TestSupport.h"

#include <QCoreApplication>

#include <sys/mount.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace editortest {

// Writes a 16-bit PCM WAV; sample(frame, channel) gives each value.
inline void writeWav16(const std::filesystem::path& path, uint32_t rate, uint16_t channels, uint32_t frames,
                       const std::function<int16_t(uint32_t, uint16_t)>& sample) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t dataBytes = frames * channels * 2;
    out.write("RIFF", 4);
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    u32(rate * channels * 2);
    u16(uint16_t(channels * 2));
    u16(16);
    out.write("data", 4);
    u32(dataBytes);
    std::vector<int16_t> block;
    block.reserve(size_t(frames) * channels);
    for (uint32_t f = 0; f < frames; ++f)
        for (uint16_t c = 0; c < channels; ++c) block.push_back(sample(f, c));
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 2));
}

// A.wav (441000 frames of 8192) and B.wav (176400 frames of 4096): 44100 Hz stereo.
inline void writeA(const std::filesystem::path& path) {
    writeWav16(path, 44100, 2, 441000, [](uint32_t, uint16_t) { return int16_t(8192); });
}
inline void writeB(const std::filesystem::path& path) {
    writeWav16(path, 44100, 2, 176400, [](uint32_t, uint16_t) { return int16_t(4096); });
}
// A sine at 441 Hz, amplitude 0.5, for the lossy formats.
inline void writeSine(const std::filesystem::path& path, uint32_t frames, uint16_t channels = 2) {
    writeWav16(path, 44100, channels, frames, [](uint32_t f, uint16_t) {
        return int16_t(std::lround(16384.0 * std::sin(2 * M_PI * 441.0 * f / 44100.0)));
    });
}

// Garbles a FLAC file from `from` (a share of its bytes) up to its last frame, found by its sync
// code, which stays whole: the file still claims its length and its last frame reads, but a
// decoder finds nothing it can place between (a reader that resumes past damage included).
inline void garbleUpToTheLastFlacFrame(const std::filesystem::path& path, double from) {
    std::string bytes = testsupport::readFile(path);
    size_t last = bytes.size() - 2;
    while (last > 0 && !(uint8_t(bytes[last]) == 0xFF && (uint8_t(bytes[last + 1]) & 0xFE) == 0xF8)) --last;
    uint32_t state = 12345;
    for (size_t i = size_t(double(bytes.size()) * from); i < last; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = char((state >> 16) & 0xFF);
    }
    testsupport::writeFile(path, bytes);
}

// Lets the main queue run until `done` holds or the time is up; returns whether it held.
using testsupport::spinUntil;
inline void spinFor(double seconds) {
    spinUntil([] { return false; }, seconds);
}

// Runs tamberlo-script on `script` in `dir` (its documents folder inside), with the Chinese texts
// and any further `environment` ("NAME=value ..."); its output and stderr. `shell` runs before it
// in the same shell (a ulimit, say).
std::string runScript(const testsupport::ScratchDir& dir, const std::string& script, int* status,
                      const std::string& environment = "", const std::string& shell = "");

// As runScript (no further environment), and the peak resident size in bytes of the script's own
// process (its VmHWM as it ends; -1 when that could not be read).
std::string runScriptMeasured(const testsupport::ScratchDir& dir, const std::string& script, int* status,
                              long long* peakBytes);

// A file system of its own (tmpfs) mounted on `path` for the test's time: `size` bytes ("2m"), or
// read-only. Not ready where the test may not mount.
class ScratchDisk {
public:
    ScratchDisk(const std::filesystem::path& path, const std::string& size, bool readOnly = false) : path_(path) {
        std::filesystem::create_directories(path);
        const std::string options = "size=" + size + ",mode=0777";
        mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, options.c_str()) == 0;
    }
    ~ScratchDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    ScratchDisk(const ScratchDisk&) = delete;
    ScratchDisk& operator=(const ScratchDisk&) = delete;
    bool ready() const { return mounted_; }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
};

// The lines of tamberlo-script's output that step `n` (1-based) printed, after its "== step n:" line.
std::string stepOutput(const std::string& out, int n);
// The track/clip table that step printed (its lines that begin with "tracks:" or a blank).
std::string stepTable(const std::string& out, int n);

// Every sample of a file, as float, interleaved (read through the platform's file reader).
std::vector<float> readSamples(const std::filesystem::path& path, uint32_t* channels = nullptr, double* rate = nullptr);
// Interleaved stereo at `from` Hz resampled to `to` Hz from its first frame, as the output's
// converter resamples the mix at another output rate.
std::vector<float> resampled(const std::vector<float>& stereo, double from, double to);

// Plays the tracks on the shared Player from `from` with a capture until `done` (seconds since the
// play), running `during` on the main thread meanwhile; the playhead follows every report, as the
// window's does. Returns the capture, interleaved stereo, and the device's frames per cycle.
std::vector<float> playCaptured(const std::vector<std::shared_ptr<tamberlo::TrackModel>>& tracks, double from,
                                const std::filesystem::path& capture, const std::function<bool(double)>& done,
                                int64_t* cycle = nullptr, const std::function<void(double)>& during = {});

// A tamberlo-script for edits of every kind while playing: imports c.wav (track 0) and b.wav
// (track 1), plays from `from` for `seconds` (with `capture`, when given) and, `firstEdit` seconds
// into the play, moves b.wav to 0.5 s, 0.2 s later sets track 0's volume to 0.5, 0.2 s later undoes
// (the clip back to 0 s and the volume with it: one edit of both kinds). Then exports the states
// heard, in that order of first appearance: s0.wav (before and after), s1.wav (moved) and s2.wav
// (moved, with the volume).
inline std::string editsOfEveryKindScript(double from, double seconds, double firstEdit, const std::string& capture = "") {
    const auto at = [&](double later) { return std::to_string(firstEdit + later); };
    return R"([{"cmd": "import", "files": ["c.wav"]}, {"cmd": "import", "files": ["b.wav"]},
        {"cmd": "play", "from": )" + std::to_string(from) + R"(, "seconds": )" + std::to_string(seconds) +
           (capture.empty() ? "" : R"(, "capture": ")" + capture + R"(")") + R"(, "during": [
            {"at": )" + at(0) + R"(, "cmd": "move", "track": 1, "clip": 0, "start": 0.5},
            {"at": )" + at(0.2) + R"(, "cmd": "trackVolume", "track": 0, "volume": 0.5},
            {"at": )" + at(0.4) + R"(, "cmd": "undo"}]},
        {"cmd": "export", "format": "wav", "path": "s0.wav"},
        {"cmd": "redo"},
        {"cmd": "export", "format": "wav", "path": "s1.wav"},
        {"cmd": "trackVolume", "track": 0, "volume": 0.5},
        {"cmd": "export", "format": "wav", "path": "s2.wav"}])";
}

// One track per imported clip, each clip at 0 s, as the editor's import does.
inline std::vector<std::shared_ptr<tamberlo::TrackModel>> tracksFor(
    const std::vector<std::shared_ptr<tamberlo::MusicModel>>& musics) {
    std::vector<std::shared_ptr<tamberlo::TrackModel>> tracks;
    for (const auto& music : musics) {
        auto track = tamberlo::TrackModel::make();
        track->name = music->name;
        track->musics = {music};
        tracks.push_back(track);
    }
    return tracks;
}

}  // namespace editortest
