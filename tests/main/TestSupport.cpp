/*
 * Helpers for tests that read the kernel's per-process and per-thread counters under /proc, run
 * shell commands, keep a throwaway folder, and build or read test files. Most functions stand
 * alone. millisecondsBlockedIn is built on threadTimes, and haveTool goes through run.
 * longestProcessorWaitSince compares a fresh processorWaits snapshot against one the caller took
 * earlier, so the caller must take that snapshot first. Most readers of /proc give zeros, an empty
 * map, nullopt or -1 when a file or field is missing, rather than failing.
 */
#include "main/TestSupport.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

// The deadline is checked only after done() has returned false, so a condition that already holds
// returns true even with zero seconds. Each pass handles Qt events for up to 10 ms and then sleeps
// 2 ms, so the loop never spins hot.
bool spinUntil(const std::function<bool()>& done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

ScratchDir::ScratchDir() {
    // The pid keeps concurrent test processes apart, and this process-wide atomic counter keeps
    // folders within one process apart. For example, the third ScratchDir made in process 4242 is
    // scratch-4242-2.
    static std::atomic<int> counter{0};
    const char* home = std::getenv("HOME");
    std::filesystem::path base = home ? home : std::filesystem::temp_directory_path().string();
    path_ = base / ("scratch-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // This overload reports failure through ec instead of throwing, so a folder that is already
    // gone cannot make the destructor throw.
    std::filesystem::remove_all(path_, ec);
}

bool haveTool(const std::string& name) {
    return run("command -v " + name + " >/dev/null 2>&1") == 0;
}

ThreadTimes threadTimes() {
    // The first two fields are nanoseconds on a processor and nanoseconds waiting in a run queue;
    // both are scaled by 1e-9 to seconds.
    std::ifstream in("/proc/thread-self/schedstat");
    int64_t running = 0, ready = 0;
    in >> running >> ready;
    return {double(running) * 1e-9, double(ready) * 1e-9};
}

double millisecondsBlockedIn(const std::function<void()>& call) {
    // Time on a processor and waiting for one, from the thread's scheduler statistics.
    const auto times = [] {
        const ThreadTimes t = threadTimes();
        return t.running + t.ready;
    };
    const double before = times();
    const auto began = std::chrono::steady_clock::now();
    call();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Wall time minus the growth of running plus ready time leaves the time spent blocked. For
    // example, a 50 ms call that ran 5 ms and waited 3 ms for a processor gives 42 ms. The result
    // is clamped at zero because the two clocks can disagree slightly.
    return std::max(0.0, wall - (times() - before)) * 1e3;
}

size_t openDescriptors() {
    size_t count = 0;
    // directory_iterator never yields . or .., so each entry counted is one open descriptor.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

std::optional<uint64_t> bytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    // Reads key/value pairs in turn and stops at end of file or at the first value that does not
    // parse. It returns nullopt when rchar: never appears.
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return std::nullopt;
}

std::map<int, double> processorWaits() {
    std::map<int, double> waits;
    std::error_code error;
    // The error_code overload leaves the map empty instead of throwing when the task directory
    // cannot be listed.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream stat(entry.path() / "schedstat");
        uint64_t running = 0, waiting = 0;
        // The second field is time spent waiting in the run queue. The thread id comes from the
        // directory name, and a thread whose file cannot be read is skipped.
        if (stat >> running >> waiting) waits[std::atoi(entry.path().filename().c_str())] = double(waiting) * 1e-9;
    }
    return waits;
}

double longestProcessorWaitSince(const std::map<int, double>& before) {
    double longest = 0;
    for (const auto& [thread, waited] : processorWaits()) {
        const auto earlier = before.find(thread);
        // A thread missing from before counts its whole wait. For example, before {101: 0.2} and
        // now {101: 0.5, 102: 0.1} give max(0.3, 0.1) = 0.3.
        longest = std::max(longest, waited - (earlier == before.end() ? 0.0 : earlier->second));
    }
    return longest;
}

long statusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    if (status == -1) return -1;
    // Returns -1 when the shell could not be started or the child ended by a signal; otherwise it
    // returns the exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    // getline drops each '\n'. A trailing newline adds no empty last line, but empty lines in the
    // middle are kept.
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

std::string capture(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        if (status) *status = -1;
        return out;
    }
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    const int rc = ::pclose(pipe);
    // Returns -1 when the child did not exit normally; the output read up to that point is still
    // returned.
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    // Streams the whole file through its buffer. A file that cannot be opened leaves the result
    // empty.
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    // Binary mode writes the bytes unchanged, and any existing file is truncated.
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string midiFile(const std::vector<std::string>& tracks) {
    // Writes the low 32 bits most significant byte first, so be32(6) gives the bytes 0, 0, 0, 6,
    // which is the header chunk's length.
    const auto be32 = [](size_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    // The track count goes between the fixed header fields as two bytes, high byte first.
    std::string file = "MThd" + be32(6) + std::string("\0\1", 2) + char(tracks.size() >> 8) + char(tracks.size()) +
                       std::string("\1\xE0", 2);
    // body is taken by value, so the closing bytes are added to a copy, and the chunk length
    // written by be32 includes them.
    for (std::string body : tracks) {
        body += std::string("\0\xFF\x2F\0", 4);
        file += "MTrk" + be32(body.size()) + body;
    }
    return file;
}

std::vector<float> readFloats(const std::filesystem::path& path) {
    const std::string bytes = readFile(path);
    // Trailing bytes too few for a whole float are dropped: a 10-byte file gives two samples.
    // memcpy keeps host byte order.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

std::filesystem::path toolPath(const std::string& name) {
    return std::filesystem::path(TAMBERLO_TOOLS_DIR) / name;
}

// Wraps the path in single quotes. Each embedded quote closes the quoting, adds an escaped quote
// and reopens it, so it's becomes 'it'\''s'.
std::string q(const std::filesystem::path& path) {
    std::string s = "'";
    for (char c : path.string()) {
        if (c == '\'') s += "'\\''";
        else s += c;
    }
    return s + "'";
}

}  // namespace testsupport
