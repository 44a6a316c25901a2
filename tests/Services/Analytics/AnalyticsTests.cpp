// The web-analytics client: hits, their encoding, the stored queue and its batches.
#include "Services/Analytics/AnalyticsStore.h"
#include "Services/Analytics/KKGAFields.h"
#include "Services/Analytics/KKGADictionaryBuilder.h"
#include "Services/Analytics/KKGASystemInfo.h"
#include "Services/Analytics/KKWebAnalytics.h"
#include "Services/Analytics/RKTracker.h"
#include "Services/Analytics/TrackManager.h"
#include "Services/Analytics/support/OnlineFixtures.h"
#include "main/TestSupport.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/OSLog.h"
#include "platform/foundation/UserDefaults.h"
#include "support/FakeHttpServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

using namespace tamberlo;
using testsupport::FakeHttpServer;
using Kind = FakeHttpServer::Reply::Kind;

// Each factory's hit is compared field by field with its expected dictionary, and an observer
// counts notifications so that one factory call plus one build adds exactly one post. Optional
// fields appear in a hit only when they are given.
TEST(AnalyticsBuilder, EachFactoryFillsItsParametersAndAnnouncesTheHitOnce) {
    using B = KKGADictionaryBuilder;
    const std::string s = "s";
    struct Case {
        std::function<std::unique_ptr<B>()> make;
        KKGAHit expected;
    };
    // The event is covered twice: with label and value absent, "el" and "ev" are left out of the
    // hit rather than sent empty; with them given, the value keeps its integer type, int64_t 1 and
    // not the text "1".
    const std::vector<Case> cases{
        {[] { return B::createScreenView(std::string("Home")); },
         {{"t", std::string("appview")}, {"an", std::string("Tamberlo")}, {"av", std::string("1")}, {"cd", std::string("Home")}}},
        {[] { return B::createPageViewWithName(std::string("T"), std::string("h.example"), std::string("/p")); },
         {{"t", std::string("pageview")}, {"dt", std::string("T")}, {"dh", std::string("h.example")}, {"dp", std::string("/p")}}},
        {[] { return B::createEventWithCategory(std::string("c"), std::string("a"), std::nullopt, std::nullopt); },
         {{"t", std::string("event")}, {"ec", std::string("c")}, {"ea", std::string("a")}}},
        {[] { return B::createEventWithCategory(std::string("c"), std::string("a"), std::string("l"), int64_t(1)); },
         {{"t", std::string("event")}, {"ec", std::string("c")}, {"ea", std::string("a")}, {"el", std::string("l")}, {"ev", int64_t(1)}}},
        {[] { return B::createTransaction(std::string("T1"), std::string("shop"), 9.5, 1.0, 0.5, std::nullopt); },
         {{"t", std::string("transaction")}, {"ti", std::string("T1")}, {"ta", std::string("shop")}, {"tr", 9.5}, {"ts", 1.0}, {"tt", 0.5}}},
        {[] { return B::createItem(std::string("T1"), std::string("n"), std::string("SKU"), std::string("cat"), 2.5, int64_t(3), std::string("CNY")); },
         {{"t", std::string("item")}, {"ti", std::string("T1")}, {"in", std::string("n")}, {"ic", std::string("SKU")},
          {"iv", std::string("cat")}, {"ip", 2.5}, {"iq", int64_t(3)}, {"cu", std::string("CNY")}}},
        {[] { return B::createSocialWithNetwork(std::string("net"), std::string("like"), std::string("x")); },
         {{"t", std::string("social")}, {"sn", std::string("net")}, {"sa", std::string("like")}, {"st", std::string("x")}}},
        {[] { return B::createTimingWithCategory(std::string("c"), int64_t(1500), std::string("load"), std::string("l")); },
         {{"t", std::string("timing")}, {"utc", std::string("c")}, {"utt", int64_t(1500)}, {"utv", std::string("load")}, {"utl", std::string("l")}}},
        {[] { return B::createExceptionWithDescription(std::string("boom"), int64_t(1)); },
         {{"t", std::string("exception")}, {"exd", std::string("boom")}, {"exf", int64_t(1)}}},
    };
    // Filled by reference from the observer's lambda, so the observer has to be gone before this
    // vector is destroyed at the end of the test.
    std::vector<platform::Notification> posted;
    auto& center = platform::NotificationCenter::defaultCenter();
    // Registered before any builder is made, so the post from the first case is caught; the token
    // is what removes this one observer later.
    const auto token = center.addObserver(B::analyticsEventNotification,
                                          [&](const platform::Notification& n) { posted.push_back(n); });
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto builder = cases[i].make();
        EXPECT_EQ(builder->build(), cases[i].expected) << i;
        // ASSERT and not EXPECT: if a case posted zero or two notifications, posted.back() below
        // would read the wrong case's post or an empty vector.
        ASSERT_EQ(posted.size(), i + 1);
        EXPECT_EQ(posted.back().userInfo, cases[i].expected) << i;
        // The notification's object is the builder itself, compared by address, so an observer can
        // tell which builder announced the hit.
        EXPECT_EQ(posted.back().object, builder.get());
    }
    // Without this the center would keep a lambda that refers to the local vector and would write
    // into freed memory when a later test makes a builder.
    center.removeObserver(token);

    KKGADictionaryBuilder builder;
    builder.set(std::string("x"), "ec");
    // Setting a key to nullopt removes it: get then returns nullopt, not the earlier "x" and not
    // an empty string.
    builder.set(std::nullopt, "ec");
    EXPECT_EQ(builder.get("ec"), std::nullopt);
    // The index follows the prefix in decimal with no offset, so index 0 gives "cd0".
    EXPECT_EQ(KKGAFields::customDimensionForIndex(0), "cd0");
    // 18446744073709551615 is the largest 64-bit unsigned value; all twenty digits come out, so
    // the index is neither narrowed nor wrapped on its way to text.
    EXPECT_EQ(KKGAFields::customMetricForIndex(18446744073709551615ull), "cm18446744073709551615");
}

// These cases show what is escaped. A space becomes %20, not '+'. '&', '+' and '%' are escaped,
// while '=' inside a value is left as is. A line feed becomes %0A, so a hit stays on one line of a
// batch body. Other text is escaped byte by byte as UTF-8 with upper-case hex.
TEST(AnalyticsForm, OneHitIsOneLineOfEscapedPairs) {
    // The fourth case's characters pass through unchanged, '/', '?', ':', '@' and '=' among them;
    // the fifth case's are escaped. Integers print in decimal and doubles in short form, 2.5 as
    // "2.5".
    const std::vector<std::pair<KKGAValue, std::string>> values{
        {std::string("a b&c+d=e%f"), "a%20b%26c%2Bd=e%25f"},
        {std::string("two\nlines"), "two%0Alines"},
        {std::string("按钮点击"), "%E6%8C%89%E9%92%AE%E7%82%B9%E5%87%BB"},
        {std::string("-_.!~*'();/?:@=$,"), "-_.!~*'();/?:@=$,"},
        {std::string("#[]\"<>\\"), "%23%5B%5D%22%3C%3E%5C"},
        {int64_t(1), "1"},
        {2.5, "2.5"},
    };
    // Each value sits alone under the key "k", so the expected text is "k=" followed by that
    // value's encoding; the streamed text names a failing case.
    for (const auto& [value, text] : values)
        EXPECT_EQ(KKWebAnalytics::stringAsWWWURLEncodedFormFromDictionary({{"k", value}}), "k=" + text) << text;
    // With two keys the pairs are joined by '&' in key order, and keys are escaped like values: "b
    // c" becomes "b%20c".
    EXPECT_EQ(KKWebAnalytics::stringAsWWWURLEncodedFormFromDictionary({{"a", int64_t(1)}, {"b c", std::string("2")}}),
              "a=1&b%20c=2");
}

