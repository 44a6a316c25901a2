/*
 * Runs the editor's script driver for tests and reads back what it leaves. runScript and
 * runScriptMeasured both build one shell command through scriptCommand. The measured variant forks
 * and traces the child with ptrace so it can read the script's peak resident size as it exits.
 * stepOutput and stepTable cut one step's lines out of the printed output. playCaptured plays
 * tracks on the shared Player while the output device records to a file, and readSamples and
 * resampled turn files and buffers into interleaved floats for comparison.
 */
#include "EditorFixtures.h"

#include "Sonora/Internals/Engine/AudioEngine.h"
#include "TamberloMac/Playback/Player.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/coreaudio/AudioDeviceStream.h"
#include "platform/media/PCMConverter.h"

#include <gtest/gtest.h>

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <sstream>

namespace editortest {

namespace {

// Writes script.json and points HOME and the documents folder at `dir`, so the driver's work files
// stay inside it. `shell` lands just before the variable assignments, so "exec env" turns them
// into env's arguments, while an empty `shell` leaves them as a plain prefix.
std::string scriptCommand(const testsupport::ScratchDir& dir, const std::string& script, const std::string& environment,
                          const std::string& shell) {
    testsupport::writeFile(dir / "script.json", script);
    return "cd " + testsupport::q(dir.path()) + " && " + shell + " HOME=" + testsupport::q(dir.path()) +
           " XDG_DOCUMENTS_DIR=" + testsupport::q(dir / "Documents") +
           " LANGUAGE=zh_CN LANG=zh_CN.UTF-8 TAMBERLO_AUDIO_DEVICE=null " + environment + " " +
           testsupport::q(testsupport::toolPath("tamberlo-script")) + " script.json 2>&1";
}

}  // namespace

std::string runScript(const testsupport::ScratchDir& dir, const std::string& script, int* status,
                      const std::string& environment, const std::string& shell) {
    return testsupport::capture(scriptCommand(dir, script, environment, shell), status);
}

std::string runScriptMeasured(const testsupport::ScratchDir& dir, const std::string& script, int* status,
                              long long* peakBytes) {
    // Exec'd all the way down, so the process started is the script's own. LeakSanitizer cannot
    // stop the threads of a traced process, so a sanitizer build leaves its leak check out here.
    const std::string command =
        scriptCommand(dir, script, "ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\"", "exec env") + " > script.out";
    *peakBytes = -1;
    *status = -1;
    // The child's own peak (VmHWM), read while it stops on its way out, its memory not yet given
    // back: what wait4() reports also carries the peak of the process it was started from.
    const pid_t pid = ::fork();
    // A failed fork leaves status and peak at -1 and returns an empty output.
    if (pid < 0) return {};
    // PTRACE_TRACEME makes the child's exec of /bin/sh stop with SIGTRAP before any script code
    // runs; _exit(127) is reached only if execl fails.
    if (pid == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    bool traced = false;
    int waitStatus = 0;
    for (;;) {
        // A signal to the test process must not leave the script unwaited for.
        if (::waitpid(pid, &waitStatus, 0) == -1) {
            if (errno == EINTR) continue;
            return {};
        }
        // Only an exit or a killing signal ends the loop; every other stop is resumed below.
        if (WIFEXITED(waitStatus) || WIFSIGNALED(waitStatus)) break;
        if (!WIFSTOPPED(waitStatus)) continue;
        int signal = WSTOPSIG(waitStatus);
        // For ptrace event stops the event number sits above the low 16 status bits; a plain
        // signal stop has 0 there.
        const int event = waitStatus >> 16;
        if (signal == SIGTRAP && !traced) {
            // Stopped at its first exec: from now on its execs and its exit stop as events.
            ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(long(PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC)));
            traced = true;
            // Zeroing the signal keeps the tracer's own SIGTRAP from being delivered to the
            // script.
            signal = 0;
        } else if (signal == SIGTRAP && event == PTRACE_EVENT_EXIT) {
            // At the exit event the process still exists, so its status file still holds VmHWM in
            // kB. For example, "VmHWM:   20480 kB" yields 20971520 bytes, since stoll skips the
            // spaces and stops at " kB".
            std::istringstream lines(testsupport::readFile("/proc/" + std::to_string(pid) + "/status"));
            for (std::string line; std::getline(lines, line);)
                if (line.rfind("VmHWM:", 0) == 0) *peakBytes = std::stoll(line.substr(6)) * 1024;
            signal = 0;
        } else if (signal == SIGTRAP && event == PTRACE_EVENT_EXEC) {
            signal = 0;
        }
        ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(long(signal)));
    }
    *status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
    // The output comes from script.out because the command redirects stdout and stderr there.
    return testsupport::readFile(dir / "script.out");
}

