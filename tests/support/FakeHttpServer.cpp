/*
 * Serves scripted HTTP replies from a loopback port in the Qt event loop. accept takes each
 * pending socket into an owned Connection. readFrom buffers its bytes and parses every complete
 * request, logs it, and picks a reply from the gate or the path's script. answer then writes that
 * reply, or sets up a timer or bytesWritten handler for the misbehaving kinds. The destructor
 * aborts and deletes every socket, since accept unparents them.
 */
#include "support/FakeHttpServer.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>

namespace testsupport {

namespace {
// The clock starts on the first call, so receivedAt values are seconds since the first request was
// timed.
double monotonicSeconds() {
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return double(clock.nsecsElapsed()) / 1e9;
}

// Codes without a phrase here still go out, e.g. 429 gives "HTTP/1.1 429 Status".
const char* reasonOf(int status) {
    switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}
}  // namespace

// buffer keeps bytes not yet parsed into a whole request. trickle is parented to the socket, so it
// is deleted with it.
struct FakeHttpServer::Connection {
    QTcpSocket* socket = nullptr;
    QByteArray buffer;
    QTimer* trickle = nullptr;
};

FakeHttpServer::FakeHttpServer() : server_(std::make_unique<QTcpServer>()) {
    // Port 0 lets the system choose a free port; origin reads it back with serverPort.
    server_->listen(QHostAddress::LocalHost, 0);
    QObject::connect(server_.get(), &QTcpServer::newConnection, server_.get(), [this] { accept(); });
}

FakeHttpServer::~FakeHttpServer() {
    for (auto& connection : connections_) {
        if (connection->trickle) connection->trickle->stop();
        // Dropping the signal connections first keeps the lambdas that capture this from running
        // during abort.
        connection->socket->disconnect();
        connection->socket->abort();
        delete connection->socket;
    }
}

std::string FakeHttpServer::origin() const { return "http://127.0.0.1:" + std::to_string(server_->serverPort()); }

// The probe's port is free once closed, so connections to it are refused until something else
// binds it.
std::string FakeHttpServer::refusingOrigin() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const auto port = probe.serverPort();
    probe.close();
    return "http://127.0.0.1:" + std::to_string(port);
}

void FakeHttpServer::script(const std::string& path, std::vector<Reply> replies, Reply otherwise) {
    // Replaces any earlier script for the path and restarts its index at 0.
    scripts_[path] = Script{std::move(replies), 0, std::move(otherwise)};
}

void FakeHttpServer::setGate(Gate gate) { gate_ = std::move(gate); }

void FakeHttpServer::script(const std::string& path, std::vector<Reply> replies) {
    // The default Reply is a 200 with "{}" as application/json.
    script(path, std::move(replies), Reply());
}

std::vector<FakeHttpServer::Request> FakeHttpServer::requests(const std::string& path) const {
    std::vector<Request> found;
    for (const auto& request : requests_)
        if (path.empty() || request.path == path) found.push_back(request);
    return found;
}

bool FakeHttpServer::waitForRequests(const std::string& path, std::size_t count, double seconds) const {
    return runLoopUntil([&] { return requests(path).size() >= count; }, seconds);
}

void FakeHttpServer::accept() {
    // Draining in a loop takes every socket queued since the last signal. Unparenting keeps the
    // server from deleting sockets the destructor deletes.
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        auto connection = std::make_unique<Connection>();
        connection->socket = socket;
        socket->setParent(nullptr);
        // The Connection sits behind a unique_ptr, so raw stays valid when connections_
        // reallocates.
        Connection* raw = connection.get();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, raw] { readFrom(*raw); });
        connections_.push_back(std::move(connection));
    }
}

void FakeHttpServer::readFrom(Connection& connection) {
    connection.buffer += connection.socket->readAll();
    // Loops so several requests arriving in one read are all answered. An incomplete header or
    // body returns and waits for the next readyRead, with the buffer kept.
    for (;;) {
        const int headerEnd = connection.buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0) return;
        const QList<QByteArray> lines = connection.buffer.left(headerEnd).split('\n');
        Request request;
        // Lines keep their '\r' after splitting on '\n'; trimmed drops it. "POST /batch HTTP/1.1"
        // gives method POST and path /batch.
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0).toStdString();
        request.path = first.value(1).toStdString();
        std::size_t length = 0;
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            if (colon < 0) continue;
            std::string name = lines[i].left(colon).trimmed().toStdString();
            // Names are lower-cased, so a repeated header keeps only its last value.
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
            request.headers[name] = lines[i].mid(colon + 1).trimmed().toStdString();
            if (name == "content-length") length = std::stoul(request.headers[name]);
        }
        // With headerEnd 100 and a Content-Length of 20, 124 bytes must be buffered.
        if (std::size_t(connection.buffer.size()) < std::size_t(headerEnd) + 4 + length) return;
        request.body = connection.buffer.mid(headerEnd + 4, qsizetype(length)).toStdString();
        connection.buffer.remove(0, headerEnd + 4 + qsizetype(length));
        request.receivedAt = monotonicSeconds();
        requests_.push_back(request);

        Reply reply;
        // A gate reply skips the script, whose next index is then unchanged.
        if (std::optional<Reply> refused = gate_ ? gate_(request) : std::nullopt) {
            reply = *refused;
        } else if (auto it = scripts_.find(request.path); it != scripts_.end()) {
            Script& script = it->second;
            // Past the last scripted reply, otherwise answers. A path with no script gets the
            // default 200 reply.
            reply = script.next < script.replies.size() ? script.replies[script.next++] : script.otherwise;
        }
        answer(connection, reply);
    }
}

