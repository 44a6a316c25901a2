// A long queue of web-analytics hits against a collector that takes small batches only: the main
// thread keeps its pace and no hit is dropped.
#include "Services/Analytics/AnalyticsStore.h"
#include "Services/Analytics/KKWebAnalytics.h"
#include "main/TestSupport.h"
#include "support/FakeHttpServer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

using namespace tamberlo;
using testsupport::FakeHttpServer;

namespace {

constexpr int queued = 300000;

// The store file of an earlier run that could not send: `queued` hits of about 250 bytes.
void fillStore() {
    auto& store = AnalyticsStore::shared();
    store.resetForTesting();
    const QString path = QString::fromStdString(AnalyticsStore::storePath());
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(path + suffix);
    ASSERT_TRUE(store.isOnDisk());  // made with its tables
    store.resetForTesting();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "fill");
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        QSqlQuery query(db);
        ASSERT_TRUE(query.exec("BEGIN"));
        query.prepare("INSERT INTO Record(text) VALUES (?)");
        const QString padding(200, 'p');
        for (int i = 0; i < queued; ++i) {
            query.bindValue(0, QString("v=1&t=event&ec=queue&ea=Q%1-&el=%2").arg(i).arg(padding));
            ASSERT_TRUE(query.exec());
        }
        ASSERT_TRUE(query.exec("COMMIT"));
    }
    QSqlDatabase::removeDatabase("fill");
}

// The longest stretch between two turns of the main loop, less the time the thread waited for a
// processor: what the main thread's own work held it, however busy the machine.
struct StallProbe {
    QElapsedTimer clock;
    QTimer heartbeat;
    double last = 0, longest = 0;
    double held() const { return double(clock.nsecsElapsed()) / 1e9 - testsupport::threadTimes().ready; }
    StallProbe() {
        clock.start();
        last = held();
        QObject::connect(&heartbeat, &QTimer::timeout, [this] {
            const double now = held();
            longest = std::max(longest, now - last);
            last = now;
        });
        heartbeat.start(5);
    }
};

}  // namespace

TEST(AnalyticsBatchesRealtime, AQueueOf300000HitsNeverHoldsTheMainThreadAndLosesNone) {
    fillStore();
    if (HasFatalFailure()) return;
    FakeHttpServer collect;
    collect.script("/batch", {}, FakeHttpServer::Reply::status(200));
    collect.setGate([](const FakeHttpServer::Request& request) -> std::optional<FakeHttpServer::Reply> {
        if (request.body.size() > KKWebAnalytics::maximumBatchBytes) return FakeHttpServer::Reply::status(413);
        return std::nullopt;
    });
    ::setenv("TAMBERLO_COLLECT_URL", collect.origin().c_str(), 1);
    StallProbe probe;
    // The start, in a turn of the main loop: the client made (which sends the first batch of what
    // an earlier run left), or, where an earlier test made it, the store opened again and a batch sent.
    bool started = false;
    QTimer::singleShot(0, [&] {
        auto& client = KKWebAnalytics::sharedInstance();
        started = client.isBatchInFlight() || client.dispatch();
    });
    testsupport::runLoop(4.0);
    probe.heartbeat.stop();
    auto& client = KKWebAnalytics::sharedInstance();
    EXPECT_TRUE(started);
    EXPECT_LE(probe.longest, 0.25);
    std::printf("longest hold of the main thread: %.1f ms\n", probe.longest * 1000);
    // No collector from now on: the batch in flight ends, those that would follow are not sent.
    ::unsetenv("TAMBERLO_COLLECT_URL");
    ASSERT_TRUE(testsupport::runLoopUntil([&] { return !client.isBatchInFlight(); }));
    testsupport::runLoop(0.5);
    ASSERT_TRUE(testsupport::runLoopUntil([&] { return !client.isBatchInFlight(); }));

    // Batches followed one another; every hit is delivered once or still queued.
    std::set<std::string> delivered;
    std::size_t lines = 0;
    for (const auto& batch : collect.requests("/batch")) {
        EXPECT_LE(batch.body.size(), KKWebAnalytics::maximumBatchBytes);
        for (const QByteArray& line : QByteArray::fromStdString(batch.body).split('\n'))
            if (const int at = line.indexOf("ea=Q"); at >= 0) {
                delivered.insert(line.mid(at + 3).split('-')[0].toStdString());
                ++lines;
            }
    }
    EXPECT_GE(collect.requests("/batch").size(), 4u);
    EXPECT_EQ(lines, delivered.size());
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "count");
    db.setDatabaseName(QString::fromStdString(AnalyticsStore::storePath()));
    ASSERT_TRUE(db.open());
    QSqlQuery query(db);
    ASSERT_TRUE(query.exec("SELECT count(*) FROM Record") && query.next());
    EXPECT_EQ(query.value(0).toLongLong() + qlonglong(delivered.size()), queued);
    query.finish();
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("count");
    auto& store = AnalyticsStore::shared();
    store.resetForTesting();
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(QString::fromStdString(AnalyticsStore::storePath()) + suffix);
}
