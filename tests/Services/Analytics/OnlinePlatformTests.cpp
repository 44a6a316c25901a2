// The platform pieces under the online services: the URL policy, HTTP requests that always end
// exactly once, and private user defaults.
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/network/Endpoints.h"
#include "platform/network/HttpSession.h"
#include "main/TestSupport.h"
#include "support/FakeHttpServer.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

using platform::HttpError;
using platform::HttpResponse;
using platform::HttpSession;
using testsupport::FakeHttpServer;

TEST(OnlineEndpoints, OnlyHttpsOrLoopbackHttpIsAllowed) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"https://log.example.com/api/log/receive", true},
        {"http://127.0.0.1:8080/batch", true},
        {"http://127.1.2.3/batch", true},
        {"http://[::1]:9/batch", true},
        {"http://localhost:9/x", true},
        {"http://LOCALHOST/x", true},
        {"http://example.com/batch", false},
        {"http://128.0.0.1/batch", false},
        {"http://localhost.example.com/x", false},
        {"http://[::2]/x", false},
        {"ftp://127.0.0.1/x", false},
        {"file:///etc/passwd", false},
        {"", false},
        {"not a url", false},
    };
    // The URL is streamed into each expectation so a failure names the case that broke.
    for (const auto& [url, allowed] : cases)
        EXPECT_EQ(!platform::Endpoints::refusal(url).has_value(), allowed) << url;
    // An empty URL is refused with a reason of its own, separate from the policy refusals, and the
    // other tests check for that separate reason.
    EXPECT_EQ(platform::Endpoints::refusal(""), "endpoint not configured");
}

TEST(OnlineEndpoints, OriginsComeFromTheEnvironmentElseNothing) {
    // The shared test main unsets every endpoint: nothing a test does reaches the internet.
    EXPECT_EQ(platform::Endpoints::url(platform::Endpoint::eventLog, "/api/log/receive"), "");
    // With no environment set, the tracking ID is empty as well, just like the origins.
    EXPECT_EQ(platform::Endpoints::trackingID(), "");
    ::setenv("TAMBERLO_COLLECT_URL", "http://127.0.0.1:5/", 1);
    EXPECT_EQ(platform::Endpoints::url(platform::Endpoint::collect, "/batch"), "http://127.0.0.1:5/batch");
    ::unsetenv("TAMBERLO_COLLECT_URL");
}

namespace {

// Each request's completion is recorded in its own Outcome. The tests expect calls to end at
// exactly 1, so a second completion shows up as 2.
struct Outcome {
    std::atomic<int> calls{0};
    HttpResponse response;
};

// The lambda captures the Outcome by reference, so it must outlive the request. That is why the
// tests keep Outcomes behind unique_ptr: the addresses stay fixed while the vector grows.
HttpSession::Completion recordInto(Outcome& outcome) {
    return [&outcome](const HttpResponse& response) {
        outcome.response = response;
        // The response is stored before the atomic count rises, so a poll that sees calls above
        // zero also finds the response written.
        ++outcome.calls;
    };
}

}  // namespace

