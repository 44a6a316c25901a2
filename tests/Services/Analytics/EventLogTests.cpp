// The event log: the bytes of its records, its retries, and the machine facts it reports.
#include "Services/Analytics/AnalyticsStore.h"
#include "Services/Analytics/RKTracker.h"
#include "Services/Analytics/UABuilder.h"
#include "Services/Analytics/support/OnlineFixtures.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/network/HttpSession.h"
#include "support/FakeHttpServer.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <QFile>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <map>
#include <set>

using namespace tamberlo;
using testsupport::FakeHttpServer;

namespace {

// Reads the eventName string from a posted body. A body that is not a JSON object gives an empty
// name, so such posts all land on the same key in the maps built from this.
std::string eventNameOf(const std::string& body) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object().value("eventName").toString().toStdString();
}

// A record as the log endpoint must receive it, keys in order, with the fixed facts.
std::string expectedRecord(const std::string& name, const std::string& params) {
    // Adjacent raw literals join into one compact JSON text with keys in sorted order, and the
    // name and params are spliced in. The comparison is byte for byte, so params must also be
    // compact with sorted keys. Note the units: first_install and last_update are milliseconds,
    // while eventTime is whole seconds.
    return R"({"appInfo":{"appBundle":"io.tamberlo.Tamberlo","appVersion":"0.1.0","appVersionCode":"1",)"
           R"("firstActiveChannelName":"Web","installSource":"Web"},"channelName":"Web",)"
           R"("deviceInfo":{"category":"mac","deviceBrand":"apple","deviceModels":"Mac","first_install":1680000000500,)"
           R"("language":"zh-Hans","last_update":1690000000123,"os":"Debian GNU/Linux","osVersion":"12",)"
           R"("ua":"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) 10.0.0.7"},)"
           R"("eventName":")" + name + R"(","eventParam":)" + params +
           R"(,"eventTime":1700000000,"geoInfo":{"country":"zh_CN","zone":"Asia/Shanghai"},)"
           R"("sessionId":"00000000-0000-0000-0000-000000000001","userId":"USER-1","userInfo":{"userIp":"10.0.0.7"}})";
}

// Scoped endpoint: the server member is built before the constructor body runs, so origin() is
// valid when the variable is set. The variable is unset before the server is destroyed.
struct EventLogServer {
    FakeHttpServer server;
    // The overwrite flag is 1, so each EventLogServer replaces any earlier value, for example one
    // per loop pass in the Retry-After test.
    EventLogServer() { ::setenv("TAMBERLO_EVENTLOG_URL", server.origin().c_str(), 1); }
    ~EventLogServer() { ::unsetenv("TAMBERLO_EVENTLOG_URL"); }
    // Only posts to the receive path count; requests to any other path on the fake server are
    // ignored.
    std::vector<FakeHttpServer::Request> posts() const { return server.requests("/api/log/receive"); }
};

}  // namespace