TEST(AnalyticsSystemInfo, UserAgentAndScreenTexts) {
    onlinetest::FixedFacts facts;
    // This exact text holds only with the facts FixedFacts sets up; the lines after it replace
    // single facts through SystemFacts::current().
    EXPECT_EQ(buildKKGAUserAgentString(), "Pinemoth/1 (Macintosh; Intel Mac OS X 12_0_0; Just an Apple Computer)");
    auto& current = platform::SystemFacts::current();
    // VERSION_ID "22.04" becomes "22_4_0" in the agent: the parts are read as numbers, so the
    // leading zero of "04" goes, and a missing third part is filled with 0.
    current.osRelease = [] { return std::map<std::string, std::string>{{"VERSION_ID", "22.04"}}; };
    current.productName = [] { return std::string("ThinkPad X1"); };
    EXPECT_EQ(buildKKGAUserAgentString(), "Pinemoth/1 (Macintosh; Intel Mac OS X 22_4_0; ThinkPad X1)");
    // With no release facts at all, the version falls back to "0_0_0".
    current.osRelease = [] { return std::map<std::string, std::string>{}; };
    platform::Bundle::main().setInfoDictionaryForTesting({{"CFBundleName", "Tamberlo"}});
    // With an info dictionary that has no version key, the text "(null)" is written where the app
    // version would be.
    EXPECT_EQ(buildKKGAUserAgentString(), "Pinemoth/(null) (Macintosh; Intel Mac OS X 0_0_0; ThinkPad X1)");
    EXPECT_EQ(KKGASystemInfo::appName(), "Tamberlo");
    // Restored before the cached-agent check, so the bundle change does not reach later tests.
    platform::Bundle::main().restoreInfoDictionary();
    // Built once per process.
    EXPECT_EQ(KKGAUserAgentString(), KKGAUserAgentString());

    // The machine name decides the processor word: both x86 names give "Intel", ppc64le gives
    // "PowerPC", aarch64 gives "Unknown", and no machine name at all gives the longer "an Unknown
    // Processor".
    const std::vector<std::pair<std::optional<std::string>, std::string>> cpus{
        {"x86_64", "Intel"}, {"i686", "Intel"}, {"ppc64le", "PowerPC"}, {"aarch64", "Unknown"}, {std::nullopt, "an Unknown Processor"}};
    for (const auto& [machine, type] : cpus) {
        current.machine = [machine] { return machine; };
        EXPECT_EQ(KKGASystemInfo::CPUType(), type);
    }
    // The depths fall into buckets: 24 and 32 both report "24-bits", 48 and 64 "64-bits", 96 and
    // 128 "128-bits", and 16 reports nothing. The resolution text is width "x" height whatever the
    // depth.
    const std::vector<std::pair<int, std::optional<std::string>>> depths{
        {24, "24-bits"}, {32, "24-bits"}, {48, "64-bits"}, {64, "64-bits"}, {96, "128-bits"}, {128, "128-bits"}, {16, std::nullopt}};
    for (const auto& [depth, text] : depths) {
        current.mainScreen = [depth] { return std::optional<platform::ScreenFacts>({1440, 900, depth}); };
        EXPECT_EQ(KKGASystemInfo::screenDepthString(), text) << depth;
        EXPECT_EQ(KKGASystemInfo::screenResolutionString(), "1440x900");
    }
    // No GUI application in this test binary: no screen.
    platform::restoreSystemFacts();
    // Once restoreSystemFacts has run, this binary has no screen, so the resolution falls back to
    // "0x0" and the depth to nullopt.
    EXPECT_EQ(KKGASystemInfo::screenResolutionString(), "0x0");
    EXPECT_EQ(KKGASystemInfo::screenDepthString(), std::nullopt);
}

namespace {

// Points the shared client at a fresh fake collector for the life of one test, through the
// environment variable the client reads, and sets the tracking ID that completed hits must carry.
struct CollectServer {
    FakeHttpServer server;
    CollectServer() {
        ::setenv("TAMBERLO_COLLECT_URL", server.origin().c_str(), 1);
        KKWebAnalytics::sharedInstance().setTrackingID("UA-12345-1");
    }
    // Only the variable is removed; the tracking ID set above stays on the shared client for the
    // tests that follow.
    ~CollectServer() { ::unsetenv("TAMBERLO_COLLECT_URL"); }
};

// Row ids are dropped, and only each record's text is compared, in the order records() gives.
std::vector<std::string> storedLines() {
    std::vector<std::string> lines;
    for (const auto& [row, text] : AnalyticsStore::shared().records()) lines.push_back(text);
    return lines;
}

// The client once the batch an earlier test left in flight has ended (its server is gone).
KKWebAnalytics& idleClient() {
    // Dispatch refuses while a batch is in flight, so the wait, with its longer limit of 90, lets
    // a request to an earlier test's vanished server fail first.
    auto& client = KKWebAnalytics::sharedInstance();
    EXPECT_TRUE(testsupport::runLoopUntil([&] { return !client.isBatchInFlight(); }, 90));
    return client;
}

// Every hit sent here shares one category and label, so tests tell hits apart only by action,
// found as "ea=" in the stored and posted text.
void sendEvent(const std::string& action) {
    KKWebAnalytics::sharedInstance().send(
        KKGADictionaryBuilder::createEventWithCategory(std::string("按钮点击"), action, std::string("VC_Home"), std::nullopt)->build());
}

}  // namespace

// send completes a hit before storing it. The given version 7 becomes 1, the given tracking ID is
// replaced by the configured one, "ul" becomes "en", and "cid" and "sr" are added. The stored line
// lists its pairs in key order.
TEST(AnalyticsQueue, HitsAreCompletedAndStoredBeforeSendReturns) {
    CollectServer collect;
    auto& client = KKWebAnalytics::sharedInstance();
    // No row is waiting yet, so dispatch reports false; later tests read true as "a batch left".
    EXPECT_FALSE(client.dispatch());  // an empty queue sends nothing
    client.send({{"t", std::string("event")}, {"v", int64_t(7)}, {"tid", std::string("other")}, {"ul", std::string("xx")},
                 {"ea", std::string("a b")}});
    const auto lines = storedLines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string clientID = client.clientID();
    // 36 characters is the length of a hyphenated UUID written as text.
    EXPECT_EQ(clientID.size(), 36u);
    EXPECT_EQ(lines[0], "cid=" + clientID + "&ea=a%20b&sr=0x0&t=event&tid=UA-12345-1&ul=en&v=1");
    // The same ID is kept under clientIDKey in the standard user defaults.
    EXPECT_EQ(platform::UserDefaults::standardUserDefaults().stringForKey(KKWebAnalytics::clientIDKey), clientID);

    // From another thread: stored in the main loop's next turn.
    std::thread([] { sendEvent("Action_Add"); }).join();
    EXPECT_TRUE(testsupport::runLoopUntil([] { return storedLines().size() == 2; }));
}

