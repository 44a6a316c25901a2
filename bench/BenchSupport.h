// Timing, peer commands and the fixture folder shared by the benchmarks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

namespace bench {

// Each figure is the best of this many runs.
inline constexpr int kRuns = 3;

// Whether a peer's own output reaches the terminal.
enum class Output { shown, hidden };

// Wall-clock seconds of one run of `work`.
double seconds(const std::function<void()>& work);

// The shortest of kRuns runs of `work`, in seconds.
double best(const std::function<void()>& work);

// A path quoted for the shell.
std::string q(const std::filesystem::path& path);

// Runs a shell command; a failure ends the benchmark (status 1) with the command on stderr.
void mustRun(const std::string& command, Output output = Output::shown);

// The best time of a peer's command, which must succeed.
double bestCommand(const std::string& command, Output output = Output::shown);

// Whether `tool` is on the PATH.
bool haveTool(const std::string& tool);

// A new, empty folder for this run's fixtures under the temporary folder, named for the benchmark;
// a failure ends the benchmark (status 1).
std::filesystem::path makeFixtureFolder();

// The number of files (descriptors) the process holds open.
size_t openDescriptors();

// For the benchmarks that drive the editor headless: `folder` becomes the private HOME and
// documents folder (the work folders there are emptied by the store), playback goes to the null
// device and the log stays off the terminal.
void useEditorEnvironment(const std::filesystem::path& folder);

// The header of a 16-bit PCM WAV of `frames` frames at `rate` (stereo unless said); the samples follow it.
void writeWav16Header(std::ostream& out, uint32_t rate, uint16_t channels, uint32_t frames);
inline void writeStereo16WavHeader(std::ostream& out, uint32_t rate, uint32_t frames) { writeWav16Header(out, rate, 2, frames); }

}  // namespace bench
