// The HTTP session against servers on loopback that write raw bytes: every framing a reply may
// come in ends in one right completion, the request goes out clean and where the endpoint says,
// and https goes through the proxy the environment names, trusting the certificates it names.
#include "platform/network/Endpoints.h"
#include "platform/network/HttpSession.h"
#include "main/TestSupport.h"
#include "platform/support/LoopbackHttp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>

using platform::HttpError;
using platform::HttpResponse;
using platform::HttpSession;
using testsupport::RawHttpServer;

namespace {

using Outcome = testsupport::HttpOutcome;
using testsupport::recordInto;

// A text with the NULs it holds.
template <std::size_t N>
std::string bytes(const char (&text)[N]) {
    // N counts the literal's closing NUL, so N - 1 keeps every byte before it, embedded NULs
    // included, where a const char* constructor would stop at the first one: "a\0b" has N = 4 and
    // gives a three-byte string.
    return std::string(text, N - 1);
}

// True once each callback has run at least once, and true for an empty vector; duplicate calls are
// not caught here but by the per-case count of exactly 1.
bool allCalled(const std::vector<std::unique_ptr<Outcome>>& outcomes) {
    return std::all_of(outcomes.begin(), outcomes.end(), [](const auto& outcome) { return outcome->calls > 0; });
}

// Sets environment variables for its lifetime and puts back what was there.
using Settings = std::vector<std::pair<std::string, std::string>>;

// Each instance saves a variable's old value before touching it, so an inner instance puts back
// the outer one's values and the outer one then puts back the machine's.
class Environment {
public:
    // An empty value unsets the variable rather than setting it to the empty string, which is how
    // kNoProxy removes every proxy variable.
    explicit Environment(const Settings& settings) {
        for (const auto& [name, value] : settings) {
            // The pointer getenv returns is copied into a std::string at once, because the setenv
            // or unsetenv that follows may invalidate it.
            const char* was = std::getenv(name.c_str());
            // nullopt records that the variable was unset, kept apart from one set to the empty
            // string, so the destructor can restore either state exactly.
            saved_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
            if (value.empty()) ::unsetenv(name.c_str());
            else ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~Environment() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    // Each name with its value before the constructor ran, or nullopt if it was unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// No proxy from the machine running the tests: each test names its own.
const Settings kNoProxy{
    {"http_proxy", ""}, {"HTTP_PROXY", ""}, {"https_proxy", ""}, {"HTTPS_PROXY", ""},
    {"all_proxy", ""},  {"ALL_PROXY", ""},  {"no_proxy", ""},    {"NO_PROXY", ""},
};

}  // namespace

// Each raw reply ends in the completion a caller can act on, exactly once: a reply cut short or
// framed wrongly is never taken for a success, and an interim or close-delimited one never for a loss.
TEST(HttpSessionReplies, EachRawReplyEndsInTheRightCompletionOnce) {
    using End = RawHttpServer::End;
    // Held for the whole test, so every post, the larger session's included, goes straight to the
    // loopback server.
    const Environment environment(kNoProxy);
    // One server answers every case, each on its own path.
    RawHttpServer server;
    // Cases whose failure code the library chooses carry this value only so that error.has_value()
    // is true; anyCode then skips comparing the code itself.
    const std::optional<HttpError::Code> anyFailure = HttpError::Code::other;  // the code is the library's
    struct Case {
        std::string path;
        RawHttpServer::Script script;
        int status;                           // 0: none expected
        std::optional<HttpError::Code> error;  // none: a reply
        std::string body;
        bool anyCode = false;                 // a failure whose code the library picks
    };
    // Header lines of about 115 bytes each are added until the text passes 64 << 10 = 65536 bytes,
    // which takes some 570 lines; the head built from them must come back as replyTooLarge.
    const std::string manyHeaders = [] {
        std::string lines;
        for (int i = 0; lines.size() <= (64 << 10); ++i) lines += "X-Filler-" + std::to_string(i) + ": " + std::string(100, 'x') + "\r\n";
        return lines;
    }();
    // One byte past 1 << 20 = 1048576, so /body-over-cap sends a body just over a mebibyte.
    const std::string overCap((1 << 20) + 1, 'b');
    // The order is fixed because the checks after the loop index outcomes by position: 0 is
    // /length, 3 /continue, 8 /status-503, 22 /head-over-cap and 23 /body-over-cap.
    const std::vector<Case> cases{
        {"/length", {{{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"}}}, 200, {}, "hello"},
        {"/close-delimited", {{{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end"}}}, 200, {}, "until the end"},
        {"/close-delimited-1.0", {{{"HTTP/1.0 201 Created\r\n\r\nold"}}}, 201, {}, "old"},
        {"/continue", {{{"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n", 50}, {"HTTP/1.1 200 OK\r\nX-Final: 1\r\nContent-Length: 2\r\n\r\nok"}}}, 200, {}, "ok"},
        {"/early-hints", {{{"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 202 Accepted\r\nContent-Length: 3\r\n\r\nyes"}}}, 202, {}, "yes"},
        {"/chunked", {{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"}}}, 200, {}, "hello world"},
        {"/same-length-twice", {{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok"}}}, 200, {}, "ok"},
        {"/no-content", {{{"HTTP/1.1 204 No Content\r\n\r\n"}}, End::hold}, 204, {}, ""},
        {"/status-503", {{{"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 7\r\nContent-Length: 2\r\n\r\n{}"}}}, 503, {}, "{}"},
        {"/cut-short", {{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"}}}, 200, HttpError::Code::connectionLost, ""},
        {"/cut-in-chunk", {{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"}}}, 200, HttpError::Code::connectionLost, ""},
        {"/cut-before-last-chunk", {{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"}}}, 200, HttpError::Code::connectionLost, ""},
        {"/cut-in-head", {{{"HTTP/1.1 200 OK\r\nContent-Le"}}}, 0, HttpError::Code::connectionLost, ""},
        {"/closed-at-once", {{}}, 0, HttpError::Code::connectionLost, ""},
        {"/reset", {{}, End::reset}, 0, HttpError::Code::connectionLost, ""},
        {"/reset-in-body", {{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234", 100}}, End::reset}, 200, HttpError::Code::connectionLost, ""},
        {"/chunk-too-long", {{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n"}}}, 200, anyFailure, "", true},
        {"/chunk-size-not-hex", {{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"}}}, 200, anyFailure, "", true},
        {"/two-lengths", {{{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde"}}}, 200, HttpError::Code::other, ""},
        {"/two-lengths-in-one", {{{"HTTP/1.1 200 OK\r\nContent-Length: 3, 5\r\n\r\nabcde"}}}, 200, HttpError::Code::other, ""},
        {"/length-not-a-number", {{{"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nok"}}}, 200, HttpError::Code::other, ""},
        {"/not-http", {{{"garbage\r\n\r\n"}}}, 0, anyFailure, "", true},
        {"/head-over-cap", {{{"HTTP/1.1 200 OK\r\n" + manyHeaders + "\r\n"}}, End::hold}, 200, HttpError::Code::replyTooLarge, ""},
        {"/body-over-cap", {{{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(overCap.size()) + "\r\n\r\n" + overCap}}, End::hold},
         200, HttpError::Code::replyTooLarge, ""},
        {"/length-over-cap", {{{"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nsmall"}}, End::hold},
         200, HttpError::Code::replyTooLarge, ""},
    };
    HttpSession::Configuration configuration;
    configuration.idleTimeout = 10.0;  // none of these falls silent: a case that does has failed
    HttpSession session(configuration);
    // The outcomes are held through unique_ptr because recordInto keeps a reference to
    // *outcomes.back(); a vector of values would move earlier outcomes when it grows and leave
    // those references dangling.
    std::vector<std::unique_ptr<Outcome>> outcomes;
    for (const auto& c : cases) {
        // The script is registered before the post, so the server already holds the reply when the
        // request arrives.
        server.script(c.path, c.script);
        outcomes.push_back(std::make_unique<Outcome>());
        // Every case is posted before any is waited on, and all send the same body, which the loop
        // after the wait checks for each request.
        session.post(server.origin() + c.path, "{\"n\":1}", {{"Content-Type", "application/json"}}, recordInto(*outcomes.back()));
    }
    // A head past the library's own bound fails the same way under a larger cap of the session's.
    server.script("/head-over-library-cap", {{{"HTTP/1.1 200 OK\r\n" + manyHeaders + manyHeaders + manyHeaders + manyHeaders + manyHeaders + "\r\n"}},
                                             End::hold});
    // The copy keeps the 10-second idle timeout. The head is five copies of manyHeaders, over 320
    // KiB, which stays under the raised 1 MiB limit, so a replyTooLarge here must come from a
    // bound other than maximumHeaderSize.
    HttpSession::Configuration larger = configuration;
    larger.maximumHeaderSize = 1 << 20;
    HttpSession largerSession(larger);
    Outcome largeHead;
    largerSession.post(server.origin() + "/head-over-library-cap", "{}", {}, recordInto(largeHead));
    // The ASSERT ends the test if any callback never ran, because everything below reads every
    // outcome.
    ASSERT_TRUE(testsupport::spinUntil([&] { return allCalled(outcomes) && largeHead.calls > 0; }, 30));
    // The predicate is never true, so this simply waits out the full 0.3, giving a second
    // completion time to arrive before the calls are counted.
    testsupport::spinUntil([] { return false; }, 0.3);  // nothing more arrives
    EXPECT_EQ(largeHead.calls, 1);
    ASSERT_TRUE(largeHead.response.error);
    EXPECT_EQ(largeHead.response.error->code, HttpError::Code::replyTooLarge) << largeHead.response.error->message;

    // cases[i] and outcomes[i] describe the same request, since both were filled in one loop.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const HttpResponse& response = outcomes[i]->response;
        EXPECT_EQ(outcomes[i]->calls, 1) << c.path;
        // Written once, whatever the connection did after.
        ASSERT_EQ(server.requests(c.path).size(), 1u) << c.path;
        EXPECT_EQ(server.requests(c.path)[0].body, "{\"n\":1}") << c.path;
        // Whether an error is present must match for every case, including the anyCode cases whose
        // code is not compared.
        EXPECT_EQ(response.error.has_value(), c.error.has_value()) << c.path << ": " << (response.error ? response.error->message : "");
        if (c.error && response.error && !c.anyCode) {
            EXPECT_EQ(response.error->code, *c.error) << c.path << ": " << response.error->message;
        }
        // With a 10-second idle timeout, timedOut would mean the session waited for bytes that
        // never came instead of noticing the cut, the reset or the bad framing.
        if (c.error && response.error) {
            EXPECT_NE(response.error->code, HttpError::Code::timedOut) << c.path;
        }
        // The status is checked for replies and for failures expected after a status line;
        // failures with status 0, where no status line was read, leave statusCode unchecked.
        if (c.status != 0 || !c.error) {
            EXPECT_EQ(response.statusCode, c.status) << c.path;
        }
        // Failures expect an empty body, so partial bytes such as the "0123456789" of /cut-short
        // must not reach the caller.
        EXPECT_EQ(response.body, c.body) << c.path;
        // A failure must not look like a success even when a 200 head was read before the cut.
        EXPECT_FALSE(c.error && response.isSuccessStatus()) << c.path;
    }
    // Index 3 is /continue: the final reply carries only its own headers, and none from the 100
    // interim reply.
    const auto& interim = outcomes[3]->response;
    EXPECT_EQ(interim.header("X-Final"), "1");
    EXPECT_EQ(interim.header("X-Interim"), std::nullopt);
    // Index 0 sent Content-Type: text/plain, so mediaType() returns it.
    EXPECT_EQ(outcomes[0]->response.mediaType(), "text/plain");
    // Index 8 is /status-503, whose Retry-After: 7 reads back as 7.0.
    EXPECT_EQ(outcomes[8]->response.retryAfter(), 7.0);
    // Indexes 22 and 23 are the head and body cases over the cap.
    EXPECT_TRUE(outcomes[22]->response.bodyDiscarded);
    EXPECT_TRUE(outcomes[23]->response.bodyDiscarded);
    // The count is static, so zero means every request of both sessions has finished and none is
    // still tracked.
    EXPECT_EQ(HttpSession::requestsInFlight(), 0u);
}

// The origin keeps its own path and query, the request's path goes after the path, a fragment goes.
TEST(HttpSessionRequests, AnEndpointWithAQueryOrFragmentKeepsTheRequestsPath) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"http://127.0.0.1:5", "http://127.0.0.1:5/batch"},
        {"http://127.0.0.1:5/", "http://127.0.0.1:5/batch"},
        {"https://c.example.com/base/", "https://c.example.com/base/batch"},
        {"https://c.example.com/base?key=1", "https://c.example.com/base/batch?key=1"},
        {"https://c.example.com/#top", "https://c.example.com/batch"},
        {"https://c.example.com/p?k=v#f", "https://c.example.com/p/batch?k=v"},
        {"https://c.example.com?k=v", "https://c.example.com/batch?k=v"},
    };
    // The Environment lives inside the loop body, so each origin holds for one iteration only and
    // is restored before the next.
    for (const auto& [origin, url] : cases) {
        const Environment environment(Settings{{"TAMBERLO_COLLECT_URL", origin}});
        EXPECT_EQ(platform::Endpoints::url(platform::Endpoint::collect, "/batch"), url) << origin;
    }
    const Environment environment(Settings{{"TAMBERLO_COLLECT_URL", "https://c.example.com/base?key=1"}});
    // Both queries survive, joined with "&" and the origin's first: key=1, then v=1.
    EXPECT_EQ(platform::Endpoints::url(platform::Endpoint::collect, "/collect?v=1"), "https://c.example.com/base/collect?key=1&v=1");
}

// A NUL, a line break or any other control character in a header (the machine's model name in the
// User-Agent, say) never reaches the wire: no header of the caller's making starts a line of its own.
TEST(HttpSessionRequests, HeadersCarryNoControlCharactersAndTheTargetIsTheEndpointsPath) {
    const Environment proxies(kNoProxy);
    RawHttpServer server;
    // The origin carries a path, a query and a fragment, so the target checked below shows all
    // three rules on the wire.
    const Environment environment(Settings{{"TAMBERLO_COLLECT_URL", server.origin() + "/base?key=1#frag"}});
    HttpSession::Configuration configuration;
    // bytes() keeps the NUL inside the value; a plain literal would end the string at "Mac".
    configuration.headers = {{"User-Agent", bytes("Tamberlo/1.0 (Mac\0Book\r\nX-Injected: 1)")}};
    HttpSession session(configuration);
    Outcome outcome;
    // The literal is split after "\x01" and after "\x7f" because a hex escape runs on through hex
    // digits: "\x01c" would be one byte, 0x1C, and "\x7fd" would be out of range. The name itself
    // holds CR and LF, and Host is the caller's own value.
    session.post(platform::Endpoints::url(platform::Endpoint::collect, "/batch"), "body",
                 {{"X-Note", bytes("a\tb\x01" "c\x7f" "d\ne\0f")}, {"X-\rBad\nName", "v"}, {"Host", "elsewhere"}},
                 recordInto(outcome));
    ASSERT_TRUE(testsupport::spinUntil([&] { return outcome.calls > 0; }));
    ASSERT_EQ(server.requests().size(), 1u);
    const RawHttpServer::Request request = server.requests()[0];
    EXPECT_EQ(request.target, "/base/batch?key=1");
    EXPECT_EQ(request.body, "body");
    std::vector<std::string> lines;
    // The head is split on CRLF. The loop runs while from <= size, so the text after the last
    // CRLF, even an empty one, is also a line; when find returns npos, min clamps end to the size
    // and from passes it, which ends the loop.
    for (std::size_t from = 0; from <= request.head.size();) {
        const std::size_t end = std::min(request.head.find("\r\n", from), request.head.size());
        lines.push_back(request.head.substr(from, end - from));
        from = end + 2;
    }
    for (const auto& line : lines) {
        // Casting to unsigned char keeps bytes above 0x7F from turning negative and counting as
        // control characters.
        EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) << line;
        // rfind with position 0 returns 0 only when the line starts with the name, so this fails
        // on any line that begins with the injected header.
        EXPECT_NE(line.rfind("X-Injected", 0), 0u) << line;
    }
    const auto has = [&lines](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    // Each control character became one space: the NUL gives "Mac Book", and CR plus LF give the
    // two spaces, so "X-Injected: 1" stays inside the User-Agent value.
    EXPECT_TRUE(has("User-Agent: Tamberlo/1.0 (Mac Book  X-Injected: 1)"));
    // The tab, 0x01, DEL, LF and NUL each became one space.
    EXPECT_TRUE(has("X-Note: a b c d e f"));
    // Control characters in a header name are replaced the same way as in a value.
    EXPECT_TRUE(has("X- Bad Name: v"));
    // The caller's "elsewhere" does not reach the wire: Host names the server's own address and
    // port.
    EXPECT_TRUE(has("Host: 127.0.0.1:" + std::to_string(server.port())));
    EXPECT_TRUE(has("Connection: close"));
    EXPECT_EQ(outcome.response.statusCode, 200);
}

namespace {

// A certificate authority of the test's own and a certificate it signed for tamberlo.localhost and
// 127.0.0.1; none when the openssl tool is missing.
struct TestCertificates {
    // The struct owns the folder, so the four paths stay meaningful for as long as the returned
    // pointer lives.
    testsupport::ScratchDir dir;
    std::string authority, certificate, key, hashedFolder;
};

// Returns null both when the tool is missing and when any command fails, and the test skips in
// either case.
std::unique_ptr<TestCertificates> makeCertificates() {
    if (!testsupport::haveTool("openssl")) return nullptr;
    auto made = std::make_unique<TestCertificates>();
    const auto& dir = made->dir;
    // The extension gives the server certificate both the DNS name and the IP address that the
    // test's two URLs use, and marks it as no authority.
    testsupport::writeFile(dir / "server.ext", "subjectAltName=DNS:tamberlo.localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    // The spaces at each end let the string be spliced between words; -nodes leaves the keys
    // unencrypted, so no passphrase is asked for.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // The chain makes a self-signed authority, a server key with its request, and a certificate
    // signed by the authority, then copies the authority into trusted/ and rehashes it so a lookup
    // by hash through SSL_CERT_DIR finds it. Each && stops the chain at the first failure.
    const std::string commands =
        "cd " + testsupport::q(dir.path()) + " && openssl req -x509" + ec +
        "-keyout authority.key -out authority.pem -days 2 -subj '/CN=Tamberlo Test Authority' && openssl req" + ec +
        "-keyout server.key -out server.csr -subj /CN=tamberlo.localhost && openssl x509 -req -in server.csr -CA "
        "authority.pem -CAkey authority.key -CAcreateserial -out server.pem -days 2 -extfile server.ext && mkdir trusted && "
        "cp authority.pem trusted/ && openssl rehash trusted";
    // The parentheses put the whole chain in one subshell, so the redirect silences every command.
    if (testsupport::run("(" + commands + ") >/dev/null 2>&1") != 0) return nullptr;
    made->authority = (dir / "authority.pem").string();
    made->certificate = (dir / "server.pem").string();
    made->key = (dir / "server.key").string();
    made->hashedFolder = (dir / "trusted").string();
    return made;
}

}  // namespace

// https goes through the proxy the environment names, in either case, unless no_proxy names the
// host; this machine's own address never goes through one. The server's certificate is trusted
// only through SSL_CERT_FILE or SSL_CERT_DIR, never without them.
TEST(HttpSessionProxy, HttpsGoesThroughTheEnvironmentsProxyAndTrustsTheCertificatesItNames) {
    const auto certificates = makeCertificates();
    if (!certificates) GTEST_SKIP() << "needs the openssl tool";
    // The server speaks TLS with the signed certificate, which is why the certificates must exist
    // first.
    RawHttpServer server(certificates->certificate, certificates->key);
    server.script("/x", {{{"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nthrough"}}});
    // The proxy records each tunnel target it is asked for.
    testsupport::ConnectProxy proxy;
    const std::string port = std::to_string(server.port());
    // named and loopback reach the same server port, one by the certificate's DNS name and one by
    // its IP address.
    const std::string named = "https://tamberlo.localhost:" + port + "/x";
    const std::string loopback = "https://127.0.0.1:" + port + "/x";
    struct Case {
        std::vector<std::pair<std::string, std::string>> environment;
        std::string url;
        bool throughProxy;
        std::optional<HttpError::Code> error;
    };
    const std::string& trusted = certificates->authority;
    // The cases run in order and the counters accumulate. With proxy tunnels in cases 0 to 3, 7
    // and 9, there are 6 tunnels by the end; only the first 9 cases are served, and case 9 tunnels
    // yet fails on trust.
    const std::vector<Case> cases{
        {{{"https_proxy", proxy.url()}, {"SSL_CERT_FILE", trusted}}, named, true, {}},
        {{{"HTTPS_PROXY", proxy.url()}, {"SSL_CERT_FILE", trusted}}, named, true, {}},
        {{{"all_proxy", proxy.url()}, {"SSL_CERT_FILE", trusted}}, named, true, {}},
        {{{"ALL_PROXY", proxy.url()}, {"SSL_CERT_FILE", trusted}}, named, true, {}},
        {{{"https_proxy", proxy.url()}, {"no_proxy", "tamberlo.localhost"}, {"SSL_CERT_FILE", trusted}}, named, false, {}},
        {{{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "example.com,.localhost"}, {"SSL_CERT_FILE", trusted}}, named, false, {}},
        {{{"https_proxy", proxy.url()}, {"SSL_CERT_FILE", trusted}}, loopback, false, {}},
        {{{"https_proxy", proxy.url()}, {"SSL_CERT_DIR", certificates->hashedFolder}}, named, true, {}},
        {{{"SSL_CERT_DIR", certificates->hashedFolder}}, loopback, false, {}},
        {{{"https_proxy", proxy.url()}}, named, true, HttpError::Code::secureConnectionFailed},
        {{}, loopback, false, HttpError::Code::secureConnectionFailed},
    };
    // One session serves every case while the environment changes between them, so the test
    // expects the environment to be read at each post.
    HttpSession session;
    std::size_t tunnels = 0, served = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Each case starts from every proxy and certificate variable unset, then applies its own
        // settings on top; the two Environments are destroyed in reverse order, so the machine's
        // values return at the end.
        auto settings = kNoProxy;
        settings.insert(settings.end(), {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}});
        const Environment cleared(settings);
        const Environment environment(c.environment);
        Outcome outcome;
        session.post(c.url, "{}", {}, recordInto(outcome));
        // Waiting for the completion before the loop ends keeps each request under its own case's
        // environment.
        ASSERT_TRUE(testsupport::spinUntil([&] { return outcome.calls > 0; })) << "case " << i;
        tunnels += c.throughProxy ? 1 : 0;
        served += c.error ? 0 : 1;
        EXPECT_EQ(proxy.targets().size(), tunnels) << "case " << i;
        EXPECT_EQ(server.requests().size(), served) << "case " << i;
        EXPECT_EQ(outcome.response.error.has_value(), c.error.has_value())
            << "case " << i << ": " << (outcome.response.error ? outcome.response.error->message : "");
        if (c.error && outcome.response.error) {
            EXPECT_EQ(outcome.response.error->code, *c.error) << "case " << i;
        }
        if (!c.error) {
            EXPECT_EQ(outcome.response.body, "through") << "case " << i;
        }
    }
    // The first target is case 0's: the host name and port, not a resolved address.
    ASSERT_FALSE(proxy.targets().empty());
    EXPECT_EQ(proxy.targets()[0], "tamberlo.localhost:" + port);
}