void FakeHttpServer::answer(Connection& connection, const Reply& reply) {
    QTcpSocket* socket = connection.socket;
    switch (reply.kind) {
    // Nothing is written, and the socket stays open until the client closes it or the server is
    // destroyed.
    case Reply::Kind::hang: return;
    case Reply::Kind::reset: {
        // A reset, not an orderly close.
        const linger option{1, 0};
        ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &option, sizeof option);
        socket->abort();
        return;
    }
    case Reply::Kind::huge: {
        QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: " + QByteArray::fromStdString(reply.contentType) +
                          "\r\nContent-Length: " + QByteArray::number(qsizetype(reply.hugeBytes)) +
                          "\r\nConnection: close\r\n\r\n";
        socket->write(head);
        socket->write(QByteArray(qsizetype(reply.hugeBytes), 'x'));
        return;
    }
    case Reply::Kind::trickle: {
        const bool headers = reply.trickleInHeaders;
        // With body trickling, complete headers announce 1,000,000 bytes and then a space follows
        // each tick. With header trickling, only the status line is sent, then one header line per
        // tick, so the headers never end.
        socket->write(headers ? "HTTP/1.1 200 OK\r\n"
                              : "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n"
                                "Connection: close\r\n\r\n");
        connection.trickle = new QTimer(socket);
        QObject::connect(connection.trickle, &QTimer::timeout, socket, [socket, headers] { socket->write(headers ? "X: y\r\n" : " "); });
        connection.trickle->start(reply.trickleMilliseconds);
        return;
    }
    case Reply::Kind::endless:
    case Reply::Kind::endlessHeaders: {
        const bool headers = reply.kind == Reply::Kind::endlessHeaders;
        socket->write(headers ? "HTTP/1.1 200 OK\r\n"
                              : "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n");
        // Each chunk is "10000\r\n", 65536 'x' and "\r\n". In header mode, 102-byte filler lines
        // are added until 643 of them make 65586 bytes.
        QByteArray chunk = QByteArray::number(64 << 10, 16) + "\r\n" + QByteArray(64 << 10, 'x') + "\r\n";
        if (headers) {
            chunk.clear();
            while (chunk.size() < (64 << 10)) chunk += "X-Filler: " + QByteArray(90, 'x') + "\r\n";
        }
        // Refills while under 256 KiB is queued, and runs again on each bytesWritten.
        // endlessBytes_ is shared by all endless replies, so the 256 MiB limit covers the server's
        // total.
        const auto more = [this, socket, chunk] {
            constexpr std::size_t limit = std::size_t(256) << 20;  // bounded, whatever the client does
            while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < (256 << 10) &&
                   endlessBytes_ < limit) {
                socket->write(chunk);
                endlessBytes_ += std::size_t(chunk.size());
            }
        };
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, more);
        more();
        return;
    }
    case Reply::Kind::normal: break;
    }
    // The copy with zero delay re-enters answer later. The socket is the timer's context, so the
    // call is dropped if the socket is deleted first.
    if (reply.delayMilliseconds > 0) {
        Reply now = reply;
        now.delayMilliseconds = 0;
        QTimer::singleShot(reply.delayMilliseconds, socket, [this, &connection, now] { answer(connection, now); });
        return;
    }
    QByteArray text = "HTTP/1.1 " + QByteArray::number(reply.statusCode) + " " + reasonOf(reply.statusCode) + "\r\n";
    if (!reply.contentType.empty()) text += "Content-Type: " + QByteArray::fromStdString(reply.contentType) + "\r\n";
    for (const auto& [name, value] : reply.headers)
        text += QByteArray::fromStdString(name) + ": " + QByteArray::fromStdString(value) + "\r\n";
    if (reply.chunked) {
        text += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        // The body is split into three-byte chunks with an extension and a trailer. "abcdefg" goes
        // as chunks of 3, 3 and 1.
        for (std::size_t at = 0; at < reply.body.size(); at += 3) {
            const std::string piece = reply.body.substr(at, 3);
            text += QByteArray::number(qsizetype(piece.size()), 16) + ";note=x\r\n" + QByteArray::fromStdString(piece) + "\r\n";
        }
        text += "0\r\nX-Trailer: t\r\n\r\n";
    } else {
        text += "Content-Length: " + QByteArray::number(qsizetype(reply.body.size())) + "\r\nConnection: close\r\n\r\n";
        text += QByteArray::fromStdString(reply.body);
    }
    socket->write(text);
    socket->flush();
    // disconnectFromHost closes only after the pending bytes are written.
    socket->disconnectFromHost();
}

void runLoop(double seconds) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < qint64(seconds * 1000)) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace testsupport