// Every scripted server behaviour and every refusal must end in exactly one completion, and the
// server must see at most one POST per path.
TEST(OnlineHttpSession, EveryReplyScriptEndsInExactlyOneCompletion) {
    using Kind = FakeHttpServer::Reply::Kind;
    FakeHttpServer server;
    struct Case {
        std::string path;
        FakeHttpServer::Reply reply;
        int status;                              // expected status (0: transport error)
        std::optional<HttpError::Code> error;
        std::string body;
    };
    // The huge reply is larger than the session's body cap, which is 1 MiB according to the check
    // on outcomes[8] below.
    FakeHttpServer::Reply huge = FakeHttpServer::Reply::of(Kind::huge);
    // A trickle with trickleInHeaders set drips its bytes before the header block ends, so the
    // header phase never goes quiet.
    FakeHttpServer::Reply slowHeaders = FakeHttpServer::Reply::of(Kind::trickle);
    slowHeaders.trickleInHeaders = true;
    FakeHttpServer::Reply chunked = FakeHttpServer::Reply::status(200, "text/plain", "{\"a\":[1,2,3],\"b\":\"text\"}");
    chunked.chunked = true;
    // Later checks reach into outcomes by index (0 /ok, 8 /huge, 9 /trickle, 10 /slow-headers, 11
    // /endless-headers), so reordering or inserting cases breaks them. /huge keeps status 200 and
    // also carries an error. Reply::status(500) with no body is expected to arrive as "{}".
    const std::vector<Case> cases{
        {"/ok", FakeHttpServer::Reply::status(200, "application/json; charset=utf-8", "{\"a\":1}"), 200, {}, "{\"a\":1}"},
        {"/500", FakeHttpServer::Reply::status(500), 500, {}, "{}"},
        {"/503", FakeHttpServer::Reply::status(503, "", ""), 503, {}, ""},
        {"/404", FakeHttpServer::Reply::status(404, "text/html", "<html>no</html>"), 404, {}, "<html>no</html>"},
        {"/garbage", FakeHttpServer::Reply::status(200, "text/html", "\x01\x02<<garbage"), 200, {}, "\x01\x02<<garbage"},
        {"/octets", FakeHttpServer::Reply::status(200, "application/octet-stream", "xyz"), 200, {}, "xyz"},
        {"/reset", FakeHttpServer::Reply::of(Kind::reset), 0, HttpError::Code::connectionLost, ""},
        {"/hang", FakeHttpServer::Reply::of(Kind::hang), 0, HttpError::Code::timedOut, ""},
        {"/huge", huge, 200, HttpError::Code::replyTooLarge, ""},
        {"/trickle", FakeHttpServer::Reply::of(Kind::trickle), 0, HttpError::Code::timedOut, ""},
        {"/slow-headers", slowHeaders, 0, HttpError::Code::timedOut, ""},
        {"/endless-headers", FakeHttpServer::Reply::of(Kind::endlessHeaders), 0, HttpError::Code::replyTooLarge, ""},
        {"/chunked", chunked, 200, {}, "{\"a\":[1,2,3],\"b\":\"text\"}"},
    };
    HttpSession::Configuration configuration;
    // /hang is ended by the 1 s idle timeout. The trickles never fall silent for that long, so
    // only the 2.5 s ceiling stops them.
    configuration.idleTimeout = 1.0;     // silence
    configuration.requestCeiling = 2.5;  // a trickle never falls silent
    HttpSession session(configuration);
    std::vector<std::unique_ptr<Outcome>> outcomes;
    // All posts go out before the loop runs, so the requests run at the same time and each
    // completion writes only into its own Outcome.
    for (const auto& c : cases) {
        server.script(c.path, {}, c.reply);
        outcomes.push_back(std::make_unique<Outcome>());
        session.post(server.origin() + c.path, "{}", {{"Content-Type", "application/json"}}, recordInto(*outcomes.back()));
    }
    // Refused, not configured and refused by policy end the same way.
    for (const std::string& url : {FakeHttpServer::refusingOrigin() + "/x", std::string(), std::string("http://example.com/x")}) {
        // The three extra URLs, in order: a port nobody listens on, an empty URL, and plain http
        // to a non-loopback host. The ends array below expects the same order.
        outcomes.push_back(std::make_unique<Outcome>());
        session.post(url, "{}", {}, recordInto(*outcomes.back()));
    }
    // Waits up to 60 s until every outcome has been called at least once.
    ASSERT_TRUE(testsupport::runLoopUntil([&] {
        for (const auto& o : outcomes)
            if (o->calls == 0) return false;
        return true;
    }, 60));
    // The extra half second gives any duplicate completion time to arrive and push calls to 2.
    testsupport::runLoop(0.5);  // nothing more arrives

    // Only the first cases.size() outcomes pair with cases. The three refusal outcomes follow
    // them.
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& outcome = *outcomes[i];
        EXPECT_EQ(outcome.calls, 1) << c.path;
        // Written once, whatever the connection did after: the session never posts a second time.
        EXPECT_EQ(server.requests(c.path).size(), 1u) << c.path;
        // The status is checked unless the case is a pure transport error (status 0 with an
        // error). /huge therefore gets both its 200 and its error checked.
        if (c.status != 0 || !c.error) {
            EXPECT_EQ(outcome.response.statusCode, c.status) << c.path;
        }
        EXPECT_EQ(outcome.response.error.has_value(), c.error.has_value()) << c.path;
        // The code is compared only when both errors exist, because a mismatch in presence has
        // already failed above.
        if (c.error && outcome.response.error) {
            EXPECT_EQ(outcome.response.error->code, *c.error) << c.path;
        }
        EXPECT_EQ(outcome.response.body, c.body) << c.path;
    }
    // Bytes that keep coming, in the body or in the headers, keep the request from falling idle:
    // the ceiling ends them.
    for (const size_t trickle : {9, 10}) {
        // Indices 9 and 10 are /trickle and /slow-headers.
        ASSERT_TRUE(outcomes[trickle]->response.error);
        EXPECT_NE(outcomes[trickle]->response.error->message.find("still running"), std::string::npos) << cases[trickle].path;
    }
    // Headers are bounded like the body, and say so.
    ASSERT_TRUE(outcomes[11]->response.error);
    // The header block has its own limit of 65536 bytes, and the error message states it.
    EXPECT_NE(outcomes[11]->response.error->message.find("headers are longer than 65536 bytes"), std::string::npos);
    // 16 << 20 is 16 MiB. The endless headers must be cut off long before the server has sent that
    // much.
    EXPECT_LE(server.endlessBytesSent(), std::size_t(16) << 20);
    EXPECT_TRUE(outcomes[8]->response.bodyDiscarded);  // over 1 MiB: no body, and a failure
    EXPECT_FALSE(outcomes[8]->response.isSuccessStatus());
    // mediaType drops the parameters: "application/json; charset=utf-8" becomes
    // "application/json".
    EXPECT_EQ(outcomes[0]->response.mediaType(), "application/json");
    const HttpError::Code ends[] = {HttpError::Code::cannotConnect, HttpError::Code::notConfigured,
                                    HttpError::Code::refusedByPolicy};
    for (size_t i = 0; i < 3; ++i) {
        const auto& outcome = *outcomes[cases.size() + i];
        EXPECT_EQ(outcome.calls, 1);
        ASSERT_TRUE(outcome.response.error);
        EXPECT_EQ(outcome.response.error->code, ends[i]);
    }
    // The request went out as given, no cookies.
    const auto requests = server.requests("/ok");
    // Header names in the recorded request are lowercase, hence "cookie".
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, "{}");
    EXPECT_EQ(requests[0].headers.count("cookie"), 0u);
}

