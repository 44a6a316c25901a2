#include "platform/network/HttpSession.h"

#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/OSLog.h"
#include "platform/network/Endpoints.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <limits>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

namespace platform {

std::string HttpResponse::mediaType() const {
    std::string type = contentType.substr(0, contentType.find(';'));
    type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }), type.end());
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return type;
}

std::optional<std::string> HttpResponse::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](unsigned char a, unsigned char b) {
                return std::tolower(a) == std::tolower(b);
            }))
            return value;
    return std::nullopt;
}

std::optional<double> HttpResponse::retryAfter() const {
    const auto value = header("Retry-After");
    if (!value || value->empty()) return std::nullopt;
    double seconds = 0;
    if (std::all_of(value->begin(), value->end(), [](unsigned char c) { return std::isdigit(c); })) {
        seconds = value->size() > 9 ? 1e9 : std::stod(*value);
    } else {
        // An HTTP date ("Wed, 21 Oct 2015 07:28:00 GMT") is RFC 2822 with the zone as a name.
        QString text = QString::fromStdString(*value).trimmed();
        if (text.endsWith(" GMT") || text.endsWith(" UTC")) text = text.chopped(4) + " +0000";
        const QDateTime date = QDateTime::fromString(text, Qt::RFC2822Date);
        if (!date.isValid()) return std::nullopt;
        seconds = double(QDateTime::currentDateTimeUtc().msecsTo(date)) / 1000.0;
    }
    return std::clamp(seconds, 0.0, 86400.0);
}

namespace {

const OSLog networkLog{"io.tamberlo.Tamberlo", "network"};
constexpr std::size_t kReadBufferSize = 64 << 10;

// Reads one HTTP/1.1 reply as its bytes arrive: the status line and headers (bounded), then a body
// framed by Content-Length, by chunks, or by the end of the connection (bounded by the body cap).
class ReplyParser {
public:
    enum class State { headers, body, done, failed };

    ReplyParser(std::size_t maximumHeaderSize, std::size_t maximumBodySize)
        : maximumHeaderSize_(maximumHeaderSize), maximumBodySize_(maximumBodySize) {}

    State state() const { return state_; }
    const HttpResponse& response() const { return response_; }
    HttpResponse takeResponse() { return std::move(response_); }

    // Takes what arrived; the state says whether the reply is complete or has failed.
    void feed(const char* data, std::size_t size) {
        pending_.append(data, size);
        while (state_ == State::headers || state_ == State::body) {
            const std::size_t before = pending_.size();
            const State stateBefore = state_;
            if (state_ == State::headers)
                readHeaders();
            else
                readBody();
            if (state_ == stateBefore && pending_.size() == before) break;  // waits for more bytes
        }
    }

    // The connection ended: complete when the body runs to the end of the connection.
    void end() {
        if (state_ == State::body && framing_ == Framing::untilClose) {
            finishBody();
            return;
        }
        if (state_ == State::headers || state_ == State::body)
            fail(HttpError::Code::connectionLost, headerBytes_ == 0 && response_.statusCode == 0
                                                     ? "the connection closed before a reply"
                                                     : "the connection closed before the reply was complete");
    }

private:
    enum class Framing { length, chunked, untilClose };
    enum class ChunkState { size, data, dataEnd, trailer };

    void fail(HttpError::Code code, std::string message) {
        response_.error = HttpError{code, std::move(message)};
        response_.body.clear();
        state_ = State::failed;
    }

    // One line of the head or of the chunk framing, without its line end; none while incomplete.
    std::optional<std::string> takeLine(std::size_t limit) {
        const std::size_t lf = pending_.find('\n');
        if (lf == std::string::npos) {
            if (pending_.size() > limit) tooLong_ = true;
            return std::nullopt;
        }
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }

    void headersTooLarge() {
        fail(HttpError::Code::replyTooLarge,
             "the reply's headers are longer than " + std::to_string(maximumHeaderSize_) + " bytes");
        response_.bodyDiscarded = true;
    }

