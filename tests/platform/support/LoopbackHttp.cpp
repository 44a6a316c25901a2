#include "platform/support/LoopbackHttp.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>

namespace testsupport {

namespace {

// A listening socket on 127.0.0.1 at a free port.
int listenOnLoopback(int& port) {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port asks bind for any free port; getsockname then reads back the one chosen.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (descriptor < 0 || ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(descriptor, 64) != 0 || ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    port = ntohs(address.sin_port);
    return descriptor;
}

// Sleeps in short steps; false when the server stops meanwhile.
bool pause(int milliseconds, const std::atomic<bool>& stopping) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // Steps of at most 20 ms let a stop be seen within about 20 ms. A pause of 0 skips the loop
    // and just reports whether the server is stopping.
    while (std::chrono::steady_clock::now() < until) {
        if (stopping) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(milliseconds, 20)));
    }
    return !stopping;
}

// One connection, plain or over TLS.
struct Link {
    int descriptor = -1;
    SSL* tls = nullptr;

    long read(char* buffer, std::size_t size) {
        // SSL_read and recv both return 0 or less on close or error, so callers test `got <= 0`
        // either way.
        if (tls) return SSL_read(tls, buffer, int(size));
        return ::recv(descriptor, buffer, size, 0);
    }
    bool write(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const long wrote = tls ? SSL_write(tls, bytes.data() + done, int(bytes.size() - done))
                                   : ::send(descriptor, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (wrote <= 0) return false;
            done += std::size_t(wrote);
        }
        return true;
    }
};

// Reads up to the end of the head; the rest read so far stays in `rest`. Empty when the peer closed first.
std::string readHead(Link& link, std::string& rest) {
    char buffer[4096];
    // Reads may run past the blank line; the bytes after it, such as the start of a body, stay in
    // `rest` for the caller.
    while (rest.find("\r\n\r\n") == std::string::npos) {
        const long got = link.read(buffer, sizeof buffer);
        if (got <= 0) return {};
        rest.append(buffer, std::size_t(got));
    }
    const std::size_t end = rest.find("\r\n\r\n") + 4;
    std::string head = rest.substr(0, end);
    rest.erase(0, end);
    return head;
}

std::size_t contentLength(const std::string& head) {
    std::string lower = head;
    // Lowercasing makes the header name match regardless of case.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const std::size_t at = lower.find("\r\ncontent-length:");
    // 17 is the length of "\r\ncontent-length:"; strtoull skips the spaces after it. With no such
    // header the length is 0.
    return at == std::string::npos ? 0 : std::size_t(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
}

// Takes connections until the owner stops, each served on a thread of its own that the owner joins.
void acceptUntilStopped(int listener, const std::atomic<bool>& stopping, std::mutex& mutex, std::vector<int>& connections,
                        std::vector<std::thread>& threads, const std::function<void(int)>& serve) {
    while (!stopping) {
        // Fails once stopAccepting shuts the listener down, and the loop then sees `stopping`;
        // other failures are retried.
        const int descriptor = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (descriptor < 0) continue;
        std::lock_guard lock(mutex);
        // A connection accepted after the stop began is closed rather than served.
        if (stopping) {
            ::close(descriptor);
            break;
        }
        connections.push_back(descriptor);
        // Threads are never removed from the list; they pile up until the owner's destructor joins
        // them all.
        threads.emplace_back([serve, descriptor] { serve(descriptor); });
    }
}

// Ends the accept loop and every connection, and waits for their threads.
void stopAccepting(int listener, std::atomic<bool>& stopping, std::thread& acceptor, std::mutex& mutex,
                   const std::vector<int>& connections, std::vector<std::thread>& threads) {
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    acceptor.join();
    {
        std::lock_guard lock(mutex);
        // Shutdown, not close, makes each blocked read return 0 so its thread finishes. The
        // descriptor is still closed by that thread.
        for (const int descriptor : connections) ::shutdown(descriptor, SHUT_RDWR);
    }
    for (auto& thread : threads) thread.join();
    ::close(listener);
}

}  // namespace

platform::HttpSession::Completion recordInto(HttpOutcome& outcome) {
    // The completion keeps a reference, so `outcome` must outlive the request.
    return [&outcome](const platform::HttpResponse& response) {
        outcome.response = response;
        ++outcome.calls;
    };
}

RawHttpServer::Script RawHttpServer::trickle(const std::string& bytes, int milliseconds, End end) {
    Script script;
    script.end = end;
    // Each byte is its own step, and the pause follows every byte, the last one included.
    for (const char byte : bytes) script.steps.push_back({std::string(1, byte), milliseconds});
    return script;
}

RawHttpServer::RawHttpServer() {
    listener_ = listenOnLoopback(port_);
    acceptor_ = std::thread([this] { accept(); });
}

RawHttpServer::RawHttpServer(const std::string& certificateFile, const std::string& keyFile) {
    // The certificate and key load before the socket opens, so a load failure throws before any
    // thread starts.
    tls_ = SSL_CTX_new(TLS_server_method());
    if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_, certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("cannot load the test certificate");
    listener_ = listenOnLoopback(port_);
    acceptor_ = std::thread([this] { accept(); });
}

RawHttpServer::~RawHttpServer() {
    // Every connection thread is joined before the context that their SSL objects came from is
    // freed.
    stopAccepting(listener_, stopping_, acceptor_, mutex_, connections_, threads_);
    if (tls_) SSL_CTX_free(tls_);
}

