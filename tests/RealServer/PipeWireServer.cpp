/*
 * Runs a private PipeWire stack for tests and borrows its client side from a PulseServer. The
 * constructor takes PulseServer's runtime folder and writes a rate drop-in into a private home.
 * start then launches D-Bus, PipeWire, WirePlumber and the PulseAudio service in that order,
 * waiting on each socket a later step needs, and adds a null sink through pactl and makes it the
 * default. Each launched process logs to its own file in the folder, and log() gathers those files
 * for error messages.
 */
#include "RealServer/PipeWireServer.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;

namespace realserver {

namespace {

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    // An unset PATH falls back to /usr/bin:/bin, and an empty entry means the current folder.
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (::access((fs::path(folder.empty() ? "." : folder) / program).c_str(), X_OK) == 0) return true;
    return false;
}

// The value of `name` in an environment list.
std::string valueOf(const std::vector<std::string>& environment, const std::string& name) {
    for (const auto& variable : environment)
        if (variable.rfind(name + "=", 0) == 0) return variable.substr(name.size() + 1);
    return {};
}

}  // namespace

std::optional<std::string> PipeWireServer::unavailable() {
    // The packages that bring them: pipewire, wireplumber, pipewire-pulse, dbus, pulseaudio-utils.
    for (const char* program : {"pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon", "pactl", "parec"})
        if (!onPath(program))
            return std::string("PipeWire is not installed here: no ") + program + " on PATH";
    return std::nullopt;
}

PipeWireServer::PipeWireServer(const fs::path& folder, int rate)
    : folder_(folder), home_(folder / "pipewire-home"), rate_(rate), pulse_(folder, rate) {
    // The servers' sockets go in PulseServer's runtime folder, so its recorder and clients find
    // them.
    runtime_ = valueOf(pulse_.clientEnvironment(), "XDG_RUNTIME_DIR");
    // The graph's clock at the sink's rate, as a desktop set to it.
    const fs::path drop = home_ / ".config" / "pipewire" / "pipewire.conf.d";
    fs::create_directories(drop);
    // default.clock.rate and allowed-rates pin the graph to rate_; PipeWire reads this through
    // XDG_CONFIG_HOME, which launch points at home_.
    std::ofstream(drop / "rate.conf") << "context.properties = {\n  default.clock.rate = " << rate_
                                      << "\n  default.clock.allowed-rates = [ " << rate_ << " ]\n}\n";
}

PipeWireServer::~PipeWireServer() {
    // The recording stops first. Processes are then destroyed from the back, last started first,
    // the reverse of start's order.
    pulse_.stopRecording(0);
    while (!processes_.empty()) processes_.pop_back();  // each is killed by its id as it goes
}

void PipeWireServer::launch(const std::vector<std::string>& arguments, const std::string& name) {
    const char* path = std::getenv("PATH");
    // The servers see the private home and config folder, the shared runtime folder and the
    // private bus socket.
    std::vector<std::string> environment{std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
                                         "HOME=" + home_.string(),
                                         "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                                         "XDG_RUNTIME_DIR=" + runtime_.string(),
                                         "PIPEWIRE_RUNTIME_DIR=" + runtime_.string(),
                                         "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime_ / "bus").string()};
    // Output goes to name.log, one of the files that log() reads back.
    processes_.push_back(std::make_unique<testsupport::ChildProcess>(arguments, environment, folder_,
                                                                     folder_ / (name + ".log")));
}

void PipeWireServer::awaitPath(const fs::path& path, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The error code keeps exists from throwing while the folder is being made.
    std::error_code ignored;
    while (!fs::exists(path, ignored)) {
        // Only the process launched last is watched; if it exits, the wait fails at once instead
        // of after 30 s.
        if (!processes_.back()->running() || std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error(what + " did not start:\n" + log());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void PipeWireServer::pactl(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"pactl"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    testsupport::ChildProcess run(command, clientEnvironment(), folder_, folder_ / "pactl.log");
    // A nonzero status or a timeout throws with pactl's output and the servers' logs; arguments
    // must not be empty.
    if (const int status = run.wait(30); status != 0)
        throw std::runtime_error("pactl " + arguments.front() + " failed (" + std::to_string(status) + "): " +
                                 run.output() + "\n" + log());
}

void PipeWireServer::start() {
    launch({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + (runtime_ / "bus").string()}, "dbus");
    awaitPath(runtime_ / "bus", "D-Bus");
    launch({"pipewire"}, "pipewire");
    awaitPath(runtime_ / "pipewire-0", "PipeWire");
    launch({"wireplumber"}, "wireplumber");
    launch({"pipewire-pulse"}, "pipewire-pulse");
    // The service's socket is then linked to runtime_/native, where PulseServer's clients look for
    // it.
    awaitPath(runtime_ / "pulse" / "native", "PipeWire's PulseAudio service");
    // Where PulseServer's clients and recorder look for their server.
    fs::create_symlink(runtime_ / "pulse" / "native", runtime_ / "native");
    // The sink is float, stereo and at rate_, matching the graph's clock.
    pactl({"load-module", "module-null-sink", std::string("sink_name=") + testsupport::PulseServer::kSink,
           "format=float32le", "rate=" + std::to_string(rate_), "channels=2"});
    pactl({"set-default-sink", testsupport::PulseServer::kSink});
}

std::string PipeWireServer::log() const {
    std::string text;
    for (const char* name : {"dbus", "pipewire", "wireplumber", "pipewire-pulse"}) {
        std::ifstream in(folder_ / (std::string(name) + ".log"));
        std::ostringstream contents;
        // A log that does not exist yet adds only its header.
        contents << in.rdbuf();
        text += std::string("--- ") + name + "\n" + contents.str();
    }
    return text;
}

}  // namespace realserver