    // One line of the head or of the trailer, counted against the bound on headers; none while
    // incomplete or (the request failed) past the bound.
    std::optional<std::string> takeHeaderLine() {
        const std::size_t room = maximumHeaderSize_ > headerBytes_ ? maximumHeaderSize_ - headerBytes_ : 0;
        const std::size_t before = pending_.size();
        auto line = takeLine(room);
        if (!line) {
            if (tooLong_) headersTooLarge();
            return std::nullopt;
        }
        headerBytes_ += before - pending_.size();
        if (headerBytes_ > maximumHeaderSize_) {
            headersTooLarge();
            return std::nullopt;
        }
        return line;
    }

    void readHeaders() {
        auto line = takeHeaderLine();
        if (!line) return;
        if (!statusRead_) {
            // "HTTP/1.1 200 OK"
            if (line->rfind("HTTP/", 0) != 0 || line->size() < 12 || (*line)[8] != ' ')
                return fail(HttpError::Code::other, "the reply is not HTTP");
            int status = 0;
            for (std::size_t i = 9; i < 12; ++i) {
                if (!std::isdigit((unsigned char)(*line)[i])) return fail(HttpError::Code::other, "the reply is not HTTP");
                status = status * 10 + ((*line)[i] - '0');
            }
            response_.statusCode = status;
            statusRead_ = true;
            return;
        }
        if (!line->empty()) {
            const std::size_t colon = line->find(':');
            if (colon == std::string::npos || colon == 0) return fail(HttpError::Code::other, "a reply header is malformed");
            std::string name = line->substr(0, colon);
            std::string value = line->substr(colon + 1);
            const auto notSpace = [](unsigned char c) { return c != ' ' && c != '\t'; };
            value.erase(value.begin(), std::find_if(value.begin(), value.end(), notSpace));
            value.erase(std::find_if(value.rbegin(), value.rend(), notSpace).base(), value.end());
            response_.headers.emplace_back(std::move(name), std::move(value));
            return;
        }
        // The end of the head. An interim reply (100 Continue) is followed by the real one.
        if (response_.statusCode >= 100 && response_.statusCode < 200) {
            response_.statusCode = 0;
            response_.headers.clear();
            statusRead_ = false;
            return;
        }
        response_.contentType = response_.header("Content-Type").value_or("");
        const std::string encoding = lowered(response_.header("Transfer-Encoding").value_or(""));
        const auto length = response_.header("Content-Length");
        if (response_.statusCode == 204 || response_.statusCode == 304) {
            remaining_ = 0;
            framing_ = Framing::length;
        } else if (encoding.find("chunked") != std::string::npos) {
            framing_ = Framing::chunked;
        } else if (length) {
            char* end = nullptr;
            const unsigned long long value = std::strtoull(length->c_str(), &end, 10);
            if (length->empty() || *end != '\0' || !std::isdigit((unsigned char)length->front()))
                return fail(HttpError::Code::other, "the reply's Content-Length is malformed");
            framing_ = Framing::length;
            remaining_ = std::size_t(std::min<unsigned long long>(value, std::numeric_limits<std::size_t>::max()));
        } else {
            framing_ = Framing::untilClose;
        }
        state_ = State::body;
        if (framing_ == Framing::length && remaining_ == 0) finishBody();
    }

    void bodyTooLarge() {
        fail(HttpError::Code::replyTooLarge, "the reply is longer than " + std::to_string(maximumBodySize_) + " bytes");
        response_.bodyDiscarded = true;
    }

    bool append(const char* data, std::size_t size) {
        if (response_.body.size() + size > maximumBodySize_) {
            bodyTooLarge();
            return false;
        }
        response_.body.append(data, size);
        return true;
    }

    void finishBody() {
        pending_.clear();
        state_ = State::done;
    }

