// Small helpers shared by the tests: scratch folders, outside tools and signal fixtures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Spins the main run loop until `done` returns true or `seconds` have passed; false on the deadline.
bool spinUntil(const std::function<bool()>& done, double seconds = 20);

// A fresh folder under the test's private HOME, removed when the object goes away.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// True when the named program is on PATH.
bool haveTool(const std::string& name);

// Whether the build runs under AddressSanitizer, whose runtime (and UndefinedBehaviorSanitizer's type
// checks beside it) makes descriptors of its own: a test that uses up the process's descriptors
// cannot run there.
// (GCC says so with __SANITIZE_ADDRESS__; Clang before 15 only through __has_feature.)
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerNeedsDescriptors = true;
#elif defined(__has_feature)
inline constexpr bool kSanitizerNeedsDescriptors = __has_feature(address_sanitizer);
#else
inline constexpr bool kSanitizerNeedsDescriptors = false;
#endif
// The same runtime touches fresh pages of its own (shadow memory, its allocator's quarantine) on
// any thread: a count of a thread's page faults means nothing there.
inline constexpr bool kSanitizerFaultsPages = kSanitizerNeedsDescriptors;
// And it slows the render several times over: hundreds of clips sounding at once no longer keep
// the device's real-time pace there.
inline constexpr bool kSanitizerSlowsTheRender = kSanitizerNeedsDescriptors;
// And it keeps freed memory out of use for a while (its quarantine): a process's peak memory says
// nothing of what the code holds at once.
inline constexpr bool kSanitizerHoldsFreedMemory = kSanitizerNeedsDescriptors;

// The descriptors the process has open now.
size_t openDescriptors();
// Bytes the process has read through system calls so far ("rchar" of /proc/self/io); nullopt
// where the kernel does not tell.
std::optional<uint64_t> bytesReadSoFar();
// Seconds each thread of the process has waited for a processor so far (ready to run, not
// running: run_delay of /proc/self/task/*/schedstat), by thread id; empty where the kernel does not tell.
std::map<int, double> processorWaits();
// The longest any thread of the process waited for a processor since `before` (a thread started
// since counts whole): how far a busy machine held its threads back, which a test may excuse and
// a quiet one never shows.
double longestProcessorWaitSince(const std::map<int, double>& before);
// Kilobytes of one line of /proc/self/status ("VmRSS:", "VmHWM:"); -1 without it.
long statusKilobytes(const char* field);

// Seconds the calling thread has run on a processor, and waited for one, so far
// (/proc/thread-self/schedstat); zeros where the kernel does not tell.
struct ThreadTimes {
    double running = 0, ready = 0;
};
ThreadTimes threadTimes();

// How long the calling thread was blocked while `call` ran, in ms: the time it spent neither
// running nor waiting for a processor (on a lock, a disk, a sleep), as the kernel counts it. A
// busy machine lengthens the rest, not this.
double millisecondsBlockedIn(const std::function<void()>& call);

// Runs a shell command; returns its exit status (-1 when it could not run).
int run(const std::string& command);

// Runs a shell command and returns what it printed on stdout.
std::string capture(const std::string& command, int* status = nullptr);

// The lines of a text (without their line ends).
std::vector<std::string> lines(const std::string& text);

// The whole content of a file, or an empty string.
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// A format-1 Standard MIDI File at 480 ticks per beat holding these track bodies (each closed with
// an end of track).
std::string midiFile(const std::vector<std::string>& tracks);

// Raw little-endian float32 samples of a file.
std::vector<float> readFloats(const std::filesystem::path& path);

// Where the test drivers (sonora-tool, ...) were built.
std::filesystem::path toolPath(const std::string& name);

// Quotes a path for the shell.
std::string q(const std::filesystem::path& path);

}  // namespace testsupport
