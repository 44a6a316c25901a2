// A private PulseAudio server for the tests that play through a real sound server, its null sink's
// monitor recorded to a file, and the child processes that play through it.
//
// The server runs with its own runtime folder and HOME, a null sink (float32 little-endian,
// 44,100 Hz unless asked otherwise, stereo, without rewinds) as its default sink and a native-protocol socket in that
// folder; it is started and ended by its own process id, never by name, so a desktop's sound server
// is never touched. A client started with `clientEnvironment()` reaches that server alone: its HOME
// holds an ALSA configuration whose default device is PulseAudio's (and which is ALSA's whole
// configuration, so no sound card of the machine is reached) and a PulseAudio client configuration
// that never spawns a server of its own.
//
//   if (auto why = PulseServer::unavailable()) GTEST_SKIP() << *why;
//   PulseServer server(dir.path());
//   server.start();                         // throws with the server's log when it does not come up
//   server.startRecording(dir / "heard.raw");
//   ChildProcess editor({tool, "script.json"}, server.clientEnvironment(), dir.path(), dir / "out.txt");
//   editor.wait(60);
//   server.stopRecording();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A program run with exactly the given environment, in a folder, its standard output and error
// written to a file and its standard input a pipe. It ends with the test process (the kernel sends
// it SIGKILL when the test dies) and is killed by its id when the object goes away.
class ChildProcess {
public:
    // Throws std::runtime_error when the program cannot be started.
    ChildProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                 const std::filesystem::path& folder, const std::filesystem::path& output);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // True while the program runs (it has not ended, or it has ended and was not yet waited for).
    bool running();
    // Waits up to `seconds` for the end; its exit status, 128 + the signal that ended it, or -1 when
    // it still ran at the deadline (it is then killed).
    int wait(double seconds);
    // Sends a signal to this process alone.
    void signal(int number);
    // Writes a line to its standard input.
    void writeLine(const std::string& line);
    // What it has written so far.
    std::string output() const;
    // Waits up to `seconds` until its output holds `text`; false at the deadline or when it ended without it.
    bool waitForOutput(const std::string& text, double seconds);

private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::optional<int> status_;
    std::filesystem::path output_;
};

class PulseServer {
public:
    // The sink every client plays to; its monitor source is `<sink>.monitor`.
    static constexpr const char* kSink = "tamberlo_test";
    static constexpr int kRate = 44100;
    static constexpr int kChannels = 2;

    // Why no private server can run on this machine, or nothing when it can: only where PipeWire's
    // PulseAudio service is installed and PulseAudio's own server is not (scripts/setup then
    // installs no second server). A machine with neither is not set up: that is no reason to skip.
    static std::optional<std::string> unavailable();

    // Lays out the server's and the client's folders under `folder`; the server does not run yet.
    // Its sink (and so its clients, and the recording) runs at `rate` Hz: 48,000 as PipeWire's does.
    explicit PulseServer(const std::filesystem::path& folder, int rate = kRate);
    // Stops the recorder and the server.
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Starts the server (again, after a kill or a stop) and waits until it takes clients; throws
    // std::runtime_error with its log when it ends or does not answer within 30 s.
    void start();
    // Ends the server at once (SIGKILL), as a crash would, and waits for its end.
    void kill();
    // Ends the server in order (SIGTERM) and waits for its end.
    void stop();
    // Holds the server still (SIGSTOP), as a sound server that stops answering, and lets it go on
    // (SIGCONT). Its clients' calls wait meanwhile; its clock goes on.
    void freeze();
    void thaw();
    bool running();
    pid_t pid() const;
    int rate() const { return rate_; }

    // The whole environment of a client of this server (whether it runs or not): PATH, LANG, its
    // own HOME and documents folder, its ALSA configuration, the server's runtime folder and
    // socket; nothing of the test's own environment (no null audio device) passes.
    std::vector<std::string> clientEnvironment() const;
    const std::filesystem::path& clientHome() const { return clientHome_; }
    // The server's log (its standard error).
    std::string log() const;

    // Records the sink's monitor as raw interleaved float32 little-endian frames at rate() into
    // `file` (testsupport::readFloats reads it), and waits until the recorder runs (its first frames are in the file). Throws
    // std::runtime_error when it does not start.
    void startRecording(const std::filesystem::path& file);
    // Stops the recorder, after `linger` seconds more of recording (the end of what was played
    // reaches the monitor after the device's latency). With a linger it first lets a recorder that
    // a busy machine held back take what the server holds for it, up to the moment of the call:
    // what it has not taken when stopped is lost.
    void stopRecording(double linger = 0.3);

private:
    std::filesystem::path folder_, runtime_, serverHome_, clientHome_, script_, log_;
    int rate_ = kRate;
    std::optional<ChildProcess> server_, recorder_;
    // The recording, and when it held how many frames (as it started).
    std::filesystem::path recording_;
    std::chrono::steady_clock::time_point recordingSince_;
    uint64_t recordedAtStart_ = 0;
};

}  // namespace testsupport
