/*
 * Timing, shell and fixture helpers shared by the benchmarks. `best` takes the minimum of kRuns
 * calls to `seconds`, and `bestCommand` times `mustRun` the same way. The other helpers are
 * independent: a fresh mkdtemp folder, the editor's environment variables, a count of
 * `/proc/self/fd` entries, and a 16-bit PCM WAV header writer. Every fatal failure prints the
 * benchmark's short invocation name and exits with status 1.
 */
#include "BenchSupport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

// The running benchmark's name, for its messages.
const char* name() { return program_invocation_short_name; }

}  // namespace

double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double best(const std::function<void()>& work) {
    // Starting at 1e300 makes the first run's time always replace it.
    double t = 1e300;
    for (int i = 0; i < kRuns; ++i) t = std::min(t, seconds(work));
    return t;
}

std::string q(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

void mustRun(const std::string& command, Output output) {
    // Only the command run by the shell gets the redirects; the failure message shows the command
    // without them.
    const std::string line = output == Output::hidden ? command + " >/dev/null 2>&1" : command;
    // Any nonzero status from `system` ends the process, whether the command failed or the shell
    // could not be started.
    if (std::system(line.c_str()) != 0) {
        std::fprintf(stderr, "%s: failed: %s\n", name(), command.c_str());
        std::exit(1);
    }
}

double bestCommand(const std::string& command, Output output) {
    return best([&] { mustRun(command, output); });
}

// `command -v` is a shell builtin, so shell functions and aliases count too; `tool` goes into the
// line unquoted.
bool haveTool(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null").c_str()) == 0; }

std::filesystem::path makeFixtureFolder() {
    std::error_code error;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    // Falls back to /tmp when the temporary folder cannot be found; mkdtemp replaces the trailing
    // XXXXXX.
    std::string pattern = ((error ? std::filesystem::path("/tmp") : temp) / (std::string(name()) + "-XXXXXX")).string();
    // mkdtemp rewrites the template in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) {
        std::fprintf(stderr, "%s: cannot create a folder like %s\n", name(), pattern.c_str());
        std::exit(1);
    }
    return buffer.data();
}

// HOME and the documents folder are always overwritten, while the audio device and log settings
// (overwrite flag 0) keep any value the caller already set.
void useEditorEnvironment(const std::filesystem::path& folder) {
    ::setenv("HOME", folder.c_str(), 1);
    ::setenv("XDG_DOCUMENTS_DIR", (folder / "Documents").c_str(), 1);
    ::setenv("TAMBERLO_AUDIO_DEVICE", "null", 0);
    ::setenv("TAMBERLO_LOG_STDERR", "0", 0);
}

size_t openDescriptors() {
    size_t n = 0;
    // Each entry is one open descriptor; the directory opened for this iteration is counted too.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

void writeWav16Header(std::ostream& out, uint32_t rate, uint16_t channels, uint32_t frames) {
    // Writes the low `bytes` bytes of v, lowest first, as WAV's little-endian fields need.
    const auto put = [&out](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.put(char((v >> (8 * i)) & 0xFF));
    };
    const uint32_t frameBytes = 2u * channels;
    out.write("RIFF", 4);
    // RIFF size is the 36 header bytes after this field plus the data: stereo, 44100 frames gives
    // 36 + 176400 = 176436.
    put(36 + frames * frameBytes, 4);
    out.write("WAVEfmt ", 8);
    // fmt chunk: size 16, format 1 (PCM), channels, rate, bytes per second, block align, 16 bits
    // per sample.
    put(16, 4), put(1, 2), put(channels, 2), put(rate, 4), put(rate * frameBytes, 4), put(frameBytes, 2), put(16, 2);
    out.write("data", 4);
    put(frames * frameBytes, 4);
}

}  // namespace bench