TEST(EventLogRecord, GoldenBytesPerEvent) {
    auto& tracker = RKTracker::shareInstance();
    onlinetest::FixedFacts facts;
    EventLogServer log;
    // Resetting gives the session id that expectedRecord hard-codes as sessionId.
    tracker.resetForTesting();  // session 00000000-0000-0000-0000-000000000001
    auto& defaults = platform::UserDefaults::standardUserDefaults();
    // "USER-1" becomes userId in every record. With the install date removed, wareNewUser comes
    // out "true". The first launch time of 1600000000 reappears as first_launch in
    // wm_launch_event.
    defaults.setString("USER-1", RKTracker::userTrackIDKey);
    defaults.removeObjectForKey(RKTracker::userInstallDateKey);
    defaults.setInteger(1600000000, RKTracker::firstLaunchTimeKey);

    RKTracker::TrackEvent("button_click", QJsonObject{{"page_name", "VC_Home"}, {"button_name", "Action_Export"}});
    RKTracker::TrackImportantEvent("np_callback_event", QJsonObject{{"active_time", qint64(1680000000500)}});
    RKTracker::TrackEvent("Complete_Export", QJsonObject{{"step_name", "export_format"}, {"step_order", 2}, {"requestId", "R"}});
    // StartSession supplies the fourth record, wm_launch_event. The wait needs all four posts
    // before the comparison.
    RKTracker::StartSession();
    ASSERT_TRUE(log.server.waitForRequests("/api/log/receive", 4));

    // Keyed by event name, so the order in which posts arrive is not checked, only their bytes.
    const std::map<std::string, std::string> expected{
        {"button_click", expectedRecord("button_click", R"({"button_name":"Action_Export","page_name":"VC_Home"})")},
        {"np_callback_event", expectedRecord("np_callback_event", R"({"active_time":1680000000500})")},
        {"Complete_Export",
         expectedRecord("Complete_Export", R"({"requestId":"R","step_name":"export_format","step_order":2})")},
        {"wm_launch_event",
         expectedRecord("wm_launch_event", R"({"first_install":1680000000500,"first_launch":1600000000,)"
                                           R"("last_update":1690000000123,"wareNewUser":"true"})")},
    };
    std::map<std::string, std::string> received;
    for (const auto& request : log.posts()) {
        // A repeated event name would overwrite its entry, leaving fewer keys, so the map
        // comparison would fail.
        received[eventNameOf(request.body)] = request.body;
        // at() throws if the header is absent, which fails the test rather than comparing an empty
        // value.
        EXPECT_EQ(request.headers.at("content-type"), "application/json");
    }
    EXPECT_EQ(received, expected);
}

