// Servers on 127.0.0.1 for the tests of the HTTP session, each on threads of its own (so that they
// answer whatever the main loop does):
// - RawHttpServer answers each request with the bytes scripted for its path, written in steps with
//   pauses between, then closes, resets or holds the connection; over TLS when given a certificate.
// - ConnectProxy tunnels each CONNECT to 127.0.0.1 at the port asked, whatever the host named, and
//   records the targets.
//
//   RawHttpServer server;
//   server.script("/cut", {{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"}}});
//   session.post(server.origin() + "/cut", ...);
#pragma once

#include "platform/network/HttpSession.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace testsupport {

// What a request's completion was given, and how many times it ran.
struct HttpOutcome {
    std::atomic<int> calls{0};
    platform::HttpResponse response;
};
platform::HttpSession::Completion recordInto(HttpOutcome& outcome);

class RawHttpServer {
public:
    struct Step {
        std::string bytes;
        int pauseMilliseconds = 0;  // after the bytes
    };
    enum class End { close, reset, hold };
    struct Script {
        std::vector<Step> steps;
        End end = End::close;
    };
    // The bytes one at a time, `milliseconds` apart.
    static Script trickle(const std::string& bytes, int milliseconds, End end = End::close);

    struct Request {
        std::string head;  // the request line and headers as received, up to the empty line
        std::string target;
        std::string body;
    };

    RawHttpServer();
    // Over TLS with this certificate chain and key (PEM files).
    RawHttpServer(const std::string& certificateFile, const std::string& keyFile);
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" (https with TLS).
    std::string origin() const;
    // A path without a script is answered "200 OK" with an empty body.
    void script(const std::string& path, Script script);
    // Every request so far, or those for one path (the target without its query).
    std::vector<Request> requests(const std::string& path = "") const;

private:
    void accept();
    void serve(int descriptor);

    SSL_CTX* tls_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Script> scripts_;
    std::vector<Request> requests_;
    std::vector<int> connections_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

class ConnectProxy {
public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    // "http://127.0.0.1:<port>".
    std::string url() const;
    // The "host:port" of every CONNECT so far.
    std::vector<std::string> targets() const;

private:
    void accept();
    void tunnel(int descriptor);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
    std::vector<int> connections_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace testsupport