// Each case sends two hits, dispatches them as one batch, and then checks whether the scripted
// reply deleted those two rows or kept them.
TEST(AnalyticsQueue, WhatABatchReplyDoesWithTheRowsItCarried) {
    CollectServer collect;
    auto& client = KKWebAnalytics::sharedInstance();
    struct Case {
        FakeHttpServer::Reply reply;
        bool rowsKept;
    };
    // A 429 with a one-hour Retry-After is one of the keep cases: its two rows survive the reply.
    FakeHttpServer::Reply later = FakeHttpServer::Reply::status(429);
    later.headers = {{"Retry-After", "3600"}};
    // Kept on 5xx, 408, 429 and no answer; deleted on 2xx and on any status the collector will
    // never change its mind about.
    const std::vector<Case> cases{
        {FakeHttpServer::Reply::status(200), false},       {FakeHttpServer::Reply::status(204, "", ""), false},
        {FakeHttpServer::Reply::status(500), true},        {FakeHttpServer::Reply::status(503), true},
        {FakeHttpServer::Reply::status(408), true},        {later, true},
        {FakeHttpServer::Reply::of(Kind::reset), true},    {FakeHttpServer::Reply::status(404), false},
        {FakeHttpServer::Reply::status(400), false},       {FakeHttpServer::Reply::status(400), false},
        {FakeHttpServer::Reply::status(301), false},       {FakeHttpServer::Reply::status(302), false},
    };
    // Cleared once, before all cases, so the log counts at the end cover every case of this test
    // and nothing earlier.
    platform::LogSink::clear();
    for (size_t i = 0; i < cases.size(); ++i) {
        // The queue is emptied before each case, so only this case's rows are counted: the two
        // carried plus the one sent mid-flight.
        AnalyticsStore::shared().deleteRecords([] {
            std::vector<int64_t> all;
            for (const auto& [row, text] : AnalyticsStore::shared().records()) all.push_back(row);
            return all;
        }(), AnalyticsStore::shared().epoch());
        collect.server.script("/batch", {}, cases[i].reply);
        const std::size_t before = collect.server.requests("/batch").size();
        sendEvent("first");
        sendEvent("second");
        // The first dispatch claims both rows and starts a post; the second finds that batch in
        // flight and declines.
        ASSERT_TRUE(client.dispatch()) << i;
        EXPECT_FALSE(client.dispatch()) << i;  // one batch at a time
        sendEvent("while in flight");          // not carried, so never deleted by this reply
        ASSERT_TRUE(testsupport::runLoopUntil([&] { return !client.isBatchInFlight(); })) << i;
        // One post for the one attempt, a reset after the request included.
        ASSERT_EQ(collect.server.requests("/batch").size(), before + 1) << i;
        const auto batch = collect.server.requests("/batch").back();
        const auto lines = storedLines();
        // Kept rows leave three lines, the two carried plus the mid-flight hit; deleted rows leave
        // only the mid-flight hit. In both cases that hit is last.
        EXPECT_EQ(lines.size(), cases[i].rowsKept ? 3u : 1u) << i;
        EXPECT_NE(lines.back().find("while%20in%20flight"), std::string::npos) << i;
        // Every line of the body ends with a line feed, in the order the hits were sent.
        EXPECT_EQ(std::count(batch.body.begin(), batch.body.end(), '\n'), 2) << i;
        EXPECT_EQ(batch.body.back(), '\n');
        EXPECT_LT(batch.body.find("ea=first"), batch.body.find("ea=second"));
        // The post carries the same agent text that the client computes once per process.
        EXPECT_EQ(batch.headers.at("user-agent"), KKGAUserAgentString());
    }
    // A batch the collector will never take is said once per status; a redirect is never followed.
    for (const char* status : {"400", "301", "302"}) {
        const auto entries = platform::LogSink::entries();
        EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                                [&](const auto& e) { return e.message.find(std::string(" with ") + status) != std::string::npos; }),
                  1)
            << status;
    }
}

// Going out at start is checked from the shell (tools/online-scenarios.sh, the third scenario).
TEST(AnalyticsQueue, TheQueueGoesOutOnTheTimer) {
    // Nothing here calls dispatch: the interval set below is what sends the batches, first for the
    // waiting hit, then for one sent after the queue emptied.
    CollectServer collect;
    sendEvent("waiting");
    auto& client = KKWebAnalytics::sharedInstance();
    client.setDispatchInterval(0.3);
    ASSERT_TRUE(collect.server.waitForRequests("/batch", 1));
    // The rows go only once the collector's reply is handled, so the second hit is sent to an
    // empty queue and must arrive in a later batch.
    ASSERT_TRUE(testsupport::runLoopUntil([] { return storedLines().empty(); }));
    sendEvent("later");
    ASSERT_TRUE(collect.server.waitForRequests("/batch", 2));
    // Paused so the timer does not keep posting during later tests, which dispatch by hand.
    client.pauseDispatching();
    EXPECT_NE(collect.server.requests("/batch")[1].body.find("ea=later"), std::string::npos);
}

// Both servers stall: the batch post never gets an answer, and the log posts get theirs a little
// at a time. A 10 ms timer records the widest gap between its ticks, which stays under 500 ms only
// if no network wait runs on the main loop.
TEST(AnalyticsQueue, TheMainLoopKeepsItsPaceWhileTheServersStall) {
    FakeHttpServer server;
    server.script("/batch", {}, FakeHttpServer::Reply::of(Kind::hang));
    server.script("/api/log/receive", {}, FakeHttpServer::Reply::of(Kind::trickle));
    ::setenv("TAMBERLO_COLLECT_URL", server.origin().c_str(), 1);
    ::setenv("TAMBERLO_EVENTLOG_URL", server.origin().c_str(), 1);
    sendEvent("a");
    // idleClient waits out any earlier batch, so this dispatch really starts a post to the hanging
    // server.
    ASSERT_TRUE(idleClient().dispatch());
    // These two tracker calls are the posts to the log endpoint that the wait below expects to see
    // at least twice.
    RKTracker::TrackEvent("button_click", QJsonObject{{"page_name", "p"}});
    RKTracker::TrackImportantEvent("np_callback_event", QJsonObject{{"active_time", 1}});

    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, widest = 0;
    QTimer heartbeat;
    // A blocked main loop would show here as one long gap between consecutive ticks.
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        widest = std::max(widest, now - last);
        last = now;
    });
    heartbeat.start(10);
    testsupport::runLoop(3.0);
    // The loop keeps its pace at least until every request has reached the stalling servers, which
    // a loaded machine may take longer than the three seconds to send.
    EXPECT_TRUE(testsupport::runLoopUntil([&] {
        return server.requests("/batch").size() >= 1 && server.requests("/api/log/receive").size() >= 2;
    }));
    heartbeat.stop();
    EXPECT_GE(server.requests("/batch").size(), 1u);
    EXPECT_GE(server.requests("/api/log/receive").size(), 2u);
    EXPECT_LT(widest, 500);
    ::unsetenv("TAMBERLO_COLLECT_URL");
    ::unsetenv("TAMBERLO_EVENTLOG_URL");
}

namespace {
// The store is reset first, so its next use reopens it under the conditions the test has just
// arranged, and every error that open reports lands in this list. The destructor removes the
// presenter before resetting again, so no later error reaches a destroyed object.
struct PresentedErrors {
    std::vector<platform::NSError> errors;
    PresentedErrors() {
        AnalyticsStore::shared().resetForTesting();
        AnalyticsStore::shared().setErrorPresenter([this](const platform::NSError& e) { errors.push_back(e); });
    }
    ~PresentedErrors() {
        AnalyticsStore::shared().setErrorPresenter(nullptr);
        AnalyticsStore::shared().resetForTesting();
    }
};
}  // namespace

// A plain file sits where the data folder belongs, so the folder cannot be made; two sends must
// still give one presented error and two stored hits.
TEST(AnalyticsStoreErrors, AFileWhereTheFolderGoesIsPresentedOnceAndNoHitIsLost) {
    const QString folder = QString::fromStdString(KKWebAnalytics::applicationFilesDirectory());
    // The parent is made first, so the blocking file can be created even in a fresh home.
    QDir().mkpath(QFileInfo(folder).path());
    // A real folder left by earlier tests is removed, else the file could not take its place.
    QDir(folder).removeRecursively();
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    PresentedErrors presented;
    sendEvent("one");
    sendEvent("two");
    // Two sends and one presentation: the error is shown once, not once per hit.
    ASSERT_EQ(presented.errors.size(), 1u);
    EXPECT_EQ(presented.errors[0].domain, KKWebAnalyticsErrorDomain);
    EXPECT_EQ(presented.errors[0].code, 101);
    EXPECT_EQ(presented.errors[0].localizedDescription,
              "Expected a folder to store application data, found a file (" + folder.toStdString() + ").");
    EXPECT_FALSE(AnalyticsStore::shared().isOnDisk());
    EXPECT_EQ(storedLines().size(), 2u);  // kept in memory meanwhile

    // Once the folder can be made, the waiting hits move into the file, silently.
    QFile::remove(folder);
    // The move happens on the first send after the file is gone, which is when isOnDisk turns
    // true.
    sendEvent("three");
    EXPECT_TRUE(AnalyticsStore::shared().isOnDisk());
    EXPECT_EQ(storedLines().size(), 3u);
    EXPECT_EQ(presented.errors.size(), 1u);
}

// 4096 bytes of 'j' are not a database. The store moves that file aside under a "corrupt-" name,
// starts a fresh file for the hit, and presents one error.
TEST(AnalyticsStoreErrors, AStoreThatIsNotADatabaseIsMovedAsideAndReplaced) {
    const QString folder = QString::fromStdString(KKWebAnalytics::applicationFilesDirectory());
    QDir().mkpath(folder);
    const QString path = QString::fromStdString(AnalyticsStore::storePath());
    QFile::remove(path);
    QFile junk(path);
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write(QByteArray(4096, 'j'));
    junk.close();
    PresentedErrors presented;
    sendEvent("one");
    EXPECT_EQ(presented.errors.size(), 1u);
    EXPECT_TRUE(AnalyticsStore::shared().isOnDisk());
    EXPECT_EQ(storedLines().size(), 1u);
    // Exactly one moved-aside file, holding the junk bytes unchanged, so nothing of the bad file
    // is lost or rewritten.
    const QStringList aside = QDir(folder).entryList({"WebAnalytics.storedata.corrupt-*"});
    ASSERT_EQ(aside.size(), 1);
    QFile kept(folder + "/" + aside[0]);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray(4096, 'j'));
}