TEST(EventLogRecord, TimesAreTruncatedToWholeSecondsAndMilliseconds) {
    onlinetest::FixedFacts facts;
    // 1700000000.9 gives 1700000000: the fraction is truncated, not rounded up to ...001.
    facts.now = 1700000000.9;
    EXPECT_EQ(RKTracker::getCurrentTimes(), 1700000000);
    facts.now = 1700000001.0;
    EXPECT_EQ(RKTracker::getCurrentTimes(), 1700000001);
    // 1700000000.1234 s is 1700000000123.4 ms, truncated to 1700000000123, the last_update value
    // in the golden record.
    facts.bundleCreated = 1700000000.1234;
    EXPECT_EQ(RKTracker::appUpdateTime(), 1700000000123);
    // With no creation date available, both the update time and the install time fall back to 0.
    platform::SystemFacts::current().creationDate = [](const std::string&) { return std::optional<double>(); };
    EXPECT_EQ(RKTracker::appUpdateTime(), 0);
    EXPECT_EQ(RKTracker::appInstallTime(), 0);
    // The digest comes back as 32 uppercase hex digits.
    EXPECT_EQ(RKTracker::MD5_32BIT("abc"), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(EventLogRecord, NewUserOnlyOnTheFirstDay) {
    onlinetest::FixedFacts facts;
    auto& defaults = platform::UserDefaults::standardUserDefaults();
    // Without a stored install date, the first call counts as day one. The second call the same
    // day must still say "true".
    defaults.removeObjectForKey(RKTracker::userInstallDateKey);
    EXPECT_EQ(RKTracker::getIsNewUser(), "true");
    EXPECT_EQ(RKTracker::getIsNewUser(), "true");  // still the same day
    // Three days later the stored date no longer matches today.
    facts.now += 3 * 86400;
    EXPECT_EQ(RKTracker::getIsNewUser(), "false");
}

TEST(EventLogPost, AnImportantEventIsPostedAgainWithTheSameBytesUntilAccepted) {
    onlinetest::FixedFacts facts;
    EventLogServer log;
    // Two scripted replies are used first, then the third repeats: 500 is refused, 200 with
    // octet-stream is refused (see the acceptance table), and the HTML reply is accepted on the
    // third post.
    log.server.script("/api/log/receive",
                      {FakeHttpServer::Reply::status(500), FakeHttpServer::Reply::status(200, "application/octet-stream", "?")},
                      FakeHttpServer::Reply::status(200, "text/html; charset=utf-8", "<html>ok</html>"));
    auto& tracker = RKTracker::shareInstance();
    tracker.resetForTesting();
    tracker.setRetryInterval(0.2);
    RKTracker::TrackImportantEvent("np_callback_event", QJsonObject{{"active_time", 1}});
    ASSERT_TRUE(log.server.waitForRequests("/api/log/receive", 3));
    // A further second with no fourth post shows that retrying stops once a reply is accepted.
    testsupport::runLoop(1.0);  // accepted: no fourth post
    const auto posts = log.posts();
    ASSERT_EQ(posts.size(), 3u);
    // Retries resend the stored bytes; eventTime and the other fields are not rebuilt.
    EXPECT_EQ(posts[1].body, posts[0].body);
    EXPECT_EQ(posts[2].body, posts[0].body);
    EXPECT_GE(posts[1].receivedAt - posts[0].receivedAt, 0.15);
    // Delivered: nothing is left for the next start.
    EXPECT_TRUE(testsupport::runLoopUntil([] { return AnalyticsStore::shared().pendingEvents().empty(); }));

    // An ordinary event is tried once.
    log.server.script("/api/log/receive", {}, FakeHttpServer::Reply::status(503));
    RKTracker::TrackEvent("button_click", QJsonObject{{"page_name", "p"}});
    ASSERT_TRUE(log.server.waitForRequests("/api/log/receive", 4));
    testsupport::runLoop(1.0);
    // Four posts in total: three for the important event and exactly one for button_click, with no
    // retry.
    EXPECT_EQ(log.posts().size(), 4u);
}

// A record of this run is posted again after the second the retries wait, or after what the
// server's Retry-After asks (seconds or a date) when it asks more.
TEST(EventLogPost, AnImportantRecordWaitsAsLongAsTheServerAsks) {
    onlinetest::FixedFacts facts;
    auto& tracker = RKTracker::shareInstance();
    // An HTTP-date one hour ahead in UTC, the date form of Retry-After.
    const QString inAnHour =
        QDateTime::currentDateTimeUtc().addSecs(3600).toString("ddd, dd MMM yyyy HH:mm:ss 'GMT'");
    struct Case {
        std::string retryAfter;
        bool retriedSoon;
    };
    // Cases: no header, retried at the 0.2 s interval; 3600 seconds; the date an hour ahead; and
    // "0", which asks for less than the interval, so the interval still applies and retries come
    // soon.
    for (const Case& c : {Case{"", true}, Case{"3600", false}, Case{inAnHour.toStdString(), false}, Case{"0", true}}) {
        SCOPED_TRACE(c.retryAfter);
        EventLogServer log;
        // The case without a header uses 503; the cases with a header use 429.
        FakeHttpServer::Reply refused = FakeHttpServer::Reply::status(c.retryAfter.empty() ? 503 : 429);
        if (!c.retryAfter.empty()) refused.headers = {{"Retry-After", c.retryAfter}};
        log.server.script("/api/log/receive", {}, refused);
        tracker.resetForTesting();
        tracker.setRetryInterval(0.2);
        RKTracker::TrackImportantEvent("np_callback_event", QJsonObject{{"active_time", 1}});
        ASSERT_TRUE(log.server.waitForRequests("/api/log/receive", 1));
        if (c.retriedSoon) {
            EXPECT_TRUE(log.server.waitForRequests("/api/log/receive", 3));
        } else {
            // 1.5 s covers about seven 0.2 s intervals, yet a single post is expected, so the
            // server's longer wait must win.
            testsupport::runLoop(1.5);
            EXPECT_EQ(log.posts().size(), 1u);
        }
    }
    // The tracker is a shared singleton whose state outlives each test, so it is reset and given a
    // 1 s interval for the tests that follow.
    tracker.resetForTesting();
    tracker.setRetryInterval(1.0);
}

// A record whose claim another live process took over (once this one's had expired) is that
// process's to post: this one stops.
TEST(EventLogPost, ARecordAnotherProcessTookOverIsNoLongerPostedHere) {
    onlinetest::FixedFacts facts;
    auto& tracker = RKTracker::shareInstance();
    auto& store = AnalyticsStore::shared();
    EventLogServer log;
    log.server.script("/api/log/receive", {}, FakeHttpServer::Reply::status(503));
    tracker.resetForTesting();
    tracker.setRetryInterval(0.2);
    const auto before = store.pendingEvents();
    RKTracker::TrackImportantEvent("np_callback_event", QJsonObject{{"active_time", 1}});
    // Two posts show the retry loop is running before the claim is changed.
    ASSERT_TRUE(log.server.waitForRequests("/api/log/receive", 2));
    const auto rows = store.pendingEvents();
    ASSERT_EQ(rows.size(), before.size() + 1);
    // A sleeping child gives a process id that stays alive while the claim is checked.
    QProcess other;
    other.start("/bin/sleep", {"30"});
    ASSERT_TRUE(other.waitForStarted());
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "takeover");
        db.setDatabaseName(QString::fromStdString(AnalyticsStore::storePath()));
        ASSERT_TRUE(db.open());
        QSqlQuery query(db);
        query.prepare("UPDATE PendingEvent SET claim = ? WHERE rowid = ?");
        // The new claim carries the other process's id and the current time, so it reads as held
        // by a live process.
        query.bindValue(0, QString("%1-k-e1-%2").arg(other.processId()).arg(std::time(nullptr)));
        query.bindValue(1, qlonglong(rows.back().first));
        ASSERT_TRUE(query.exec());
    }
    QSqlDatabase::removeDatabase("takeover");
    // Time for the retrying tracker to notice the claim. After that, the post count must stay flat
    // for a further second.
    testsupport::runLoop(0.5);
    const std::size_t posts = log.posts().size();
    testsupport::runLoop(1.0);
    EXPECT_EQ(log.posts().size(), posts);
    other.kill();
    other.waitForFinished();
    tracker.resetForTesting();
    tracker.setRetryInterval(1.0);
    // The row is removed so the later pendingEvents counts in other tests do not include it.
    store.deletePendingEvent(rows.back().first, store.epoch());
}

