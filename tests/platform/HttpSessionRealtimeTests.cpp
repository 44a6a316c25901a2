// The HTTP session's clocks: a reply head bounded as a whole, and a quit that waits on no peer and
// on no name lookup, so that the process ends at once whatever the network does.
#include "platform/network/HttpSession.h"
#include "main/TestSupport.h"
#include "platform/support/LoopbackHttp.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

using platform::HttpError;
using platform::HttpResponse;
using platform::HttpSession;
using testsupport::RawHttpServer;

using Outcome = testsupport::HttpOutcome;
using testsupport::recordInto;

// Bytes that keep coming keep a request from falling idle, but a head still incomplete at the
// head bound fails the request there; a body may take longer, a byte at a time.
TEST(HttpSessionRealtime, AHeadTricklingAByteASecondFailsAtTheHeadBound) {
    RawHttpServer server;
    server.script("/slow-head", RawHttpServer::trickle("HTTP/1.1 200 OK\r\nX-Slow: " + std::string(100, 'x') + "\r\n\r\n", 1000));
    RawHttpServer::Script slowBody = RawHttpServer::trickle("hello", 1000);
    slowBody.steps.insert(slowBody.steps.begin(), {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"});
    server.script("/slow-body", slowBody);
    HttpSession::Configuration configuration;
    configuration.headTimeout = 3.0;
    configuration.idleTimeout = 60.0;
    configuration.requestCeiling = 300.0;
    HttpSession session(configuration);
    Outcome head, body;
    const auto started = std::chrono::steady_clock::now();
    session.post(server.origin() + "/slow-head", "{}", {}, recordInto(head));
    session.post(server.origin() + "/slow-body", "{}", {}, recordInto(body));
    ASSERT_TRUE(testsupport::spinUntil([&] { return head.calls > 0 && body.calls > 0; }, 30));
    const double headSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(head.response.error);
    EXPECT_EQ(head.response.error->code, HttpError::Code::timedOut);
    EXPECT_NE(head.response.error->message.find("reply head"), std::string::npos) << head.response.error->message;
    EXPECT_GE(headSeconds, 3.0);
    EXPECT_FALSE(body.response.error) << body.response.error->message;
    EXPECT_EQ(body.response.body, "hello");
    testsupport::spinUntil([] { return false; }, 0.2);
    EXPECT_EQ(head.calls, 1);
    EXPECT_EQ(body.calls, 1);
}

#ifdef TAMBERLO_HANGING_LOOKUP_SHIM
// Run by the next test in a child process whose name lookups of *.hangs.test never return: a
// request whose lookup hangs times out like any other and leaves the session able to send; at the
// quit the one still looking up ends cancelled, and the process ends after main returns.
TEST(HttpSessionRealtime, DISABLED_ChildQuitsWhileANameLookupHangs) {
    const auto hung = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "tamberlo_hung_lookups"));
    ASSERT_TRUE(hung) << "the lookup shim is not loaded";
    RawHttpServer server;
    HttpSession::Configuration quick;
    quick.idleTimeout = 0.5;
    HttpSession quickSession(quick);
    Outcome timedOut, after, cancelled;
    quickSession.post("https://first.hangs.test/x", "{}", {}, recordInto(timedOut));
    ASSERT_TRUE(testsupport::spinUntil([&] { return timedOut.calls > 0; }, 20));
    ASSERT_TRUE(timedOut.response.error);
    EXPECT_EQ(timedOut.response.error->code, HttpError::Code::timedOut);
    quickSession.post(server.origin() + "/after", "{}", {}, recordInto(after));
    ASSERT_TRUE(testsupport::spinUntil([&] { return after.calls > 0; }, 20));
    EXPECT_EQ(after.response.statusCode, 200);

    {
        HttpSession session;
        session.post("https://second.hangs.test/x", "{}", {}, recordInto(cancelled));
    }
    // The application quits as soon as the second lookup hangs.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (hung() < 2) return;
        poll.stop();
        std::printf("quitting\n");
        std::fflush(stdout);
        QCoreApplication::quit();
    });
    poll.start(10);
    QCoreApplication::exec();
    EXPECT_EQ(cancelled.calls, 1);
    ASSERT_TRUE(cancelled.response.error);
    EXPECT_EQ(cancelled.response.error->code, HttpError::Code::cancelled);
}

TEST(HttpSessionRealtime, TheProcessEndsWithinTwoSecondsOfTheQuitWhileANameLookupNeverAnswers) {
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LD_PRELOAD", TAMBERLO_HANGING_LOOKUP_SHIM);
    const QString asan = environment.value("ASAN_OPTIONS");
    environment.insert("ASAN_OPTIONS", asan + (asan.isEmpty() ? "" : ":") + "verify_asan_link_order=0");
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start("/proc/self/exe", {"--gtest_also_run_disabled_tests",
                                   "--gtest_filter=HttpSessionRealtime.DISABLED_ChildQuitsWhileANameLookupHangs"});
    ASSERT_TRUE(child.waitForStarted(10000));
    QByteArray output;
    while (!output.contains("quitting\n") && child.state() == QProcess::Running) {
        child.waitForReadyRead(100);
        output += child.readAllStandardOutput();
    }
    const auto quit = std::chrono::steady_clock::now();
    const bool ended = child.waitForFinished(10000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - quit).count();
    if (!ended) child.kill(), child.waitForFinished(5000);
    output += child.readAllStandardOutput();
    ASSERT_TRUE(output.contains("quitting\n")) << output.toStdString() << child.readAllStandardError().toStdString();
    ASSERT_TRUE(ended) << "the process still runs 10 s after the quit";
    EXPECT_LT(seconds, 2.0);
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}
#endif