    void readBody() {
        if (framing_ == Framing::untilClose) {
            if (append(pending_.data(), pending_.size())) pending_.clear();
            return;
        }
        if (framing_ == Framing::length) {
            const std::size_t take = std::min(remaining_, pending_.size());
            if (!append(pending_.data(), take)) return;
            pending_.erase(0, take);
            remaining_ -= take;
            if (remaining_ == 0) finishBody();
            return;
        }
        constexpr std::size_t framingLineLimit = 4096;
        switch (chunkState_) {
        case ChunkState::size: {
            auto line = takeLine(framingLineLimit);
            if (!line) {
                if (tooLong_) fail(HttpError::Code::other, "a chunk header of the reply is malformed");
                return;
            }
            const std::string digits = line->substr(0, line->find(';'));
            char* end = nullptr;
            const unsigned long long size = std::strtoull(digits.c_str(), &end, 16);
            if (digits.empty() || !std::isxdigit((unsigned char)digits.front()) ||
                (*end != '\0' && *end != ' ' && *end != '\t'))
                return fail(HttpError::Code::other, "a chunk header of the reply is malformed");
            remaining_ = std::size_t(std::min<unsigned long long>(size, std::numeric_limits<std::size_t>::max()));
            chunkState_ = size == 0 ? ChunkState::trailer : ChunkState::data;
            return;
        }
        case ChunkState::data: {
            const std::size_t take = std::min(remaining_, pending_.size());
            if (!append(pending_.data(), take)) return;
            pending_.erase(0, take);
            remaining_ -= take;
            if (remaining_ == 0) chunkState_ = ChunkState::dataEnd;
            return;
        }
        case ChunkState::dataEnd: {
            auto line = takeLine(framingLineLimit);
            if (!line) {
                if (tooLong_) fail(HttpError::Code::other, "a chunk of the reply is malformed");
                return;
            }
            if (!line->empty()) return fail(HttpError::Code::other, "a chunk of the reply is malformed");
            chunkState_ = ChunkState::size;
            return;
        }
        case ChunkState::trailer: {
            const auto line = takeHeaderLine();
            if (line && line->empty()) finishBody();
            return;
        }
        }
    }

    static std::string lowered(std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        return text;
    }

    std::size_t maximumHeaderSize_;
    std::size_t maximumBodySize_;
    State state_ = State::headers;
    HttpResponse response_;
    std::string pending_;
    std::size_t headerBytes_ = 0;
    bool statusRead_ = false;
    bool tooLong_ = false;
    Framing framing_ = Framing::untilClose;
    ChunkState chunkState_ = ChunkState::size;
    std::size_t remaining_ = 0;
};

struct Request {
    std::string url;
    QByteArray body;
    HttpHeaders headers;
    HttpSession::Configuration configuration;
    HttpSession::Completion completion;
    DispatchQueue* queue = nullptr;
    // Network-thread state.
    QTcpSocket* socket = nullptr;
    std::unique_ptr<ReplyParser> parser;
};

void deliver(const HttpSession::Completion& completion, DispatchQueue* queue, HttpResponse response) {
    if (!completion) return;
    if (!queue) {
        completion(response);
        return;
    }
    queue->async([completion, response = std::move(response)] { completion(response); });
}

HttpResponse transportError(HttpError::Code code, std::string message) {
    HttpResponse response;
    response.error = HttpError{code, std::move(message)};
    return response;
}

HttpError::Code codeFor(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::NetworkError: return HttpError::Code::cannotConnect;
    case QAbstractSocket::RemoteHostClosedError: return HttpError::Code::connectionLost;
    case QAbstractSocket::SocketTimeoutError: return HttpError::Code::timedOut;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError: return HttpError::Code::secureConnectionFailed;
    default: return HttpError::Code::other;
    }
}