TEST(EventLogPost, WithoutAnEndpointAnImportantRecordIsKeptAndNotRetried) {
    onlinetest::FixedFacts facts;
    auto& tracker = RKTracker::shareInstance();
    // No EventLogServer exists yet, so TAMBERLO_EVENTLOG_URL is unset when the event is tracked.
    tracker.resetForTesting();
    tracker.setRetryInterval(0.1);
    const size_t before = AnalyticsStore::shared().pendingEvents().size();
    RKTracker::TrackImportantEvent("np_callback_event", QJsonObject{{"active_time", 1}});
    // The record must be stored even though it cannot be sent.
    ASSERT_TRUE(testsupport::runLoopUntil([&] { return AnalyticsStore::shared().pendingEvents().size() == before + 1; }));
    testsupport::runLoop(0.3);
    EventLogServer log;  // an endpoint appears: only a new run would use it
    testsupport::runLoop(1.0);
    // The endpoint that appears later is not used in this run, and the record stays pending.
    EXPECT_TRUE(log.posts().empty());
    EXPECT_EQ(AnalyticsStore::shared().pendingEvents().size(), before + 1);
}

TEST(EventLogPost, AcceptedRepliesAre2xxWithAJsonOrTextTypeOrNothingAtAll) {
    struct Case {
        int status;
        std::string type;
        std::string body;
        bool accepted;
    };
    // Accepted means 2xx with a JSON, JavaScript or text type (matched without regard to case), or
    // with no type and no body. The body alone decides nothing: an empty octet-stream or image
    // reply is still refused. 3xx, 4xx and 5xx are refused.
    const std::vector<Case> cases{
        {200, "application/json", "{}", true},
        {201, "text/json", "{}", true},
        {200, "text/javascript", "x", true},
        {200, "text/html; charset=UTF-8", "<html>", true},
        {204, "Text/Plain", "ok", true},
        {200, "application/octet-stream", "x", false},
        {200, "", "", true},
        {200, "application/octet-stream", "", false},
        {204, "image/png", "", false},
        {500, "application/json", "{}", false},
        {404, "text/html", "", false},
        {302, "text/html", "", false},
    };
    for (const auto& c : cases) {
        platform::HttpResponse reply;
        reply.statusCode = c.status;
        reply.contentType = c.type;
        reply.body = c.body;
        EXPECT_EQ(RKTracker::isAcceptedReply(reply), c.accepted) << c.status << " " << c.type;
    }
    // A transport error is refused even though no status was set.
    platform::HttpResponse failed;
    failed.error = platform::HttpError{platform::HttpError::Code::connectionLost, "reset"};
    EXPECT_FALSE(RKTracker::isAcceptedReply(failed));
}

