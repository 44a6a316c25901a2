// The account client: signing, the six signed posts against a service that checks them, replies
// of every shape, and what reaches the log.
#include "Services/Account/DMGApi.h"
#include "platform/foundation/OSLog.h"
#include "Services/Account/support/AccountServer.h"
#include "main/TestSupport.h"

#include <QJsonDocument>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

using namespace tamberlo;
using testsupport::FakeHttpServer;
using testsupport::runLoopUntil;

namespace {

// What one request's completion saw.
struct Outcome {
    // Atomic because the completion runs on a client thread while wait() polls it from the main
    // loop, and the tests expect exactly one call.
    std::atomic<int> calls{0};
    // Guards error, reply and the two thread flags, which the completion writes from another
    // thread.
    std::mutex mutex;
    DMGApi::Error error;
    DMGApi::Reply reply;
    // Starts true, so a completion that never ran cannot pass the check that it ran off the main
    // thread.
    bool onMain = true;
    bool onClientQueue = false;

    // The lambda captures this, so the Outcome must outlive the request it is handed to.
    DMGApi::Completion completion() {
        return [this](const DMGApi::Error& e, const DMGApi::Reply& r) {
            {
                std::lock_guard lock(mutex);
                error = e;
                reply = r;
                onMain = QThread::currentThread() == qApp->thread();
                onClientQueue = DMGApi::shared().isCompletionQueue();
            }
            // Bumped after the lock is released, so once wait() sees a call the fields above are
            // already written and can be read without the lock.
            ++calls;
        };
    }
    bool wait() { return runLoopUntil([this] { return calls.load() > 0; }); }
};

}  // namespace