// The request's head and body as they go on the wire. The session's headers come first; a header
// of the request replaces one of the same name.
QByteArray requestBytes(const QUrl& url, const Request& request) {
    HttpHeaders headers;
    const auto put = [&headers](const std::string& name, const std::string& value) {
        const auto same = [&name](const auto& header) {
            return QByteArray::fromStdString(header.first).compare(QByteArray::fromStdString(name), Qt::CaseInsensitive) == 0;
        };
        headers.erase(std::remove_if(headers.begin(), headers.end(), same), headers.end());
        headers.emplace_back(name, value);
    };
    for (const auto* list : {&request.configuration.headers, &request.headers})
        for (const auto& [name, value] : *list) put(name, value);
    const bool typed = std::any_of(headers.begin(), headers.end(), [](const auto& header) {
        return QByteArray::fromStdString(header.first).compare("Content-Type", Qt::CaseInsensitive) == 0;
    });
    if (!typed) put("Content-Type", "application/octet-stream");
    // The framing is the session's own, whatever the caller's headers say.
    for (const char* name : {"Host", "Content-Length", "Connection", "Transfer-Encoding", "Accept-Encoding"})
        headers.erase(std::remove_if(headers.begin(), headers.end(), [name](const auto& header) {
                          return QByteArray::fromStdString(header.first).compare(name, Qt::CaseInsensitive) == 0;
                      }), headers.end());

    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty()) target = "/";
    if (url.hasQuery()) target += "?" + url.query(QUrl::FullyEncoded).toUtf8();
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    if (host.contains(':')) host = "[" + host + "]";
    const int defaultPort = url.scheme() == "https" ? 443 : 80;
    if (url.port(defaultPort) != defaultPort) host += ":" + QByteArray::number(url.port());

    QByteArray bytes = "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& [name, value] : headers) {
        // A line break inside a header would start a header of its own.
        const auto clean = [](const std::string& text) {
            QByteArray out = QByteArray::fromStdString(text);
            out.replace('\r', ' ').replace('\n', ' ');
            return out;
        };
        bytes += clean(name) + ": " + clean(value) + "\r\n";
    }
    bytes += "Content-Length: " + QByteArray::number(request.body.size()) + "\r\n";
    // One request per connection, and no compressed replies (whose size would escape the cap).
    bytes += "Accept-Encoding: identity\r\nConnection: close\r\n\r\n";
    bytes += request.body;
    return bytes;
}

// One thread for every request of the process, with its own event loop. Each request has a
// connection of its own and is written to it exactly once: a connection that breaks ends the
// request with an error, never with a silent second post (the services decide about retries).
class NetworkThread {
public:
    static NetworkThread& shared() {
        static NetworkThread* thread = new NetworkThread;  // lives until the process ends
        return *thread;
    }

    void send(std::shared_ptr<Request> request) {
        std::unique_lock lock(mutex_);
        if (stopped_) {
            lock.unlock();
            deliver(request->completion, request->queue,
                    transportError(HttpError::Code::cancelled, "the application is quitting"));
            return;
        }
        startLocked();
        const uint64_t id = nextId_++;
        inFlight_[id] = request;
        lock.unlock();
        QMetaObject::invokeMethod(context_, [this, id] { start(id); }, Qt::QueuedConnection);
    }

    std::size_t inFlight() {
        std::lock_guard lock(mutex_);
        return inFlight_.size();
    }

    void shutdown() {
        std::map<uint64_t, std::shared_ptr<Request>> pending;
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            stopped_ = true;
            pending.swap(inFlight_);
        }
        const bool onMain = DispatchQueue::main().isCurrent();
        for (auto& [id, request] : pending) {
            HttpResponse cancelled = transportError(HttpError::Code::cancelled, "the application is quitting");
            // The main loop may not turn again: the main thread answers its own completions now.
            if (request->queue == &DispatchQueue::main() && onMain)
                deliver(request->completion, nullptr, cancelled);
            else
                deliver(request->completion, request->queue, cancelled);
        }
        if (!started_) return;
        if (QThread::currentThread() == &thread_) {
            teardown();
            thread_.quit();
            return;
        }
        // The sockets close at once (nothing waits on a peer), so the thread ends well within 2 s.
        QMetaObject::invokeMethod(context_, [this] { teardown(); }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait(2000);
    }

private:
    NetworkThread() { thread_.setObjectName("io.tamberlo.network"); }