TEST(EventLogRecord, OneSessionPerProcessAndOneUserPerInstall) {
    EventLogServer log;
    QTemporaryDir home;
    const QString script = home.path() + "/script.json";
    QFile file(script);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"([{"do":"init"},{"do":"page","page":"VC_Home","action":"Go_Help"},{"do":"wait","seconds":1.0}])");
    file.close();
    auto environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
        environment.remove(name);
    environment.insert("HOME", home.path());
    environment.insert("TAMBERLO_EVENTLOG_URL", QString::fromStdString(log.server.origin()));
    for (int run = 0; run < 2; ++run) {
        QProcess driver;
        driver.setProcessEnvironment(environment);
        // TAMBERLO_TOOLS_DIR is a string-literal macro joined to the tool name at compile time.
        driver.start(TAMBERLO_TOOLS_DIR "/tamberlo-online", {script});
        // Up to 60 s per run, polled through the event loop so the fake server keeps answering.
        ASSERT_TRUE(testsupport::runLoopUntil([&] { return driver.state() == QProcess::NotRunning; }, 60));
        EXPECT_EQ(driver.exitCode(), 0) << driver.readAllStandardError().toStdString();
    }
    std::map<std::string, std::set<std::string>> sessionsOfEvent;
    std::set<std::string> sessions, users;
    for (const auto& request : log.posts()) {
        const QJsonObject record = QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
        sessions.insert(record.value("sessionId").toString().toStdString());
        users.insert(record.value("userId").toString().toStdString());
        sessionsOfEvent[record.value("eventName").toString().toStdString()].insert(record.value("sessionId").toString().toStdString());
    }
    // Two runs give two sessions but one user, and both sessions carry a launch record and a
    // button_click.
    EXPECT_EQ(sessions.size(), 2u);
    EXPECT_EQ(users.size(), 1u);
    EXPECT_EQ(sessionsOfEvent["wm_launch_event"], sessions);
    EXPECT_EQ(sessionsOfEvent["button_click"], sessions);
}

