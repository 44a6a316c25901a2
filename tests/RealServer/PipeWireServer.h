// A private PipeWire with its session manager (WirePlumber) and its PulseAudio service, on a
// private D-Bus session, as a current desktop runs them: the editor plays through ALSA's
// PulseAudio plugin to the service, as it does on such a desktop.
//
// It stands where a private PulseAudio server would: the client side (the clients' environment,
// the recording of the sink's monitor) is PulseServer's, whose runtime folder the service's socket
// is linked into. Its processes are started and ended by their ids, never by name.
//
//   if (auto why = PipeWireServer::unavailable()) GTEST_SKIP() << *why;
//   PipeWireServer server(dir.path(), 48000);
//   server.start();
//   server.startRecording(dir / "heard.raw");
#pragma once

#include "support/PulseServer.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace realserver {

class PipeWireServer {
public:
    // Why it cannot run here: the program that is missing (PipeWire is not installed).
    static std::optional<std::string> unavailable();

    // Lays out its folders; its graph and its null sink run at `rate` Hz.
    PipeWireServer(const std::filesystem::path& folder, int rate);
    // Ends its processes (the last started first).
    ~PipeWireServer();
    PipeWireServer(const PipeWireServer&) = delete;
    PipeWireServer& operator=(const PipeWireServer&) = delete;

    // Starts D-Bus, PipeWire, WirePlumber and the PulseAudio service, and makes the null sink the
    // default one; throws std::runtime_error with their logs when one does not come up in 30 s.
    void start();
    std::vector<std::string> clientEnvironment() const { return pulse_.clientEnvironment(); }
    void startRecording(const std::filesystem::path& file) { pulse_.startRecording(file); }
    void stopRecording(double linger = 0.3) { pulse_.stopRecording(linger); }
    std::string log() const;

private:
    // Runs `arguments` in the servers' environment, its output in `name`.log.
    void launch(const std::vector<std::string>& arguments, const std::string& name);
    // Waits up to 30 s for `path` to exist while the last program started runs.
    void awaitPath(const std::filesystem::path& path, const std::string& what);
    // Runs pactl against the service and waits for it.
    void pactl(const std::vector<std::string>& arguments);

    std::filesystem::path folder_, runtime_, home_;
    int rate_;
    testsupport::PulseServer pulse_;  // the client side, and the runtime folder
    std::vector<std::unique_ptr<testsupport::ChildProcess>> processes_;
};

}  // namespace realserver