    void startLocked() {
        if (started_) return;
        started_ = true;
        context_ = new QObject;
        context_->moveToThread(&thread_);
        thread_.start();
        if (auto* app = QCoreApplication::instance()) {
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { HttpSession::shutdown(); },
                             Qt::DirectConnection);
            qAddPostRoutine([] { HttpSession::shutdown(); });
        }
    }

    std::shared_ptr<Request> find(uint64_t id) {
        std::lock_guard lock(mutex_);
        const auto it = inFlight_.find(id);
        return it == inFlight_.end() ? nullptr : it->second;
    }

    // Network thread. Ends a request once: later calls for the same request find nothing.
    void finish(uint64_t id, HttpResponse response) {
        std::shared_ptr<Request> request;
        {
            std::lock_guard lock(mutex_);
            const auto it = inFlight_.find(id);
            if (it == inFlight_.end()) return;
            request = it->second;
            inFlight_.erase(it);
        }
        // Its connection goes with it, whatever the reply still had to send.
        if (QTcpSocket* socket = request->socket) {
            request->socket = nullptr;
            socket->disconnect();
            socket->abort();
            socket->deleteLater();
        }
        if (response.error && response.error->code == HttpError::Code::replyTooLarge)
            os_log(networkLog, OSLogType::info, "reply of " + request->url + ": " + response.error->message + ": request aborted");
        deliver(request->completion, request->queue, std::move(response));
    }

    // Network thread: what arrived goes through the parser; a complete or failed reply ends the request.
    void read(uint64_t id, Request& request) {
        QTcpSocket* socket = request.socket;
        if (!socket) return;
        char buffer[kReadBufferSize];
        while (request.socket && socket->bytesAvailable() > 0) {
            const qint64 got = socket->read(buffer, sizeof buffer);
            if (got <= 0) break;
            request.parser->feed(buffer, std::size_t(got));
            if (settle(id, request)) return;
        }
    }

    // True when the request ended here.
    bool settle(uint64_t id, Request& request) {
        switch (request.parser->state()) {
        case ReplyParser::State::done:
        case ReplyParser::State::failed: finish(id, request.parser->takeResponse()); return true;
        default: return false;
        }
    }

    void start(uint64_t id) {
        const auto request = find(id);
        if (!request) return;
        const QUrl url(QString::fromStdString(request->url));
        const auto& configuration = request->configuration;
        request->parser = std::make_unique<ReplyParser>(configuration.maximumHeaderSize, configuration.maximumBodySize);
        const bool secure = url.scheme() == "https";
        QTcpSocket* socket = nullptr;
        if (secure) {
            if (!QSslSocket::supportsSsl()) {
                finish(id, transportError(HttpError::Code::secureConnectionFailed, "no TLS support on this system"));
                return;
            }
            socket = new QSslSocket(context_);
        } else {
            socket = new QTcpSocket(context_);
        }
        request->socket = socket;
        // Never more than this waits in the socket unread, so a reply past the cap stops there.
        socket->setReadBufferSize(qint64(kReadBufferSize));

        auto* idle = new QTimer(socket);
        idle->setSingleShot(true);
        idle->setInterval(int(std::max(1.0, configuration.idleTimeout * 1000.0)));
        auto* ceiling = new QTimer(socket);
        ceiling->setSingleShot(true);
        ceiling->setInterval(int(std::max(1.0, configuration.requestCeiling * 1000.0)));
        QObject::connect(idle, &QTimer::timeout, socket, [this, id, seconds = configuration.idleTimeout] {
            finish(id, transportError(HttpError::Code::timedOut, "no data for " + std::to_string(int(seconds)) + " s"));
        });
        QObject::connect(ceiling, &QTimer::timeout, socket, [this, id, seconds = configuration.requestCeiling] {
            finish(id, transportError(HttpError::Code::timedOut,
                                      "request still running after " + std::to_string(int(seconds)) + " s"));
        });

        // The request is written once, when the connection is ready.
        const auto write = [socket, idle, bytes = requestBytes(url, *request)] {
            idle->start();
            socket->write(bytes);
        };
        if (secure)
            QObject::connect(static_cast<QSslSocket*>(socket), &QSslSocket::encrypted, socket, write);
        else
            QObject::connect(socket, &QTcpSocket::connected, socket, write);
        // Every byte that moves, of the head as of the body, shows the peer is alive.
        QObject::connect(socket, &QTcpSocket::bytesWritten, idle, [idle] { idle->start(); });
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, id, request, idle] {
            idle->start();
            read(id, *request);
        });
        QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [this, id, request](QAbstractSocket::SocketError error) {
            QTcpSocket* s = request->socket;
            if (!s) return;
            read(id, *request);
            if (!request->socket) return;
            if (error == QAbstractSocket::RemoteHostClosedError) {
                request->parser->end();
                if (settle(id, *request)) return;
            }
            finish(id, transportError(codeFor(error), s->errorString().toStdString()));
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, id, request] {
            if (!request->socket) return;
            read(id, *request);
            if (!request->socket) return;
            request->parser->end();
            settle(id, *request);
        });
        idle->start();
        ceiling->start();
        const quint16 port = quint16(url.port(secure ? 443 : 80));
        if (secure)
            static_cast<QSslSocket*>(socket)->connectToHostEncrypted(url.host(), port);
        else
            socket->connectToHost(url.host(), port);
    }

    // Network thread: drops every connection.
    void teardown() {
        for (auto* socket : context_->findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly)) {
            socket->disconnect();
            socket->abort();
            delete socket;
        }
    }

    std::mutex mutex_;
    std::map<uint64_t, std::shared_ptr<Request>> inFlight_;
    uint64_t nextId_ = 1;
    bool started_ = false;
    bool stopped_ = false;
    QThread thread_;
    QObject* context_ = nullptr;
};