std::string RawHttpServer::origin() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void RawHttpServer::script(const std::string& path, Script script) {
    std::lock_guard lock(mutex_);
    scripts_[path] = std::move(script);
}

std::vector<RawHttpServer::Request> RawHttpServer::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<Request> found;
    for (const auto& request : requests_)
        if (path.empty() || request.target.substr(0, request.target.find('?')) == path) found.push_back(request);
    return found;
}

void RawHttpServer::accept() {
    acceptUntilStopped(listener_, stopping_, mutex_, connections_, threads_, [this](int descriptor) { serve(descriptor); });
}

void RawHttpServer::serve(int descriptor) {
    Link link{descriptor, nullptr};
    // A failed handshake or a peer that closes early is ended with a plain close.
    End end = End::close;
    if (tls_) {
        link.tls = SSL_new(tls_);
        SSL_set_fd(link.tls, descriptor);
    }
    if (!link.tls || SSL_accept(link.tls) == 1) {
        std::string rest;
        const std::string head = readHead(link, rest);
        if (!head.empty()) {
            char buffer[4096];
            const std::size_t length = contentLength(head);
            // Reads until the body holds Content-Length bytes, or the peer closes. Bytes beyond
            // that length that arrived with the head are kept too.
            while (rest.size() < length) {
                const long got = link.read(buffer, sizeof buffer);
                if (got <= 0) break;
                rest.append(buffer, std::size_t(got));
            }
            Request request;
            request.head = head.substr(0, head.size() - 4);
            const std::size_t space = head.find(' ');
            // The target lies between the first two spaces: "POST /cut?x=1 HTTP/1.1" gives
            // "/cut?x=1".
            request.target = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
            request.body = rest;
            Script script;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
                std::string path = request.target.substr(0, request.target.find('?'));
                const auto it = scripts_.find(path);
                // The script is copied under the lock, so writing and pausing run without holding
                // the mutex.
                if (it != scripts_.end()) script = it->second;
                else script.steps = {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}};
            }
            end = script.end;
            for (const auto& step : script.steps)
                if (!link.write(step.bytes) || !pause(step.pauseMilliseconds, stopping_)) break;
            // A held connection stays open until the destructor sets `stopping_`.
            if (end == End::hold)
                while (pause(20, stopping_)) {
                }
        }
    }
    {
        std::lock_guard lock(mutex_);
        // The descriptor leaves the list before it is closed, so the destructor's shutdown never
        // reaches a number the system has since reused.
        connections_.erase(std::find(connections_.begin(), connections_.end(), descriptor));
    }
    if (end == End::reset) {
        // Linger on with a zero timeout makes the close send a reset instead of an orderly end.
        const linger now{1, 0};
        ::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    } else if (link.tls) {
        // Closed and held connections end TLS with a shutdown alert.
        SSL_shutdown(link.tls);
    }
    if (link.tls) SSL_free(link.tls);
    ::close(descriptor);
}

ConnectProxy::ConnectProxy() {
    listener_ = listenOnLoopback(port_);
    acceptor_ = std::thread([this] { accept(); });
}

ConnectProxy::~ConnectProxy() {
    stopAccepting(listener_, stopping_, acceptor_, mutex_, connections_, threads_);
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

void ConnectProxy::accept() {
    acceptUntilStopped(listener_, stopping_, mutex_, connections_, threads_, [this](int descriptor) { tunnel(descriptor); });
}

void ConnectProxy::tunnel(int descriptor) {
    Link client{descriptor, nullptr};
    std::string rest;
    const std::string head = readHead(client, rest);
    int upstream = -1;
    // rfind from position 0 tests for the "CONNECT " prefix.
    if (head.rfind("CONNECT ", 0) == 0) {
        const std::string target = head.substr(8, head.find(' ', 8) - 8);
        {
            std::lock_guard lock(mutex_);
            targets_.push_back(target);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(std::atoi(target.substr(target.rfind(':') + 1).c_str())));
        upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            client.write("HTTP/1.1 200 Connection established\r\n\r\n") &&
            (rest.empty() || Link{upstream, nullptr}.write(rest))) {
            pollfd ends[2] = {{descriptor, POLLIN, 0}, {upstream, POLLIN, 0}};
            char buffer[16384];
            bool open = true;
            while (open && !stopping_) {
                // The 50 ms timeout lets the loop check `stopping_` while both sides are idle.
                if (::poll(ends, 2, 50) <= 0) continue;
                for (int side = 0; side < 2 && open; ++side) {
                    if (!ends[side].revents) continue;
                    const long got = ::recv(ends[side].fd, buffer, sizeof buffer, 0);
                    // End of stream or an error on either side, or a failed write, closes the
                    // whole tunnel.
                    open = got > 0 && Link{ends[1 - side].fd, nullptr}.write(std::string(buffer, std::size_t(got)));
                }
            }
        }
    } else if (!head.empty()) {
        // Any method other than CONNECT gets 405; a peer that sent no head gets nothing.
        client.write("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
    }
    {
        std::lock_guard lock(mutex_);
        connections_.erase(std::find(connections_.begin(), connections_.end(), descriptor));
    }
    // `upstream` is closed even when its connect failed.
    if (upstream >= 0) ::close(upstream);
    ::close(descriptor);
}

}  // namespace testsupport