TEST(EventLogUABuilder, IPv4TestTable) {
    // Leading zeros are accepted. Any surrounding whitespace, a sign, a fifth part, a value over
    // 255 or an IPv6 text is refused.
    const std::vector<std::pair<std::string, bool>> cases{
        {"0.0.0.0", true},       {"255.255.255.255", true}, {"010.1.1.1", true},  {"192.168.1.20", true},
        {"256.1.1.1", false},    {"1.1.1.256", false},      {"1.1.1", false},     {"1.1.1.1.1", false},
        {"", false},             {" 1.1.1.1", false},       {"+1.1.1.1", false},  {"fd00::7", false},
        {"1.1.1.1\n", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(UABuilder::isValidatIP(text), valid) << text;
}

TEST(EventLogUABuilder, AddressOfTheFirstKnownInterface) {
    onlinetest::FixedFacts facts;
    using Addresses = std::vector<platform::InterfaceAddress>;
    auto& current = platform::SystemFacts::current();
    const auto use = [&](std::optional<Addresses> addresses) {
        current.interfaceAddresses = [addresses] { return addresses; };
    };
    use(Addresses{{"en0", false, "192.168.1.20"}, {"eth0", false, "192.168.1.20"}});
    EXPECT_EQ(UABuilder::getIPAddress(true), "192.168.1.20");
    // utun0 with its flag set is skipped for either argument. In the next case, with the flag
    // clear, its address comes first, ahead of en0.
    use(Addresses{{"utun0", true, "fd00::1"}, {"en0", false, "192.168.1.20"}, {"pdp_ip0", false, "10.9.9.9"}});
    EXPECT_EQ(UABuilder::getIPAddress(true), "192.168.1.20");
    EXPECT_EQ(UABuilder::getIPAddress(false), "192.168.1.20");
    use(Addresses{{"utun0", false, "10.8.0.2"}, {"en0", false, "192.168.1.20"}});
    EXPECT_EQ(UABuilder::getIPAddress(true), "10.8.0.2");
    use(Addresses{{"lo", false, "127.0.0.1"}});
    EXPECT_EQ(UABuilder::getIPAddress(true), "0.0.0.0");
    use(std::nullopt);
    EXPECT_EQ(UABuilder::getIPAddress(true), "0.0.0.0");
    EXPECT_EQ(UABuilder::getIPAddresses(), std::nullopt);
    // The system's own list: loopback is up, so the table is never empty here.
    platform::restoreSystemFacts();
    const auto table = UABuilder::getIPAddresses();
    ASSERT_TRUE(table);
    // Keys take the form "interface/family".
    EXPECT_EQ(table->at("lo/ipv4"), "127.0.0.1");
}

TEST(EventLogUABuilder, DeviceNames) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"x86_64", "Mac"},          {"i386", "Simulator"},         {"iPhone10,3", "iPhone X"},
        {"iPad6,7", "iPad Pro (12.9\")"}, {"iPad6,3", "iPad Pro (9.7\")"}, {"iPod9,1", "iPod Touch"},
        {"iPad99,1", "iPad"},       {"iPhone99,1", "iPhone"},      {"aarch64", "Unknown"},
        {"", "Unknown"},
    };
    for (const auto& [machine, name] : cases) EXPECT_EQ(UABuilder::deviceNameForMachine(machine), name) << machine;
    onlinetest::FixedFacts facts;
    // Under FixedFacts the machine maps to "Mac", the deviceModels value in the golden record.
    EXPECT_EQ(UABuilder::getRealDeviceName(), "Mac");
}