// The store cannot be made under /proc, so both hits stay in memory. Dispatch still posts them as
// one batch of two lines, and the successful reply removes them from memory as it would from the
// file.
TEST(AnalyticsStoreErrors, AFolderThatCannotBeWrittenKeepsTheHitsInMemoryAndStillSendsThem) {
    // /proc refuses new folders even to root: the store can never be built there.
    const std::string data = std::getenv("XDG_DATA_HOME");
    ::setenv("XDG_DATA_HOME", "/proc/tamberlo-no-such-folder", 1);
    PresentedErrors presented;
    CollectServer collect;
    sendEvent("one");
    sendEvent("two");
    EXPECT_EQ(presented.errors.size(), 1u);
    EXPECT_FALSE(AnalyticsStore::shared().isOnDisk());
    auto& client = KKWebAnalytics::sharedInstance();
    ASSERT_TRUE(client.dispatch());
    ASSERT_TRUE(testsupport::runLoopUntil([&] { return !client.isBatchInFlight(); }));
    const auto batches = collect.server.requests("/batch");
    ASSERT_FALSE(batches.empty());
    EXPECT_EQ(std::count(batches.back().body.begin(), batches.back().body.end(), '\n'), 2);
    EXPECT_TRUE(storedLines().empty());
    // The dispatch adds no error to the one from the failed open.
    EXPECT_EQ(presented.errors.size(), 1u);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
}

namespace {
// Writes over one leaf page of a table in the middle of a database file. The file still opens,
// its schema reads and new rows go in at the table's end: only a walk through every page finds it.
void damageAPageInTheMiddle(const QString& path) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    const QByteArray bytes = file.readAll();
    // The file header is 100 bytes, so the page-size bytes read next are present.
    ASSERT_GT(bytes.size(), 100);
    // Bytes 16 and 17 of the SQLite header hold the page size big-endian; the value 1 stands for
    // 65536, which does not fit in two bytes.
    const int size = (uint8_t(bytes[16]) << 8) | uint8_t(bytes[17]);
    const qint64 pageSize = size == 1 ? 65536 : size;
    // Whole pages only: a partial page at the end is not counted.
    const qint64 pages = bytes.size() / pageSize;
    // A first byte of 0x0D marks a table b-tree leaf. Page 0 is excluded because it begins with
    // the file header, not with a page type. A page + 1 past the end also fails this test, so the
    // last page is never chosen.
    const auto tableLeaf = [&](qint64 page) { return page > 0 && page < pages && bytes[page * pageSize] == 0x0D; };
    qint64 chosen = -1;
    // Walks outward from the middle: with 17 pages it tries 8, then 7 and 9, then 6 and 10, and
    // stops at the first page that matches.
    for (qint64 step = 0; step <= pages / 2 && chosen < 0; ++step)
        for (const qint64 page : {pages / 2 - step, pages / 2 + step})
            if (chosen < 0 && tableLeaf(page) && tableLeaf(page + 1)) chosen = page;  // a later leaf takes the inserts
    ASSERT_GE(chosen, 0) << "no table leaf in " << pages << " pages";
    ASSERT_TRUE(file.seek(chosen * pageSize));
    // The whole page is overwritten with 0x5A, and the count written must equal the page size.
    ASSERT_EQ(file.write(QByteArray(pageSize, char(0x5A))), pageSize);
}
}  // namespace

// 400 hits of more than 200 bytes each take the file past 64 KB, so it has many leaf pages. One in
// the middle is overwritten, and the next open must find the damage, move the file aside and
// present an error saying where it went.
TEST(AnalyticsStoreErrors, ADamagedStoreIsMovedAsideAndReplaced) {
    const QString folder = QString::fromStdString(KKWebAnalytics::applicationFilesDirectory());
    const QString path = QString::fromStdString(AnalyticsStore::storePath());
    {
        // The helper's destructor closes the store, which is why everything is in the file once
        // this block ends; the send further down then opens the damaged file afresh.
        PresentedErrors fresh;
        for (int i = 0; i < 400; ++i) sendEvent("filler " + std::to_string(i) + std::string(200, 'f'));
    }  // closed: everything is in the file itself
    // Moved-aside files from other tests are removed, so the count of one at the end refers to
    // this test's file.
    for (const QString& aside : QDir(folder).entryList({"WebAnalytics.storedata.corrupt-*"})) QFile::remove(folder + "/" + aside);
    ASSERT_GT(QFileInfo(path).size(), 64 * 1024);
    damageAPageInTheMiddle(path);  // as by a failing disk
    // A failed ASSERT inside the helper only ends the helper, so the test has to check for it and
    // stop here itself.
    if (HasFatalFailure()) return;
    {
        // The file still opens and takes a row at the end: only the integrity check finds the damage.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "damaged");
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        QSqlQuery query(db);
        EXPECT_TRUE(query.exec("BEGIN"));
        EXPECT_TRUE(query.exec("INSERT INTO Record(text) VALUES ('probe')")) << query.lastError().text().toStdString();
        EXPECT_TRUE(query.exec("ROLLBACK"));
        // quick_check walks every page, and its first result row reads "ok" only for a sound file.
        ASSERT_TRUE(query.exec("PRAGMA quick_check") && query.next());
        EXPECT_NE(query.value(0).toString(), "ok");
    }
    // Called only after db has gone out of scope, so the connection is no longer in use when it is
    // removed.
    QSqlDatabase::removeDatabase("damaged");
    PresentedErrors presented;
    sendEvent("after");
    EXPECT_TRUE(AnalyticsStore::shared().isOnDisk());
    EXPECT_EQ(storedLines().size(), 1u);
    ASSERT_EQ(presented.errors.size(), 1u);
    EXPECT_NE(presented.errors[0].localizedDescription.find("moved to"), std::string::npos);
    EXPECT_EQ(QDir(folder).entryList({"WebAnalytics.storedata.corrupt-*"}).size(), 1);
}

// A long queue's file is checked away from the main thread: found damaged, it is moved aside all
// the same and a fresh file takes the next hits.
TEST(AnalyticsStoreErrors, ADamagedLongQueueIsMovedAsideToo) {
    const QString folder = QString::fromStdString(KKWebAnalytics::applicationFilesDirectory());
    const QString path = QString::fromStdString(AnalyticsStore::storePath());
    auto& store = AnalyticsStore::shared();
    store.resetForTesting();
    // The database and its -wal and -shm side files are removed, so the store starts from nothing.
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(path + suffix);
    for (const QString& aside : QDir(folder).entryList({"WebAnalytics.storedata.corrupt-*"})) QFile::remove(folder + "/" + aside);
    // Opening creates the file and its tables; the reset after it closes the store so the test's
    // own connection can fill it.
    ASSERT_TRUE(store.isOnDisk());
    store.resetForTesting();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "long");
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        QSqlQuery query(db);
        // In DELETE journal mode the committed rows are in the main file when the connection
        // closes, and that file is where the damage goes; one transaction keeps 40000 inserts
        // quick.
        ASSERT_TRUE(query.exec("PRAGMA journal_mode=DELETE") && query.exec("BEGIN"));
        query.prepare("INSERT INTO Record(text) VALUES (?)");
        for (int i = 0; i < 40000; ++i) {
            query.bindValue(0, QString("ea=L%1&el=%2").arg(i).arg(QString(250, 'f')));
            ASSERT_TRUE(query.exec());
        }
        ASSERT_TRUE(query.exec("COMMIT"));
    }
    QSqlDatabase::removeDatabase("long");
    ASSERT_GT(QFileInfo(path).size(), 8 << 20);
    damageAPageInTheMiddle(path);
    if (HasFatalFailure()) return;
    PresentedErrors presented;
    sendEvent("first");  // opens the file at once
    EXPECT_TRUE(testsupport::runLoopUntil([&] { return !presented.errors.empty(); }));
    EXPECT_EQ(QDir(folder).entryList({"WebAnalytics.storedata.corrupt-*"}).size(), 1);
    // After the move the next hit lands in a fresh file, so a single line is stored and the 40000
    // rows are not.
    sendEvent("after");
    EXPECT_TRUE(store.isOnDisk());
    EXPECT_EQ(storedLines().size(), 1u);
}