// A reply that never ends is cut off once it passes the cap: the caller sees a failure, not a
// success without a body. (How far the access manager reads ahead of the cap on loopback varies
// with the load, from a few MiB to all the server sends: the bytes are not checked here.)

// A reply past the cap ends at the socket: the server gets to send little beyond the cap (what the
// sockets' buffers hold), where a session that read on would take all 256 MiB into memory.
TEST(OnlineHttpSession, EndlessChunkedReplyIsAbortedAtTheCap) {
    FakeHttpServer server;
    server.script("/endless", {}, FakeHttpServer::Reply::of(FakeHttpServer::Reply::Kind::endless));
    HttpSession::Configuration configuration;
    // 1 << 20 is a 1 MiB body cap.
    configuration.maximumBodySize = 1 << 20;
    HttpSession session(configuration);
    Outcome outcome;
    // The peak from here on is what this request costs ("5" sets the peak back to what is resident).
    const bool peakReset = bool(std::ofstream("/proc/self/clear_refs") << "5");
    // VmRSS is in kilobytes, the same unit as the VmHWM reading below.
    const long residentBefore = testsupport::statusKilobytes("VmRSS:");
    session.post(server.origin() + "/endless", "{}", {}, recordInto(outcome));
    ASSERT_TRUE(testsupport::runLoopUntil([&] { return outcome.calls > 0; }, 60));
    testsupport::runLoop(0.2);
    EXPECT_EQ(outcome.calls, 1);
    ASSERT_TRUE(outcome.response.error);
    EXPECT_EQ(outcome.response.error->code, HttpError::Code::replyTooLarge);
    EXPECT_FALSE(outcome.response.isSuccessStatus());
    EXPECT_TRUE(outcome.response.body.empty());
    // Nothing is left in flight, so the aborted request has been fully released.
    EXPECT_EQ(HttpSession::requestsInFlight(), 0u);
    // 8 << 20 is 8 MiB, a bound on what the server managed to send before the socket was closed.
    EXPECT_LE(server.endlessBytesSent(), std::size_t(8) << 20);
    if (peakReset) {
        // The peak RSS minus the resident size before the request must stay under 32 << 10 KB,
        // that is 32 MiB.
        EXPECT_LE(testsupport::statusKilobytes("VmHWM:") - residentBefore, 32L << 10);
    }
}