std::atomic<bool> notConfiguredLogged{false};

}  // namespace

HttpSession::HttpSession() : HttpSession(Configuration()) {}

HttpSession::HttpSession(Configuration configuration) : HttpSession(std::move(configuration), &DispatchQueue::main()) {}

HttpSession::HttpSession(Configuration configuration, DispatchQueue* completionQueue)
    : configuration_(std::move(configuration)), queue_(completionQueue) {}

HttpSession::~HttpSession() = default;

void HttpSession::post(const std::string& url, std::string body, const HttpHeaders& headers, Completion completion) {
    if (const auto refusal = Endpoints::refusal(url)) {
        const bool notConfigured = url.empty();
        // An unconfigured endpoint is the normal state of a development build: say so once.
        if (!notConfigured || !notConfiguredLogged.exchange(true))
            os_log(networkLog, OSLogType::info, *refusal);
        HttpResponse response = transportError(
            notConfigured ? HttpError::Code::notConfigured : HttpError::Code::refusedByPolicy, *refusal);
        // Never inside the caller's own call: the completion comes in a later turn.
        if (queue_)
            deliver(std::move(completion), queue_, std::move(response));
        else
            DispatchQueue::global().async([completion, response] { completion(response); });
        return;
    }
    auto request = std::make_shared<Request>();
    request->url = url;
    request->body = QByteArray::fromStdString(body);
    request->headers = headers;
    request->configuration = configuration_;
    request->completion = std::move(completion);
    request->queue = queue_;
    NetworkThread::shared().send(std::move(request));
}

void HttpSession::shutdown() { NetworkThread::shared().shutdown(); }

std::size_t HttpSession::requestsInFlight() { return NetworkThread::shared().inFlight(); }

}  // namespace platform