// A store file that stops taking writes: every hit the collector accepted goes out once, new hits
// still go out, and the error is shown once. Root writes through 0444 and most file modes, so the
// file is opened read-only instead.
TEST(AnalyticsStoreErrors, AStoreThatTakesNoWritesPostsEachAcceptedHitOnce) {
    auto& store = AnalyticsStore::shared();
    auto& client = KKWebAnalytics::sharedInstance();
    CollectServer collect;
    collect.server.script("/batch", {}, FakeHttpServer::Reply::status(200));
    // Returns an empty string when dispatch finds nothing to send. Otherwise it waits for the
    // batch to end, checks that exactly one post was made and that it carried the given hit, and
    // returns that post's body.
    const auto postAndCount = [&](const std::string& hit) {
        const std::size_t before = collect.server.requests("/batch").size();
        if (!client.dispatch()) return std::string();
        EXPECT_TRUE(testsupport::runLoopUntil([&] { return !client.isBatchInFlight(); }));
        const auto batches = collect.server.requests("/batch");
        EXPECT_EQ(batches.size(), before + 1);
        EXPECT_NE(batches.back().body.find(hit), std::string::npos) << hit;
        return batches.back().body;
    };
    // The first write that fails: the insert of a new hit, or the delete after a batch's reply.
    for (const bool insertFails : {true, false}) {
        SCOPED_TRACE(insertFails ? "insert" : "delete");
        // Made writable for each round's setup, since the previous round ended read-only.
        store.setReadOnlyForTesting(false);
        store.resetForTesting();
        for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(QString::fromStdString(AnalyticsStore::storePath()) + suffix);
        PresentedErrors presented;
        sendEvent("stored");
        ASSERT_TRUE(store.isOnDisk());
        store.setReadOnlyForTesting(true);
        if (insertFails) {
            sendEvent("new");
            const std::string body = postAndCount("ea=stored");
            EXPECT_NE(body.find("ea=new"), std::string::npos);
        } else {
            postAndCount("ea=stored");
            sendEvent("new");
            EXPECT_EQ(postAndCount("ea=new").find("ea=stored"), std::string::npos);
        }
        // After the failed write the store has left the file and its queue is empty, so a further
        // dispatch finds nothing to send.
        EXPECT_FALSE(store.isOnDisk());
        EXPECT_TRUE(storedLines().empty());
        EXPECT_FALSE(client.dispatch());  // nothing goes out twice
        EXPECT_EQ(presented.errors.size(), 1u);

        // At the next start the file still takes no writes: it is not used, its rows are not sent.
        store.resetForTesting();
        // The reopened store finds the file still read-only and does not use it, so the old
        // "stored" row is never sent; this open presents its own error, making two.
        sendEvent("next start");
        EXPECT_FALSE(store.isOnDisk());
        EXPECT_EQ(postAndCount("ea=next%20start").find("ea=stored"), std::string::npos);
        EXPECT_FALSE(client.dispatch());
        EXPECT_EQ(presented.errors.size(), 2u);
    }
    // Left writable, so later tests get a normal store.
    store.setReadOnlyForTesting(false);
}

// A new data folder is made 0700, and the store with its -wal and -shm files 0600. Files found at
// 0644 are put back to 0600 when the store opens them, and their rows are kept.
TEST(AnalyticsStoreFiles, TheStoreAndItsSideFilesArePrivate) {
    auto& store = AnalyticsStore::shared();
    const QString folder = QString::fromStdString(KKWebAnalytics::applicationFilesDirectory());
    const QString path = QString::fromStdString(AnalyticsStore::storePath());
    // Permission bits only, or -1 when the file does not exist, so a missing side file fails the
    // comparison instead of passing it.
    const auto mode = [](const QString& file) {
        struct stat info {};
        return ::stat(QFile::encodeName(file).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
    };
    // Closed before its folder is deleted, so the next send builds folder and files from scratch.
    store.resetForTesting();
    QDir(folder).removeRecursively();
    sendEvent("new store");
    ASSERT_TRUE(store.isOnDisk());
    EXPECT_EQ(mode(folder), 0700);
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode(path + suffix), 0600) << suffix;

    // A store an earlier version left readable by everyone is made private when it is opened.
    store.resetForTesting();
    for (const char* suffix : {"", "-wal", "-shm"}) ::chmod(QFile::encodeName(path + suffix).constData(), 0644);
    sendEvent("old store");
    ASSERT_TRUE(store.isOnDisk());
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode(path + suffix), 0600) << suffix;
    EXPECT_EQ(storedLines().size(), 2u);
}

namespace {

// Another process holding the store's lock (BEGIN EXCLUSIVE), as a second editor's long write does.
struct StoreHolder {
    QProcess process;
    explicit StoreHolder(const QString& path) {
        process.start("/usr/bin/python3", {"-c",
                                           "import sqlite3, sys\n"
                                           "c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)\n"
                                           "c.execute('BEGIN EXCLUSIVE')\n"
                                           "print('locked', flush=True)\n"
                                           "sys.stdin.read()\n"
                                           "c.execute('ROLLBACK')\n",
                                           path});
    }
    // True only when the child printed "locked"; a child that ends first, for instance one that
    // never started, makes it false.
    bool locked() {
        return testsupport::runLoopUntil([&] { return process.canReadLine() || process.state() == QProcess::NotRunning; }) &&
               process.readLine().trimmed() == "locked";
    }
    void release() {
        // Closing the child's input ends its read, so it rolls back and exits; the wait is capped
        // at 10 s.
        process.closeWriteChannel();
        process.waitForFinished(10000);
    }
    ~StoreHolder() {
        // A test that fails before releasing still frees the lock, so later tests do not find the
        // store held.
        if (process.state() != QProcess::NotRunning) release();
    }
};

// The main thread's time neither running nor waiting for a processor (the kernel's counters): what
// it spent blocked, whatever the load on the machine.
double blockedSeconds(const QElapsedTimer& clock) {
    const auto times = testsupport::threadTimes();
    return double(clock.nsecsElapsed()) / 1e9 - (times.running + times.ready);
}

}  // namespace

// The store is held by another process while the user works: neither a page event nor the retries
// of the store hold the main thread for more than a moment, and nothing is lost once it is free.
TEST(AnalyticsStoreBusy, AStoreHeldByAnotherProcessNeverHoldsUpTheMainThread) {
    onlinetest::FixedFacts facts;
    auto& store = AnalyticsStore::shared();
    const QString path = QString::fromStdString(AnalyticsStore::storePath());
    // Run twice: once with the store already open when the lock is taken, once with it reopened
    // while held. In each of four rounds a hit and an important event are sent, and both the
    // blocking inside those calls and the longest blocked gap between 10 ms heartbeats are
    // measured.
    for (const bool openBefore : {true, false}) {
        SCOPED_TRACE(openBefore ? "open when taken" : "opened while held");
        store.resetForTesting();
        for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(path + suffix);
        sendEvent("before");
        ASSERT_TRUE(store.isOnDisk());
        // Counted first, since the store may already hold pending events; four more are expected
        // once the lock is released.
        const std::size_t events = store.pendingEvents().size();
        StoreHolder holder(path);
        ASSERT_TRUE(holder.locked());
        // In the second mode the store is closed here, so its next use must open the file while it
        // is locked.
        if (!openBefore) store.resetForTesting();

        QElapsedTimer clock;
        clock.start();
        double last = blockedSeconds(clock), longest = 0, inCalls = 0;
        QTimer heartbeat;
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            const double now = blockedSeconds(clock);
            longest = std::max(longest, now - last);
            last = now;
        });
        heartbeat.start(10);
        for (int i = 0; i < 4; ++i) {
            const double before = blockedSeconds(clock);
            sendEvent("held " + std::to_string(i));
            RKTracker::TrackImportantEvent("np_callback_event", QJsonObject{{"active_time", i}});
            inCalls += blockedSeconds(clock) - before;
            // 0.4 s of loop between rounds lets the store's retries run, so their blocking shows
            // in the heartbeat measurement as well.
            testsupport::runLoop(0.4);
        }
        heartbeat.stop();
        // A few milliseconds at most per use; the bound leaves room for a slow disk.
        EXPECT_LE(longest, 0.25);
        EXPECT_LE(inCalls, 0.25);

        holder.release();
        ASSERT_TRUE(testsupport::runLoopUntil([&] {
            // Five lines are the "before" hit plus the four sent while held, and four more pending
            // events are the four important events.
            return store.waitingWrites() == 0 && store.isOnDisk() && storedLines().size() == 5 &&
                   store.pendingEvents().size() == events + 4;
        }, 60));
        // The held hits follow "before" in the order they were sent, one per line.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(storedLines()[std::size_t(i) + 1].find("ea=held%20" + std::to_string(i)) != std::string::npos, true);
    }
    store.resetForTesting();  // the records of this test are no later test's
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(path + suffix);
}

