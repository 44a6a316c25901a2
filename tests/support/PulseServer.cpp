#include "support/PulseServer.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The program's full path when it is on PATH.
std::optional<fs::path> onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const fs::path candidate = fs::path(folder.empty() ? "." : folder) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// True when a client can connect to the unix socket.
bool answers(const fs::path& socketPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                           const fs::path& folder, const fs::path& output)
    : output_(output) {
    if (arguments.empty()) throw std::runtime_error("no program to start");
    // A write to a program that has ended fails with EPIPE instead of ending the test.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<char*> argv, envp;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    for (const auto& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    const auto program = arguments[0].find('/') == std::string::npos ? onPath(arguments[0]) : fs::path(arguments[0]);
    if (!program) throw std::runtime_error(arguments[0] + " is not on PATH");

    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) throw std::runtime_error("cannot write " + output.string() + ": " + std::strerror(errno));
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        ::close(out);
        throw std::runtime_error(std::string("no pipe: ") + std::strerror(errno));
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls from here to the exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        if (::chdir(folder.c_str()) != 0) ::_exit(127);
        // An ignored signal stays ignored across the exec: the program gets SIGPIPE as it would
        // when started by a user, not as the test ignores it.
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(pipeEnds[0], STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::execve(program->c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    const int forkError = errno;
    ::close(out);
    ::close(pipeEnds[0]);
    input_ = pipeEnds[1];
    if (pid_ < 0) {
        ::close(input_);
        throw std::runtime_error(std::string("cannot start ") + arguments[0] + ": " + std::strerror(forkError));
    }
}

ChildProcess::~ChildProcess() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait(30);
    }
    if (input_ >= 0) ::close(input_);
}

bool ChildProcess::running() {
    if (status_) return false;
    int status = 0;
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == 0 || (ended < 0 && errno == EINTR)) return true;
    // Ended; or already waited for elsewhere (ECHILD): its status is lost.
    status_ = ended < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

int ChildProcess::wait(double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (running()) {
        if (Clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            while (running()) pause(0.01);
            return -1;
        }
        pause(0.01);
    }
    return *status_;
}

void ChildProcess::signal(int number) {
    if (running()) ::kill(pid_, number);
}

void ChildProcess::writeLine(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(input_, text.data(), text.size()) != ssize_t(text.size()))
        throw std::runtime_error("cannot write to the standard input of process " + std::to_string(pid_));
}

std::string ChildProcess::output() const { return contents(output_); }

bool ChildProcess::waitForOutput(const std::string& text, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (output().find(text) == std::string::npos) {
        if (!running() || Clock::now() > deadline) return output().find(text) != std::string::npos;
        pause(0.01);
    }
    return true;
}

std::optional<std::string> PulseServer::unavailable() {
    if (onPath("pulseaudio")) return std::nullopt;
    if (onPath("pipewire-pulse"))
        return "PipeWire's PulseAudio service is installed here and PulseAudio's own server is not: scripts/setup "
               "installs no second sound server beside a desktop's, so no private server can be started";
    return std::nullopt;
}

PulseServer::PulseServer(const fs::path& folder, int rate)
    : folder_(folder),
      serverHome_(folder / "server-home"),
      clientHome_(folder / "client-home"),
      script_(folder / "server.pa"),
      log_(folder / "server.log"),
      rate_(rate) {
    // The socket's path must fit a unix socket address, whatever the test's folder.
    char runtime[] = "/tmp/pulse-test-XXXXXX";
    if (!::mkdtemp(runtime)) throw std::runtime_error(std::string("no runtime folder: ") + std::strerror(errno));
    runtime_ = runtime;
    fs::create_directories(serverHome_);
    fs::create_directories(clientHome_ / ".config" / "pulse");
    fs::create_directories(clientHome_ / "Documents");
    // The socket comes last: a server that answers has its sink.
    std::ofstream(script_) << "load-module module-null-sink sink_name=" << kSink << " format=float32le rate=" << rate_
                           << " channels=" << kChannels << " norewinds=1\n"
                           << "set-default-sink " << kSink << "\n"
                           << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (runtime_ / "native").string()
                           << "\n";
    // The server's own rate too, which its clients are offered first. Audio goes over the socket,
    // not through shared memory: a server whose playing client leaves while its null sink still
    // holds blocks imported from that client's memory may abort (the sink fails an assertion on
    // the imported memory's count), which loses the whole recording.
    fs::create_directories(serverHome_ / ".config" / "pulse");
    std::ofstream(serverHome_ / ".config" / "pulse" / "daemon.conf") << "default-sample-rate = " << rate_ << "\n"
                                                                     << "enable-shm = no\n";
    std::ofstream(clientHome_ / ".asoundrc") << "pcm.!default { type pulse }\nctl.!default { type pulse }\n";
    std::ofstream(clientHome_ / ".config" / "pulse" / "client.conf")
        << "autospawn = no\nenable-shm = no\ndefault-server = unix:" << (runtime_ / "native").string() << "\n";
}

PulseServer::~PulseServer() {
    recorder_.reset();
    if (running()) stop();
    server_.reset();
    std::error_code ignored;
    fs::remove_all(runtime_, ignored);
}