std::string stepOutput(const std::string& out, int n) {
    const std::string mark = "== step " + std::to_string(n) + ":";
    // Returns an empty string when step n never printed its header.
    const auto begin = out.find(mark);
    if (begin == std::string::npos) return {};
    const auto from = out.find('\n', begin);
    // The search for the next header starts at the end of this header line; the last step's
    // section runs to the end of the output.
    const auto end = out.find("== step " + std::to_string(n + 1) + ":", from);
    return out.substr(from + 1, end == std::string::npos ? std::string::npos : end - from - 1);
}

std::string stepTable(const std::string& out, int n) {
    std::istringstream lines(stepOutput(out, n));
    std::string table;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("tracks:", 0) == 0 || line.rfind(" ", 0) == 0) table += line + "\n";
    return table;
}

std::vector<float> playCaptured(const std::vector<std::shared_ptr<tamberlo::TrackModel>>& tracks, double from,
                                const std::filesystem::path& capture, const std::function<bool(double)>& done,
                                int64_t* cycle, const std::function<void(double)>& during) {
    auto& player = tamberlo::Player::shared();
    player.updateTimeBlock = [&player](double seconds) { player.start = seconds; };
    // Set before play() so the capture starts with the engine and `cycle` records the device's
    // frames per cycle.
    player.engineWillStart = [&](sonora::AudioEngine& engine) {
        const auto stream = engine.avEngine()->outputNode()->deviceStream();
        if (cycle) *cycle = int64_t(stream->framesPerCycle());
        stream->startCapture(capture);
    };
    // Player output is captured and thrown away to keep it out of the test log.
    testing::internal::CaptureStdout();
    player.setTracks(tracks);
    player.start = from;
    const auto began = std::chrono::steady_clock::now();
    const auto since = [began] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); };
    player.play();
    spinUntil([&] {
        if (during) during(since());
        return done(since());
    }, 120);
    player.stop();
    testing::internal::GetCapturedStdout();
    // The hooks are cleared because the Player is shared and the lambdas hold references to
    // `cycle` and `capture`, which end with this call.
    player.engineWillStart = nullptr;
    player.updateTimeBlock = nullptr;
    return readSamples(capture);
}

std::vector<float> readSamples(const std::filesystem::path& path, uint32_t* channels, double* rate) {
    auto file = platform::AVAudioFile::forReading(platform::URL(path));
    const auto& format = file->processingFormat();
    if (channels) *channels = format.channelCount();
    if (rate) *rate = format.sampleRate();
    std::vector<float> samples;
    auto buffer = platform::AVAudioPCMBuffer::make(format, 65536);
    // Reads blocks of up to 65536 frames until a read gives none, appending each frame's channels
    // in order.
    while (true) {
        file->read(*buffer);
        const uint32_t frames = buffer->frameLength();
        if (frames == 0) break;
        for (uint32_t f = 0; f < frames; ++f)
            for (uint32_t c = 0; c < format.channelCount(); ++c) samples.push_back(buffer->floatChannelData()[c][f]);
    }
    return samples;
}

std::vector<float> resampled(const std::vector<float>& stereo, double from, double to) {
    using platform::AVAudioFormat;
    using platform::AVAudioPCMBuffer;
    const auto frames = uint32_t(stereo.size() / 2);
    // max(frames, 1) gives an empty input a buffer of capacity 1.
    auto in = AVAudioPCMBuffer::make(AVAudioFormat::standardFormatWithSampleRate(from, 2), std::max(frames, 1u));
    for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < 2; ++c) in->floatChannelData()[c][f] = stereo[2 * f + c];
    in->setFrameLength(frames);
    const auto format = AVAudioFormat::standardFormatWithSampleRate(to, 2);
    platform::detail::PCMConverter converter(in->format(), format, std::max(frames, 1u));
    // The capacity is the expected output plus a 8192-frame margin. For example, 44100 frames from
    // 44100 Hz to 48000 Hz give 48000 + 8192 = 56192.
    const auto capacity = uint32_t(std::ceil(double(frames) * to / from)) + 8192;
    auto out = AVAudioPCMBuffer::make(format, capacity);
    auto tail = AVAudioPCMBuffer::make(format, capacity);
    std::vector<float> result;
    const auto append = [&result](const AVAudioPCMBuffer& buffer) {
        for (uint32_t f = 0; f < buffer.frameLength(); ++f)
            for (uint32_t c = 0; c < 2; ++c) result.push_back(buffer.floatChannelData()[c][f]);
    };
    converter.convert(*in, *out);
    append(*out);
    while (converter.flush(*tail) > 0) append(*tail);
    // The result is trimmed or zero-padded to round(frames * to / from) frames. For example, 1000
    // frames from 44100 Hz to 48000 Hz give 1088 frames, or 2176 samples.
    result.resize(size_t(std::llround(double(frames) * to / from)) * 2, 0.0f);
    return result;
}

}  // namespace editortest