// Two editors share one store: each hit goes out once, whichever of them sends it.
TEST(AnalyticsQueue, TwoProcessesSharingTheStoreSendEachHitOnce) {
    FakeHttpServer collect;
    std::vector<FakeHttpServer::Reply> replies;
    for (int i = 0; i < 200; ++i) {
        FakeHttpServer::Reply reply = FakeHttpServer::Reply::status(200);
        // Delays cycle through 0 to 299 ms; reply 9 waits 333 mod 300, that is 33 ms. Replies to
        // the two processes therefore overlap and complete out of order.
        reply.delayMilliseconds = (i * 37) % 300;  // acknowledged after 0 to 0.3 s
        replies.push_back(reply);
    }
    // After the 200 scripted replies, every further post gets an immediate 200.
    collect.script("/batch", replies, FakeHttpServer::Reply::status(200));
    QTemporaryDir home;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_DATA_HOME", home.path() + "/data");
    environment.insert("TAMBERLO_COLLECT_URL", QString::fromStdString(collect.origin()));
    environment.insert("TAMBERLO_TRACKING_ID", "UA-12345-1");
    environment.remove("TAMBERLO_EVENTLOG_URL");
    // Writes the steps to a JSON file, gives the process its own HOME and config folder while
    // keeping the shared data folder, and starts the tool on that file.
    const auto start = [&](QProcess& driver, const QString& name, const QByteArray& steps) {
        const QString script = home.path() + "/" + name + ".json";
        QFile file(script);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(steps);
        file.close();
        auto own = environment;
        own.insert("HOME", home.path() + "/" + name);
        own.insert("XDG_CONFIG_HOME", home.path() + "/" + name + "/.config");
        QDir().mkpath(home.path() + "/" + name);
        driver.setProcessEnvironment(own);
        driver.start(TAMBERLO_TOOLS_DIR "/tamberlo-online", {script});
    };
    constexpr int hits = 40;
    QProcess editors[2];
    for (int p = 0; p < 2; ++p) {
        QByteArray steps = R"([{"do":"init"})";
        // Every hit is followed by a dispatch and a 20 ms wait, so each process dispatches often
        // while the other's batches are still in flight.
        for (int i = 0; i < hits; ++i)
            steps += R"(,{"do":"page","page":"VC_Home","action":"P)" + QByteArray::number(p) + "-" + QByteArray::number(i) +
                     R"("},{"do":"dispatch"},{"do":"wait","seconds":0.02})";
        steps += R"(,{"do":"wait","seconds":1.5}])";
        start(editors[p], "editor" + QString::number(p), steps);
    }
    for (auto& editor : editors) {
        ASSERT_TRUE(testsupport::runLoopUntil([&] { return editor.state() == QProcess::NotRunning; }, 120));
        EXPECT_EQ(editor.exitCode(), 0) << editor.readAllStandardError().toStdString();
    }
    // What is left goes out with the next start.
    QProcess next;
    // This run only starts and waits 1.5 s, so any hit it posts was left in the shared store by
    // the two editors.
    start(next, "next", R"([{"do":"init"},{"do":"wait","seconds":1.5}])");
    ASSERT_TRUE(testsupport::runLoopUntil([&] { return next.state() == QProcess::NotRunning; }, 60));

    std::map<std::string, int> sent;
    for (const auto& batch : collect.requests("/batch"))
        for (const QByteArray& line : QByteArray::fromStdString(batch.body).split('\n')) {
            const int at = line.indexOf("ea=P");
            // mid(at + 3) skips "ea=", and the text up to the next '&' is the action, such as
            // "P1-17".
            if (at >= 0) ++sent[line.mid(at + 3).split('&')[0].toStdString()];
        }
    // 80 distinct actions, each counted once: none lost and none sent twice.
    EXPECT_EQ(sent.size(), std::size_t(2 * hits));
    for (const auto& [hit, times] : sent) EXPECT_EQ(times, 1) << hit;
}

namespace {

// Answers each request on 127.0.0.1 with raw bytes, in turn (the last again once they are used
// up), then closes the connection: replies no scripted server would write.
struct RawReplyServer {
    QTcpServer server;
    std::vector<QByteArray> replies;
    std::size_t next = 0;
    std::vector<std::string> bodies;

    explicit RawReplyServer(std::vector<QByteArray> raw) : replies(std::move(raw)) {
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                // One buffer per connection, shared by the lambda's copies, since a request may
                // arrive over several readyRead signals.
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    buffer->append(socket->readAll());
                    const qsizetype head = buffer->indexOf("\r\n\r\n");
                    if (head < 0) return;
                    qsizetype length = 0;
                    for (const QByteArray& line : buffer->left(head).split('\n'))
                        if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
                    // head + 4 skips the "\r\n\r\n" itself.
                    if (buffer->size() < head + 4 + length) return;
                    bodies.push_back(buffer->mid(head + 4, length).toStdString());
                    // next++ is clamped to the last index: with two replies, requests one, two and
                    // three get replies 0, 1 and 1.
                    socket->write(replies[std::min(next++, replies.size() - 1)]);
                    socket->disconnectFromHost();
                });
            }
        });
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(server.serverPort()); }
};

// Deletes every record at the store's current epoch, leaving an empty queue.
void clearQueue() {
    std::vector<int64_t> all;
    for (const auto& [row, text] : AnalyticsStore::shared().records()) all.push_back(row);
    AnalyticsStore::shared().deleteRecords(all, AnalyticsStore::shared().epoch());
}

}  // namespace