void PulseServer::start() {
    if (running()) return;
    server_.reset();
    const fs::path socketPath = runtime_ / "native";
    std::error_code ignored;
    fs::remove(socketPath, ignored);
    const char* path = std::getenv("PATH");
    server_.emplace(std::vector<std::string>{"pulseaudio", "-n", "-F", script_.string(), "--system=no", "--daemonize=no",
                                             "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr"},
                    std::vector<std::string>{std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
                                             "HOME=" + serverHome_.string(),
                                             "XDG_CONFIG_HOME=" + (serverHome_ / ".config").string(),
                                             "XDG_RUNTIME_DIR=" + runtime_.string()},
                    folder_, log_);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!answers(socketPath)) {
        if (!server_->running())
            throw std::runtime_error("the PulseAudio server ended at its start:\n" + log());
        if (Clock::now() > deadline) {
            server_.reset();
            throw std::runtime_error("the PulseAudio server took no client within 30 s:\n" + log());
        }
        pause(0.02);
    }
}

void PulseServer::kill() {
    if (!server_) return;
    server_->signal(SIGKILL);
    server_->wait(30);
}

void PulseServer::freeze() {
    if (server_) server_->signal(SIGSTOP);
}

void PulseServer::thaw() {
    if (server_) server_->signal(SIGCONT);
}

void PulseServer::stop() {
    if (!server_) return;
    server_->signal(SIGCONT);  // a paused server takes its SIGTERM only once it runs
    server_->signal(SIGTERM);
    server_->wait(30);  // kills it when it does not end by then
}

bool PulseServer::running() { return server_ && server_->running(); }

pid_t PulseServer::pid() const { return server_ ? server_->pid() : -1; }

std::vector<std::string> PulseServer::clientEnvironment() const {
    const char* path = std::getenv("PATH");
    return {std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
            "LANG=C.UTF-8",
            "HOME=" + clientHome_.string(),
            "XDG_CONFIG_HOME=" + (clientHome_ / ".config").string(),
            "XDG_DOCUMENTS_DIR=" + (clientHome_ / "Documents").string(),
            "XDG_RUNTIME_DIR=" + runtime_.string(),
            "PULSE_SERVER=unix:" + (runtime_ / "native").string(),
            "PULSE_CLIENTCONFIG=" + (clientHome_ / ".config" / "pulse" / "client.conf").string(),
            // The client's .asoundrc is ALSA's whole configuration: no sound card of the machine
            // can be opened beside the server, even where the server is down.
            "ALSA_CONFIG_PATH=" + (clientHome_ / ".asoundrc").string(),
            "QT_QPA_PLATFORM=offscreen",
            "TAMBERLO_MIDI_BACKEND=loopback"};
}

std::string PulseServer::log() const { return contents(log_); }

void PulseServer::startRecording(const fs::path& file) {
    recorder_.reset();
    std::error_code ignored;
    fs::remove(file, ignored);
    // The null sink mixes ahead of its clock by the lowest latency any of its clients asks for,
    // and without rewinds it plays whatever it mixed, also after a stream stopped; its monitor has
    // each block when it is mixed. A recorder that asked for 20 ms made 882-frame blocks, and a
    // stop could not be heard more finely than that. Asking for 1 ms keeps the blocks (and so the
    // recording's grain) to about 44 frames.
    const auto launch = [&] {
        recorder_.emplace(std::vector<std::string>{"parec", std::string("--device=") + kSink + ".monitor",
                                                   "--format=float32le", "--rate=" + std::to_string(rate_),
                                                   "--channels=" + std::to_string(kChannels), "--raw", "--latency-msec=1",
                                                   file.string()},
                          clientEnvironment(), folder_, folder_ / "recorder.log");
    };
    launch();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!fs::exists(file, ignored) || fs::file_size(file, ignored) < 8 * 441) {
        if (!recorder_->running() || Clock::now() > deadline) {
            const std::string why = contents(folder_ / "recorder.log");
            // A server just started on a loaded machine may refuse a connection for a moment
            // after its socket first answered: the recorder is started again.
            if (Clock::now() < deadline && why.find("Connection refused") != std::string::npos && running()) {
                pause(0.2);
                launch();
                continue;
            }
            recorder_.reset();
            throw std::runtime_error("the recorder did not start:\n" + why + "\nserver log:\n" + log());
        }
        pause(0.01);
    }
    recording_ = file;
    recordingSince_ = Clock::now();
    recordedAtStart_ = fs::file_size(file, ignored) / (sizeof(float) * kChannels);
}

void PulseServer::stopRecording(double linger) {
    if (!recorder_) return;
    if (recorder_->running() && linger > 0) {
        // The sink's monitor gives frames at the sink's pace: a recorder that has caught up holds
        // as many as have passed since it started, within its blocks; one that takes them at that
        // pace has nothing left to catch up (a sink that skipped a stall). Three seconds at most.
        const auto now = Clock::now();
        const double since = std::chrono::duration<double>(now - recordingSince_).count();
        const auto due = uint64_t(double(recordedAtStart_) + (since - 0.05) * rate_);
        std::error_code ignored;
        const auto recorded = [&] { return fs::file_size(recording_, ignored) / (sizeof(float) * kChannels); };
        uint64_t before = recorded();
        auto lookedAt = now;
        for (int look = 1; recorder_->running() && recorded() < due && Clock::now() - now < std::chrono::seconds(3); ++look) {
            pause(0.1);
            const uint64_t after = recorded();
            const auto at = Clock::now();
            // Taking them at the sink's pace, neither held back nor catching up.
            const double taken = double(after - before) / (std::chrono::duration<double>(at - lookedAt).count() * rate_);
            if (look >= 3 && taken >= 0.8 && taken <= 1.2) break;
            before = after;
            lookedAt = at;
        }
        pause(linger);
    }
    recorder_->signal(SIGINT);  // parec writes what it holds and ends
    recorder_->wait(10);
    recorder_.reset();
}

}  // namespace testsupport