// A session with no queue argument completes on the main queue, one given a queue completes on
// that queue, and one given nullptr completes off the main queue.
TEST(OnlineHttpSession, CompletionRunsWhereTheSessionSays) {
    FakeHttpServer server;
    platform::DispatchQueue serial("io.tamberlo.test.http");
    std::atomic<int> onMain{0}, onSerial{0}, onNetwork{0};
    HttpSession mainSession;
    HttpSession serialSession(HttpSession::Configuration(), &serial);
    HttpSession networkSession(HttpSession::Configuration(), nullptr);
    mainSession.post(server.origin() + "/a", "", {}, [&](const HttpResponse&) {
        // A completion on the wrong thread adds 100 instead of 1, so the count separates "ran
        // elsewhere" from "never ran".
        onMain += platform::DispatchQueue::main().isCurrent() ? 1 : 100;
    });
    serialSession.post(server.origin() + "/b", "", {}, [&](const HttpResponse&) { onSerial += serial.isCurrent() ? 1 : 100; });
    networkSession.post(server.origin() + "/c", "", {}, [&](const HttpResponse&) {
        onNetwork += platform::DispatchQueue::main().isCurrent() ? 100 : 1;
    });
    ASSERT_TRUE(testsupport::runLoopUntil([&] { return onMain && onSerial && onNetwork; }));
    EXPECT_EQ(onMain, 1);
    EXPECT_EQ(onSerial, 1);
    EXPECT_EQ(onNetwork, 1);
}

// TLS errors are never ignored: a server whose certificate nobody vouches for gets no request.
TEST(OnlineHttpSession, AnUntrustedCertificateFailsTheRequest) {
    const QString openssl = "/usr/bin/openssl";
    if (!QFileInfo::exists(openssl)) GTEST_SKIP() << "needs the openssl tool";
    QTemporaryDir folder;
    const QString key = folder.path() + "/key.pem", certificate = folder.path() + "/certificate.pem";
    QProcess make;
    // The certificate is self-signed, so nothing vouches for it.
    make.start(openssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", certificate, "-days",
                         "1", "-subj", "/CN=localhost"});
    // Waits up to 60000 ms for openssl to write the key and certificate.
    ASSERT_TRUE(make.waitForFinished(60000) && make.exitCode() == 0);
    // refusingOrigin is used only to obtain a free port: the text after its last colon.
    const std::string free = FakeHttpServer::refusingOrigin();
    const QString port = QString::fromStdString(free.substr(free.rfind(':') + 1));
    QProcess server;
    server.start(openssl, {"s_server", "-quiet", "-accept", "127.0.0.1:" + port, "-cert", certificate, "-key", key});
    // Probes every 200 ms until s_server accepts connections, so the request cannot race the
    // server's startup.
    ASSERT_TRUE(testsupport::runLoopUntil([&] {
        QTcpSocket probe;
        probe.connectToHost("127.0.0.1", port.toUShort());
        return probe.waitForConnected(200);
    }));
    HttpSession session;
    Outcome outcome;
    session.post("https://127.0.0.1:" + port.toStdString() + "/x", "{}", {}, recordInto(outcome));
    ASSERT_TRUE(testsupport::runLoopUntil([&] { return outcome.calls > 0; }));
    ASSERT_TRUE(outcome.response.error);
    // The error message is streamed on failure to show why the connection failed.
    EXPECT_EQ(outcome.response.error->code, HttpError::Code::secureConnectionFailed) << outcome.response.error->message;
    server.kill();
    server.waitForFinished(5000);
}

TEST(OnlineHttpSession, RetryAfterIsReadInSecondsOrAsADate) {
    FakeHttpServer server;
    FakeHttpServer::Reply later = FakeHttpServer::Reply::status(429, "application/json", "{}");
    // Retry-After given in seconds.
    later.headers = {{"Retry-After", "120"}};
    server.script("/later", {}, later);
    HttpSession session;
    Outcome outcome;
    session.post(server.origin() + "/later", "{}", {}, recordInto(outcome));
    ASSERT_TRUE(testsupport::runLoopUntil([&] { return outcome.calls > 0; }));
    EXPECT_EQ(outcome.response.statusCode, 429);
    EXPECT_EQ(outcome.response.retryAfter(), 120.0);
    // Header lookup ignores case: "retry-after" finds "Retry-After".
    EXPECT_EQ(outcome.response.header("retry-after"), "120");

    // Large values are clamped to 86400 s (one day), text that is not a number and negative
    // numbers give no value, and a date already past gives 0.
    const std::vector<std::pair<std::string, std::optional<double>>> cases{
        {"0", 0.0}, {"3600", 3600.0}, {"99999999999", 86400.0}, {"soon", std::nullopt}, {"-5", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 0.0},  // a date gone by
    };
    for (const auto& [value, seconds] : cases) {
        HttpResponse response;
        response.headers = {{"Retry-After", value}};
        EXPECT_EQ(response.retryAfter(), seconds) << value;
    }
    // A response without the header has no retry delay.
    EXPECT_EQ(HttpResponse().retryAfter(), std::nullopt);
}