// Whatever HTTP layer stands under the client: a reply ended by closing the connection is an
// answer (its hits are not sent twice), and a reply cut off is none (its hits are released at once
// and go out with this process's next batch, not at a later start).
TEST(AnalyticsQueue, RawRepliesDecideWhetherTheHitsWereDelivered) {
    const QByteArray fine = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    struct Case {
        const char* name;
        QByteArray reply;
        bool delivered;
    };
    // A reply without a length ends with the connection and counts. A Content-Length of 100 with
    // 10 bytes sent, or a chunk of size 3 carrying eight bytes, is cut off and does not. A 100 is
    // passed over, and the final status decides: 204 delivers, 503 does not.
    const std::vector<Case> cases{
        {"ended by close", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nok", true},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", false},
        {"chunk longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcdefgh\r\n0\r\n\r\n", false},
        {"1xx before the answer", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", true},
        {"1xx before a refusal", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n", false},
    };
    auto& client = idleClient();
    // The timer is paused, so only the dispatches below send and the body counts stay exact.
    client.pauseDispatching();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawReplyServer raw({c.reply, fine});
        ::setenv("TAMBERLO_COLLECT_URL", raw.origin().c_str(), 1);
        clearQueue();
        sendEvent("raw");
        ASSERT_TRUE(client.dispatch());
        ASSERT_TRUE(testsupport::runLoopUntil([&] { return !client.isBatchInFlight(); }));
        EXPECT_EQ(storedLines().size(), c.delivered ? 0u : 1u);
        // The next batch of this process: only what was not delivered goes again.
        EXPECT_EQ(client.dispatch(), !c.delivered);
        ASSERT_TRUE(testsupport::runLoopUntil([&] { return !client.isBatchInFlight(); }));
        EXPECT_TRUE(storedLines().empty());
        // One body when the hit was delivered, two when it had to go again.
        EXPECT_EQ(raw.bodies.size(), c.delivered ? 1u : 2u);
    }
    ::unsetenv("TAMBERLO_COLLECT_URL");
    client.startDispatching();
}

// Batches of at most 20 hits and 16 KB follow one another while hits remain, without waiting for
// the timer; a collector that refuses large bodies gets smaller batches, and only a hit it
// refuses alone is dropped, logged.
TEST(AnalyticsBatches, BoundedBatchesFollowOneAnotherAndA413HalvesThem) {
    auto& client = idleClient();
    client.pauseDispatching();
    struct Case {
        const char* name;
        std::size_t limit;  // the collector refuses longer bodies with 413
        std::vector<std::size_t> sizes;  // padding of each hit
        std::size_t tooLarge;  // hits the collector never takes
    };
    // The padding after each hit's action: 45 hits of 50 bytes, 12 of 3000, and 20 of 500 with a
    // 6000-byte hit inserted at index 7, 21 in all.
    std::vector<std::size_t> small(45, 50), large(12, 3000), mixed(20, 500);
    mixed.insert(mixed.begin() + 7, 6000);
    const std::vector<Case> cases{
        {"45 small hits", 1 << 20, small, 0},
        {"12 hits of 3 KB", 1 << 20, large, 0},
        {"a collector taking 4 KB", 4096, mixed, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CollectServer collect;
        // The gate answers every batch post, 413 when the body is longer than the case's limit and
        // 200 otherwise; under the 1 MB limits of the first two cases, every post is taken.
        collect.server.setGate([limit = c.limit](const FakeHttpServer::Request& request) -> std::optional<FakeHttpServer::Reply> {
            if (request.body.size() > limit) return FakeHttpServer::Reply::status(413);
            return FakeHttpServer::Reply::status(200);
        });
        clearQueue();
        platform::LogSink::clear();
        for (std::size_t i = 0; i < c.sizes.size(); ++i) sendEvent("H" + std::to_string(i) + "-" + std::string(c.sizes[i], 'p'));
        ASSERT_TRUE(client.dispatch());
        // Only one dispatch is called; the later batches follow on their own until the queue is
        // empty.
        ASSERT_TRUE(testsupport::runLoopUntil([] { return storedLines().empty(); }, 60));
        std::map<std::string, int> delivered;
        double previous = -1;
        for (const auto& batch : collect.server.requests("/batch")) {
            const auto lines = QByteArray::fromStdString(batch.body).split('\n');
            // A body ends with a line feed, so split leaves one empty piece at the end, and
            // lines.size() - 1 is the number of hits.
            EXPECT_LE(lines.size() - 1, 20);
            // A body may exceed maximumBatchBytes only when it carries a single hit, which is two
            // pieces after the split.
            EXPECT_TRUE(batch.body.size() <= KKWebAnalytics::maximumBatchBytes || lines.size() == 2) << batch.body.size();
            // A few a second at most.
            if (previous >= 0) EXPECT_GE(batch.receivedAt - previous, 0.2);
            previous = batch.receivedAt;
            // Bodies the gate refused are skipped, so a hit counts only in a post that was
            // accepted.
            if (batch.body.size() > c.limit) continue;
            for (const QByteArray& line : lines) {
                const int at = line.indexOf("ea=H");
                // The action up to the first '-' names the hit, "H7" for the large one.
                if (at >= 0) ++delivered[line.mid(at + 3).split('-')[0].toStdString()];
            }
        }
        // Every hit except the refused ones arrives, and each exactly once among the accepted
        // posts.
        EXPECT_EQ(delivered.size(), c.sizes.size() - c.tooLarge);
        for (const auto& [hit, times] : delivered) EXPECT_EQ(times, 1) << hit;
        const auto entries = platform::LogSink::entries();
        // "refused alone" is logged once per dropped hit: none in the first two cases, one in the
        // third.
        EXPECT_EQ(std::size_t(std::count_if(entries.begin(), entries.end(),
                                            [](const auto& e) { return e.message.find("refused alone") != std::string::npos; })),
                  c.tooLarge);
    }
    client.startDispatching();
}

namespace {
// When a process started, as the kernel counts it (field 22 of its stat line).
std::string startTimeOf(qint64 pid) {
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return {};
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2).split(' ').value(19).toStdString();
}
}  // namespace

// Rows claimed by a live process stay with it; a claim whose process id now belongs to another
// process, a claim 900 s old, or one of a process that ended frees its rows.
TEST(AnalyticsStoreClaims, OnlyLiveClaimsOfTheirOwnProcessHold) {
    auto& store = AnalyticsStore::shared();
    QProcess other;
    // A real child, so its pid and start time stay live while the claims are checked.
    other.start("/bin/sleep", {"60"});
    ASSERT_TRUE(other.waitForStarted());
    const std::string pid = std::to_string(other.processId());
    const std::string start = startTimeOf(other.processId());
    ASSERT_FALSE(start.empty());
    const std::string now = std::to_string(std::time(nullptr)), old = std::to_string(std::time(nullptr) - 1000);
    // The same pid with a start time one higher, as if the pid now belonged to a later process.
    const std::string reused = std::to_string(std::stoull(start) + 1);
    const std::vector<std::pair<std::string, bool>> claims{
        {pid + "-s" + start + ".k-b1-" + now, true},
        {pid + "-s" + reused + ".k-b2-" + now, false},
        {pid + "-k-b3-" + now, true},  // an earlier version's claim: the id alone
        {pid + "-s" + start + ".k-b4-" + old, false},
        {"4194305-s1.k-b5-" + now, false},
    };
    store.resetForTesting();
    clearQueue();
    // Opening creates the tables that the direct inserts below rely on.
    ASSERT_TRUE(store.isOnDisk());
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "claims");
        db.setDatabaseName(QString::fromStdString(AnalyticsStore::storePath()));
        ASSERT_TRUE(db.open());
        QSqlQuery query(db);
        // Pending events from earlier tests are cleared, so only the two inserted here can be
        // taken.
        ASSERT_TRUE(query.exec("DELETE FROM PendingEvent"));
        query.prepare("INSERT INTO Record(text, claim) VALUES (?, ?)");
        for (std::size_t i = 0; i < claims.size(); ++i) {
            query.bindValue(0, QString("row%1").arg(i));
            query.bindValue(1, QString::fromStdString(claims[i].first));
            ASSERT_TRUE(query.exec());
        }
        query.prepare("INSERT INTO PendingEvent(body, claim) VALUES (?, ?)");
        for (const auto& [body, claim] : {std::pair{"live", pid + "-s" + start + ".k-e1-" + now},
                                          std::pair{"expired", pid + "-s" + start + ".k-e2-" + old}}) {
            query.bindValue(0, QString(body));
            query.bindValue(1, QString::fromStdString(claim));
            ASSERT_TRUE(query.exec());
        }
    }
    QSqlDatabase::removeDatabase("claims");
    // Up to 100 rows and 1 MB, far more than the five rows here, so only the claims decide what is
    // taken.
    const auto batch = store.claimRecords(100, 1 << 20);
    ASSERT_TRUE(batch);
    std::set<std::string> taken;
    for (const auto& [row, text] : batch->rows) taken.insert(text);
    for (std::size_t i = 0; i < claims.size(); ++i)
        EXPECT_EQ(taken.count("row" + std::to_string(i)), claims[i].second ? 0u : 1u) << claims[i].first;
    store.settleBatch(*batch, true);
    // Of the two pending events only the expired claim can be taken over; the second call finds
    // the live one still held and returns nothing.
    const auto event = store.claimEarlierPendingEvent(8);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->second, "expired");
    EXPECT_FALSE(store.claimEarlierPendingEvent(8));
    // Killed only after the claims were checked, so its pid stayed live throughout.
    other.kill();
    other.waitForFinished();
    store.resetForTesting();
    // The store is closed and its files removed, so later tests do not inherit these hand-made
    // claims.
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(QString::fromStdString(AnalyticsStore::storePath()) + suffix);
}