// Launches whose session-start records the log refuses (400) leave them kept for later runs: a
// run then posts a few of them one at a time, with a growing delay that honours Retry-After,
// whatever the number of runs before it.
TEST(EventLogRecord, RecordsOfEarlierRunsAreFewAndPostedOneAtATime) {
    EventLogServer log;
    // 400 on every post, so nothing is ever accepted and each run's records stay stored.
    log.server.script("/api/log/receive", {}, FakeHttpServer::Reply::status(400, "application/json", "{}"));
    QTemporaryDir home;
    auto environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
        environment.remove(name);
    environment.insert("HOME", home.path());
    environment.insert("TAMBERLO_EVENTLOG_URL", QString::fromStdString(log.server.origin()));
    // Writes a script that waits the given time, then returns the run's wall-clock seconds,
    // including start-up. The bounds below use this measured figure rather than the requested one.
    const auto run = [&](double seconds) {
        const QString script = home.path() + "/script.json";
        QFile file(script);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"([{"do":"init"},{"do":"launch"},{"do":"wait","seconds":)" + QByteArray::number(seconds) + "}]");
        file.close();
        QProcess driver;
        driver.setProcessEnvironment(environment);
        QElapsedTimer clock;
        clock.start();
        driver.start(TAMBERLO_TOOLS_DIR "/tamberlo-online", {script});
        EXPECT_TRUE(testsupport::runLoopUntil([&] { return driver.state() == QProcess::NotRunning; }, 60));
        EXPECT_EQ(driver.exitCode(), 0) << driver.readAllStandardError().toStdString();
        return double(clock.elapsed()) / 1000.0;
    };
    const auto sessionOf = [](const FakeHttpServer::Request& post) {
        return QJsonDocument::fromJson(QByteArray::fromStdString(post.body)).object().value("sessionId").toString();
    };
    // The run's own session: that of its "launch" event, which no other run's record carries.
    const auto ownSession = [&](const std::vector<FakeHttpServer::Request>& posts) {
        for (const auto& post : posts)
            if (QJsonDocument::fromJson(QByteArray::fromStdString(post.body)).object().value("eventName") == "launch")
                return sessionOf(post);
        return QString();
    };
    // Ten short runs pile up refused records for the later runs to find.
    for (int launch = 0; launch < 10; ++launch) run(0.2);
    // Ten session starts and the activation wait; the next run posts its own start every second
    // and those of earlier runs one at a time, the oldest beyond the kept few dropped.
    std::size_t before = log.posts().size();
    const double seconds = run(5.0);
    auto posts = log.posts();
    // Only this run's posts are kept for the checks.
    posts.erase(posts.begin(), posts.begin() + qsizetype(before));
    ASSERT_FALSE(posts.empty());
    const QString session = ownSession(posts);
    ASSERT_FALSE(session.isEmpty());
    std::map<QString, int> perSession;
    for (const auto& post : posts) ++perSession[sessionOf(post)];
    int earlier = 0;
    for (const auto& [id, count] : perSession)
        if (id != session) earlier += count;
    // Doubling delays from 1 s: at most 1 + log2(1 + seconds) posts of earlier records.
    EXPECT_LE(earlier, 2 + int(std::log2(1.0 + seconds)));
    EXPECT_GE(earlier, 1);
    // Example: a 5.5 s run allows at most 15 posts in total, its own repeated start included.
    EXPECT_LE(posts.size(), std::size_t(2 * seconds + 4)) << seconds << " s";
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "earlier");
        db.setDatabaseName(home.path() + "/.local/share/io.tamberlo.Tamberlo/WebAnalytics.storedata");
        ASSERT_TRUE(db.open());
        QSqlQuery query(db);
        ASSERT_TRUE(query.exec("SELECT count(*) FROM PendingEvent") && query.next());
        // After the run the store holds earlierRecordsKept rows, or one more, so older records
        // beyond that count were dropped.
        EXPECT_LE(query.value(0).toInt(), int(RKTracker::earlierRecordsKept) + 1);
        EXPECT_GE(query.value(0).toInt(), int(RKTracker::earlierRecordsKept));
    }
    QSqlDatabase::removeDatabase("earlier");

    // "Come back in an hour": one post of an earlier record in this run.
    FakeHttpServer::Reply later = FakeHttpServer::Reply::status(429, "application/json", "{}");
    // With a one-hour Retry-After, the first earlier record is posted once and none follow within
    // the 3 s run.
    later.headers = {{"Retry-After", "3600"}};
    log.server.script("/api/log/receive", {}, later);
    before = log.posts().size();
    run(3.0);
    posts = log.posts();
    posts.erase(posts.begin(), posts.begin() + qsizetype(before));
    ASSERT_FALSE(posts.empty());
    const QString own = ownSession(posts);
    ASSERT_FALSE(own.isEmpty());
    EXPECT_EQ(std::count_if(posts.begin(), posts.end(), [&](const auto& post) { return sessionOf(post) != own; }), 1);
}