// A fixed nonce and timestamp must give this known signature of 32 uppercase hex characters;
// md5HexDigest is plain MD5 in lowercase hex.
TEST(AccountApi, SignatureVectorAndDigest) {
    DMGApi::shared().setServiceKey(accounttest::serviceKey);
    EXPECT_EQ(DMGApi::shared().getSignature("0F8E6A52-3C1D-4B7E-9A20-5D4C3B2A1F00", "1700000000"),
              "8541024A0AE2688C58C2753E6F47102A");
    EXPECT_EQ(DMGApi::md5HexDigest("hello"), "5d41402abc4b2a76b9719d911017c592");
    EXPECT_EQ(DMGApi::md5HexDigest(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(AccountApi, BaseBodiesDifferInNonceAndSignature) {
    accounttest::AccountServer service;
    // Two bodies built back to back must differ in noncestr, and so in sign: each call draws a
    // fresh nonce.
    const QJsonObject first = DMGApi::shared().signature();
    const QJsonObject second = DMGApi::shared().signature();
    EXPECT_NE(first.value("noncestr"), second.value("noncestr"));
    EXPECT_NE(first.value("sign"), second.value("sign"));
    EXPECT_EQ(first.value("packageName").toString(), "io.tamberlo.Tamberlo");
    EXPECT_EQ(first.value("head").toObject().value("packagename"), first.value("packageName"));
    EXPECT_EQ(first.value("head").toObject().value("versioncode").toString(), "0.1.0");
    // The sign is recomputed from the body's own noncestr and timestamp, which ties signature() to
    // getSignature().
    EXPECT_EQ(first.value("sign").toString().toStdString(),
              DMGApi::shared().getSignature(first.value("noncestr").toString().toStdString(),
                                            first.value("timestamp").toString().toStdString()));
}

TEST(AccountApi, EachOperationIsASignedPostTheServiceAccepts) {
    accounttest::AccountServer service;
    // Each row gives the path, how to send the operation, and the fields of its own that the body
    // must carry.
    struct Case {
        std::string path;
        std::function<void(DMGApi::Completion)> send;
        QJsonObject own;
    };
    // fetchSmsCode appears twice on the same path: true chooses smsType "1" and false chooses "2".
    const std::vector<Case> cases{
        {accounttest::loginPath, [](auto c) { DMGApi::shared().loginWithPhone("13800138000", "pw-123456", c); },
         {{"mobile", "13800138000"}, {"password", "pw-123456"}}},
        {accounttest::smsLoginPath, [](auto c) { DMGApi::shared().loginWithPhone("13800138000", DMGApi::SmsCode{"1234"}, c); },
         {{"mobile", "13800138000"}, {"securityCode", "1234"}}},
        {accounttest::tokenLoginPath, [](auto c) { DMGApi::shared().loginWithToken("T1", c); }, {{"accessToken", "T1"}}},
        {accounttest::fetchCodePath, [](auto c) { DMGApi::shared().fetchSmsCode("13800138000", true, c); },
         {{"mobile", "13800138000"}, {"smsType", "1"}}},
        {accounttest::fetchCodePath, [](auto c) { DMGApi::shared().fetchSmsCode("13800138000", false, c); },
         {{"mobile", "13800138000"}, {"smsType", "2"}}},
        {accounttest::verifyPath, [](auto c) { DMGApi::shared().verifyPhone("13800138000", "5678", c); },
         {{"mobile", "13800138000"}, {"securityCode", "5678"}}},
        {accounttest::resetPath, [](auto c) { DMGApi::shared().resetWithPhone("13800138000", "abc123", c); },
         {{"mobile", "13800138000"}, {"password", "abc123"}}},
    };
    // Counts the requests already checked per path, so the second fetchCodePath row looks at the
    // second post, not the first.
    std::map<std::string, std::size_t> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A success reply whose msg is non-ASCII, to check that message() hands it back intact.
        service.server.script(c.path, {}, accounttest::AccountServer::reply(R"({"succ":true,"msg":"好"})"));
        Outcome outcome;
        c.send(outcome.completion());
        ASSERT_TRUE(outcome.wait());
        // Runs the loop 50 ms longer with a predicate that is never true, so a late second
        // completion would show in calls.
        runLoopUntil([] { return false; }, 0.05);
        EXPECT_EQ(outcome.calls.load(), 1);
        EXPECT_FALSE(outcome.error.has_value());
        ASSERT_TRUE(outcome.reply.has_value());
        EXPECT_TRUE(DMGApi::isSuccess(outcome.reply));
        EXPECT_EQ(DMGApi::message(outcome.reply), "好");
        // The completion runs off the main thread, on the client's own completion queue.
        EXPECT_FALSE(outcome.onMain);
        EXPECT_TRUE(outcome.onClientQueue);
        const auto requests = service.server.requests(c.path);
        const std::size_t n = seen[c.path]++;
        ASSERT_EQ(requests.size(), n + 1);
        EXPECT_EQ(requests[n].method, "POST");
        // A newline anywhere in the body would mean indented rather than compact JSON.
        EXPECT_EQ(requests[n].body.find('\n'), std::string::npos) << "compact JSON";
        const QJsonObject body = service.body(c.path, n);
        // Only the row's own fields are compared; the signature is checked by the service.
        for (const QString& key : c.own.keys()) EXPECT_EQ(body.value(key), c.own.value(key)) << key.toStdString();
    }
    // The service lists every request it refused; gtest streams the message only when the check
    // fails, so front() is not read on an empty list.
    EXPECT_TRUE(service.refusals.empty()) << service.refusals.front();
}

TEST(AccountApi, RepliesOfEveryShapeEndInOneCompletion) {
    accounttest::AccountServer service;
    using Reply = FakeHttpServer::Reply;
    struct Case {
        const char* name;
        Reply reply;
        bool error;
        bool hasReply;
    };
    // A JSON object yields a reply whatever the status; any other body yields neither; of these
    // rows only the reset and the oversized body are errors.
    const std::vector<Case> cases{
        // Reset once the request is read: an error, and the post went out once (a second post of a
        // sign-in, or of a code request, would be a second sign-in or a second SMS).
        {"reset", Reply::of(Reply::Kind::reset), true, false},
        {"500 with an object", Reply::status(500, "application/json", R"({"succ":false,"msg":"密码错误"})"), false, true},
        {"plain text", Reply::status(200, "text/plain", "oops"), false, false},
        {"a list", Reply::status(200, "application/json", "[]"), false, false},
        {"a bare string", Reply::status(200, "application/json", "\"x\""), false, false},
        {"empty", Reply::status(200, "application/json", ""), false, false},
        {"3 MB", Reply::of(Reply::Kind::huge), true, false},  // over the size cap: a failure
        {"succ yes", Reply::status(200, "application/json", R"({"succ":"yes","msg":"m"})"), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.server.script(accounttest::loginPath, {c.reply});
        // Counted before the send, so the check for exactly one new post does not depend on
        // earlier rows.
        const std::size_t before = service.server.requests(accounttest::loginPath).size();
        Outcome outcome;
        DMGApi::shared().loginWithPhone("13800138000", "pw", outcome.completion());
        ASSERT_TRUE(outcome.wait());
        runLoopUntil([] { return false; }, 0.05);
        EXPECT_EQ(outcome.calls.load(), 1);
        // Exactly one post per case: no reply shape, the reset included, makes the client send
        // again.
        EXPECT_EQ(service.server.requests(accounttest::loginPath).size(), before + 1);
        EXPECT_EQ(outcome.error.has_value(), c.error);
        EXPECT_EQ(outcome.reply.has_value(), c.hasReply);
        // No row is a success: the 500 carries succ false, and the string "yes" does not count as
        // succ.
        EXPECT_FALSE(DMGApi::isSuccess(outcome.reply));
    }
    EXPECT_TRUE(service.refusals.empty());
}

TEST(AccountApi, RefusedConnectionAndPlainHttpToAnotherHostAreErrors) {
    accounttest::AccountServer service;
    // A refused connection and plain http to a remote host must both end in an error with no
    // reply.
    for (const std::string& origin : {FakeHttpServer::refusingOrigin(), std::string("http://account.example.com")}) {
        SCOPED_TRACE(origin);
        ::setenv("TAMBERLO_ACCOUNT_URL", origin.c_str(), 1);
        // The origin changes between sends, so the client reads TAMBERLO_ACCOUNT_URL for each
        // request.
        Outcome outcome;
        DMGApi::shared().loginWithToken("T", outcome.completion());
        ASSERT_TRUE(outcome.wait());
        EXPECT_TRUE(outcome.error.has_value());
        EXPECT_FALSE(outcome.reply.has_value());
        EXPECT_FALSE(outcome.onMain);
    }
}

// A reply cannot write log lines of its own, and an origin's credentials never reach the log.
TEST(AccountApi, ForgedMessageStaysOnItsLineAndOriginCredentialsAreLeftOut) {
    accounttest::AccountServer service;
    const std::string origin = service.server.origin();
    const std::string withUser = "http://acct-user:acct-pw@" + origin.substr(std::string("http://").size());
    ::setenv("TAMBERLO_ACCOUNT_URL", withUser.c_str(), 1);
    // The msg holds a raw newline followed by text shaped like a log line.
    service.server.script(accounttest::loginPath,
                          {accounttest::AccountServer::reply(R"({"succ":true,"msg":"ok\nFAKE LOG LINE token=leak"})")});
    Outcome outcome;
    DMGApi::shared().loginWithPhone("13800138000", "pw-123456", outcome.completion());
    ASSERT_TRUE(outcome.wait());
    ::setenv("TAMBERLO_ACCOUNT_URL", origin.c_str(), 1);
    // The caller gets the message as the service sent it; only the log escapes it.
    EXPECT_EQ(DMGApi::message(outcome.reply), "ok\nFAKE LOG LINE token=leak");  // the reply itself is untouched

    // In the log file the newline appears as a backslash and an n inside the msg= field, so no
    // line starts with the forged text.
    const std::string file = testsupport::readFile(platform::LogSink::filePath());
    EXPECT_EQ(file.find("\nFAKE LOG LINE"), std::string::npos);
    EXPECT_NE(file.find("msg=ok\\nFAKE LOG LINE token=leak"), std::string::npos);
    EXPECT_EQ(file.find("acct-pw"), std::string::npos);
    EXPECT_EQ(file.find("acct-user"), std::string::npos);
}

TEST(AccountApi, LogLinesHoldNeitherTokenNorPasswordNorBody) {
    accounttest::AccountServer service;
    platform::LogSink::clear();
    service.server.script(accounttest::loginPath, {accounttest::AccountServer::reply(
                                                      R"({"succ":true,"msg":"登录成功","data":{"accessToken":"TOKEN-B7-SECRET","mobile":"13800138000","userId":"u1"}})")});
    Outcome outcome;
    DMGApi::shared().loginWithPhone("13800138000", "pw-123456", outcome.completion());
    ASSERT_TRUE(outcome.wait());
    bool logged = false;
    // Every entry is checked for the reply's token and the request's password, not just the entry
    // that names the path.
    for (const auto& entry : platform::LogSink::entries()) {
        EXPECT_EQ(entry.message.find("TOKEN-B7-SECRET"), std::string::npos) << entry.message;
        EXPECT_EQ(entry.message.find("pw-123456"), std::string::npos) << entry.message;
        // The entry that names the login path must sum up the reply as status, succ and msg.
        if (entry.message.find(accounttest::loginPath) != std::string::npos) {
            logged = true;
            EXPECT_NE(entry.message.find("status=200 succ=1 msg=登录成功"), std::string::npos) << entry.message;
        }
    }
    EXPECT_TRUE(logged);
}