namespace {
// The driver with its own home (settings, store and log) under `home`, on a script of steps.
struct Driver {
    QProcess process;
    Driver(const QString& home, const QByteArray& steps, const std::map<QString, QString>& endpoints, int index = 0) {
        const QString script = home + QString("/script%1.json").arg(index);
        QFile file(script);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(steps);
        file.close();
        auto environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                                 "TAMBERLO_COLLECT_URL", "TAMBERLO_EVENTLOG_URL", "TAMBERLO_LOG_STDERR"})
            environment.remove(name);
        environment.insert("HOME", home);
        environment.insert("TAMBERLO_TRACKING_ID", "UA-12345-1");
        for (const auto& [name, value] : endpoints) environment.insert(name, value);
        process.setProcessEnvironment(environment);
        process.start(TAMBERLO_TOOLS_DIR "/tamberlo-online", {script});
    }
    // True once the process has ended within the limit, 60 by default.
    bool finished(double seconds = 60) {
        return testsupport::runLoopUntil([&] { return process.state() == QProcess::NotRunning; }, seconds);
    }
};

// A set, so an action sent twice is counted once here; only actions starting with "Q" are
// collected.
std::set<std::string> hitsSent(const FakeHttpServer& collect) {
    std::set<std::string> sent;
    for (const auto& batch : collect.requests("/batch"))
        for (const QByteArray& line : QByteArray::fromStdString(batch.body).split('\n'))
            if (const int at = line.indexOf("ea=Q"); at >= 0) sent.insert(line.mid(at + 3).split('&')[0].toStdString());
    return sent;
}
}  // namespace

// Another process holds the store for the whole run: at quit the hits go out in one last send, and
// what neither the file nor the collector took is counted in the log.
TEST(AnalyticsStoreBusy, HitsOfARunThatNeverGotTheStoreGoOutAtQuit) {
    QTemporaryDir home;
    const QString data = home.path() + "/.local/share/io.tamberlo.Tamberlo";
    ASSERT_TRUE(QDir().mkpath(data));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "held");
        db.setDatabaseName(data + "/WebAnalytics.storedata");
        ASSERT_TRUE(db.open());
        // A minimal table, enough to make the file a database the holder can lock.
        QSqlQuery(db).exec("CREATE TABLE Record(text TEXT NOT NULL, claim TEXT)");
    }
    QSqlDatabase::removeDatabase("held");
    StoreHolder holder(data + "/WebAnalytics.storedata");
    ASSERT_TRUE(holder.locked());
    QByteArray steps = R"([{"do":"init"})";
    for (int i = 0; i < 10; ++i) steps += R"(,{"do":"page","page":"VC_Home","action":"Q)" + QByteArray::number(i) + R"("})";
    steps += R"(,{"do":"wait","seconds":0.3}])";
    // The same held store serves both rounds; with the collector down, the driver is given an
    // origin that refuses connections.
    for (const bool collectorUp : {true, false}) {
        SCOPED_TRACE(collectorUp ? "collector up" : "collector down");
        FakeHttpServer collect;
        collect.script("/batch", {}, FakeHttpServer::Reply::status(200));
        Driver driver(home.path(), steps,
                      {{"TAMBERLO_COLLECT_URL", QString::fromStdString(collectorUp ? collect.origin() : FakeHttpServer::refusingOrigin())}});
        ASSERT_TRUE(driver.finished());
        EXPECT_EQ(driver.process.exitCode(), 0);
        const std::string log = driver.process.readAllStandardError().toStdString();
        if (collectorUp) {
            // All ten hits reach the collector although none were ever stored.
            EXPECT_EQ(hitsSent(collect).size(), 10u);
            EXPECT_NE(log.find("10 hits sent, 0 hits and"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find("0 hits sent, 10 hits and"), std::string::npos) << log;
        }
    }
}

// The activation is marked as sent only once it is safe: a run killed while another process held
// the store (its record only in memory) leaves it to the next run, and editors killed at random
// moments on one store never lose it.
TEST(AnalyticsStoreBusy, TheActivationIsNeverMarkedBeforeItIsKept) {
    FakeHttpServer log;
    log.script("/api/log/receive", {}, FakeHttpServer::Reply::status(503));
    const auto activations = [&] {
        const auto posts = log.requests("/api/log/receive");
        return std::count_if(posts.begin(), posts.end(), [](const auto& post) {
            return post.body.find("\"np_callback_event\"") != std::string::npos;
        });
    };
    const std::map<QString, QString> endpoints{{"TAMBERLO_EVENTLOG_URL", QString::fromStdString(log.origin())}};
    {
        QTemporaryDir home;
        const QString data = home.path() + "/.local/share/io.tamberlo.Tamberlo";
        ASSERT_TRUE(QDir().mkpath(data));
        {
            // Scoped so the holder is released before the next run, freeing the store.
            StoreHolder holder(data + "/WebAnalytics.storedata");
            ASSERT_TRUE(holder.locked());
            Driver killed(home.path(), R"([{"do":"init"},{"do":"launch"},{"do":"wait","seconds":0.5},{"do":"kill"}])", endpoints);
            ASSERT_TRUE(killed.finished());
        }
        ASSERT_GE(activations(), 1);  // posted, refused
        log.script("/api/log/receive", {}, FakeHttpServer::Reply::status(200));
        const auto before = activations();
        Driver next(home.path(), R"([{"do":"init"},{"do":"launch"},{"do":"wait","seconds":1.0}])", endpoints);
        ASSERT_TRUE(next.finished());
        // Exactly one more activation post, so the killed run left the activation unmarked.
        EXPECT_EQ(activations(), before + 1);
    }
    // Four editors on one install, each killed at a random moment, three times over.
    QTemporaryDir home;
    log.script("/api/log/receive", {}, FakeHttpServer::Reply::status(200));
    const auto before = activations();
    // The fixed seed 7 gives the same kill times on every run of the test.
    std::mt19937 random(7);
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<Driver>> editors;
        for (int e = 0; e < 4; ++e) {
            // Each editor lives 0 to 0.6 s, so many die before or during their activation post.
            const double life = std::uniform_real_distribution<double>(0.0, 0.6)(random);
            editors.push_back(std::make_unique<Driver>(
                home.path(),
                R"([{"do":"init"},{"do":"launch"},{"do":"wait","seconds":)" + QByteArray::number(life) + R"(},{"do":"kill"}])",
                endpoints, e));
        }
        for (auto& editor : editors) ASSERT_TRUE(editor->finished());
    }
    // 4 s leaves the last run time to post whatever activation is still owed.
    Driver last(home.path(), R"([{"do":"init"},{"do":"launch"},{"do":"wait","seconds":4.0}])", endpoints);
    ASSERT_TRUE(last.finished());
    EXPECT_GE(activations(), before + 1);
    platform::UserDefaults settings((home.path() + "/.config/Tamberlo/Tamberlo.ini").toStdString());
    // Read from the settings file in the shared home, so it reflects what the killed runs and the
    // last run left.
    EXPECT_EQ(settings.stringForKey(TrackManager::activationKey), "sendActivation");
}

// Under umask 000 the folders made for the settings and the store are still the user's alone.
TEST(AnalyticsStoreFiles, FoldersAreMadePrivateWhateverTheUmask) {
    QTemporaryDir home;
    // Under umask 0 nothing is stripped from requested modes, so 0700 and 0600 come about only
    // where the code sets them; the old mask is restored before the checks.
    const mode_t mask = ::umask(0);
    const auto mode = [](const QString& file) {
        struct stat info {};
        return ::stat(QFile::encodeName(file).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
    };
    platform::UserDefaults settings((home.path() + "/config/Tamberlo/Tamberlo.ini").toStdString());
    // Writing a key is what makes the settings folders and file.
    settings.setString("x", "y");
    const std::string data = std::getenv("XDG_DATA_HOME");
    ::setenv("XDG_DATA_HOME", (home.path() + "/share/deeper").toLocal8Bit().constData(), 1);
    // Reset so the store opens afresh under the new XDG_DATA_HOME, creating the intermediate
    // "share" and "deeper" folders as well.
    AnalyticsStore::shared().resetForTesting();
    sendEvent("private");
    EXPECT_TRUE(AnalyticsStore::shared().isOnDisk());
    ::umask(mask);
    for (const char* folder : {"/config", "/config/Tamberlo", "/share", "/share/deeper", "/share/deeper/io.tamberlo.Tamberlo"})
        EXPECT_EQ(mode(home.path() + folder), 0700) << folder;
    EXPECT_EQ(mode(home.path() + "/config/Tamberlo/Tamberlo.ini"), 0600);
    // Closed again, so later tests do not keep a store inside this temporary folder.
    AnalyticsStore::shared().resetForTesting();
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
}