// Ends the process's network thread: the last thing this test process does.
TEST(OnlineHttpSession, QuittingEndsRequestsInFlightOnceEachWithinTwoSeconds) {
    // HttpSession::shutdown ends the process-wide network thread, which is why this test must run
    // last.
    FakeHttpServer server;
    server.script("/hang", {}, FakeHttpServer::Reply::of(FakeHttpServer::Reply::Kind::hang));
    HttpSession session;
    std::vector<std::unique_ptr<Outcome>> outcomes;
    for (int i = 0; i < 3; ++i) {
        outcomes.push_back(std::make_unique<Outcome>());
        session.post(server.origin() + "/hang", "{}", {}, recordInto(*outcomes.back()));
    }
    // A reply that never ends, with no bound to stop it first: the network thread is busy reading.
    server.script("/endless", {}, FakeHttpServer::Reply::of(FakeHttpServer::Reply::Kind::endless));
    HttpSession::Configuration unbounded;
    // 1 << 30 is a 1 GiB cap, so the endless reply is still being read when shutdown comes.
    unbounded.maximumBodySize = std::size_t(1) << 30;
    HttpSession endlessSession(unbounded);
    outcomes.push_back(std::make_unique<Outcome>());
    endlessSession.post(server.origin() + "/endless", "{}", {}, recordInto(*outcomes.back()));
    // Shutdown is called only after all three /hang posts have reached the server and over 4 MiB
    // of the endless reply has gone out, so all four requests are truly mid-flight.
    ASSERT_TRUE(server.waitForRequests("/hang", 3));
    ASSERT_TRUE(testsupport::runLoopUntil([&] { return server.endlessBytesSent() > (std::size_t(4) << 20); }));
    const auto started = std::chrono::steady_clock::now();
    HttpSession::shutdown();
    // Shutdown must return within 2 s even while the network thread is busy reading.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome->calls, 1);
        ASSERT_TRUE(outcome->response.error);
        // Every request in flight ends with cancelled, exactly once.
        EXPECT_EQ(outcome->response.error->code, HttpError::Code::cancelled);
    }
    Outcome late;
    // A post made after shutdown must still complete exactly once and must not stay counted as in
    // flight.
    session.post(server.origin() + "/hang", "{}", {}, recordInto(late));
    ASSERT_TRUE(testsupport::runLoopUntil([&] { return late.calls > 0; }));
    testsupport::runLoop(0.2);
    EXPECT_EQ(late.calls, 1);
    EXPECT_EQ(HttpSession::requestsInFlight(), 0u);
}

TEST(OnlineUserDefaults, FileIsPrivateAndListsAndDictionariesKeepTheirTypes) {
    QTemporaryDir folder;
    // The Tamberlo folder does not exist yet, so the constructor must create both the folder and
    // the file.
    const std::string path = folder.path().toStdString() + "/Tamberlo/Tamberlo.ini";
    {
        platform::UserDefaults defaults(path);
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // The file exists with mode 0600 as soon as it is opened, before any write.
        EXPECT_EQ(info.st_mode & 0777, 0600u);  // before anything is written
        // setString takes the value first and the key second. The read below asks for
        // "VEZEriduv.Save_Token" and gets "token".
        defaults.setString("token", "VEZEriduv.Save_Token");
        // The list mixes a string, an int, a double, a bool and an object, and each must come back
        // as the same JSON type.
        defaults.setArray(QJsonArray{"zh-Hans", 2, 2.5, true, QJsonObject{{"a", 1}}}, "list");
        defaults.setDictionary(QJsonObject{{"1.0", 3}, {"name", "x"}, {"on", false}}, "app.VersionRateDicKey");
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    ::chmod(path.c_str(), 0644);  // an older file is made private when it is opened
    platform::UserDefaults reopened(path);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(reopened.stringForKey("VEZEriduv.Save_Token"), "token");
    EXPECT_EQ(reopened.arrayForKey("list"), (QJsonArray{"zh-Hans", 2, 2.5, true, QJsonObject{{"a", 1}}}));
    EXPECT_EQ(reopened.dictionaryForKey("app.VersionRateDicKey"), (QJsonObject{{"1.0", 3}, {"name", "x"}, {"on", false}}));
    // Asking for a key as the wrong kind gives nullopt, not a conversion.
    EXPECT_EQ(reopened.arrayForKey("VEZEriduv.Save_Token"), std::nullopt);
    EXPECT_EQ(reopened.dictionaryForKey("list"), std::nullopt);
}
