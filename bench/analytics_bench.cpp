// The web-analytics queue against the sqlite3 command-line tool on the same pragmas:
//   1. 5,000 hits through send(), one commit each, vs sqlite3 inserting the same lines, one
//      transaction each;
//   2. a flush of 5,000 rows (claim, fetch, batch body, delete; no network) vs sqlite3 selecting
//      them and deleting them by rowid.
// Prints both ratios (ours / sqlite3); lower is better.
#include "BenchSupport.h"
#include "Services/Analytics/AnalyticsStore.h"
#include "Services/Analytics/KKGADictionaryBuilder.h"
#include "Services/Analytics/KKWebAnalytics.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <fstream>

using namespace tamberlo;

namespace {

// Hits sent and rows flushed per run; the printed labels spell out 5000 as text.
constexpr int kHits = 5000;

// Hit i differs from the others only in its action "Action_i", so every stored line is distinct.
KKGAHit hit(int i) {
    return KKGADictionaryBuilder::createEventWithCategory(std::string("按钮点击"), "Action_" + std::to_string(i),
                                                          std::string("VC_Home"), std::nullopt)
        ->build();
}

// SQL string literal: single quotes are doubled, so it's becomes 'it''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
    if (!bench::haveTool("sqlite3")) {
        std::fprintf(stderr, "analytics_bench: needs the sqlite3 tool\n");
        return 1;
    }
    // HOME and the XDG data and config folders point into the fixture folder, which is removed at
    // the end.
    const auto folder = bench::makeFixtureFolder();
    ::setenv("HOME", folder.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    ::unsetenv("TAMBERLO_COLLECT_URL");
    ::unsetenv("TAMBERLO_EVENTLOG_URL");
    QCoreApplication app(argc, argv);

    auto& client = KKWebAnalytics::sharedInstance();
    client.setTrackingID("UA-12345-1");
    // With dispatching paused, sent hits stay queued, so the flush phase has rows to claim.
    client.pauseDispatching();
    auto& store = AnalyticsStore::shared();

    // The lines as the queue stores them, for the peer.
    std::vector<std::string> lines;
    // The peer inserts exactly the URL-encoded lines the queue stores.
    for (int i = 0; i < kHits; ++i) lines.push_back(KKWebAnalytics::stringAsWWWURLEncodedFormFromDictionary(hit(i)));
    const auto peerDb = folder / "peer.sqlite";
    const std::string pragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;\n";
    {
        std::ofstream insert(folder / "insert.sql");
        insert << pragmas << "CREATE TABLE IF NOT EXISTS Record(text TEXT NOT NULL);\n";
        // No BEGIN around the inserts: each runs in its own autocommit transaction, matching one
        // commit per send().
        for (const auto& line : lines) insert << "INSERT INTO Record(text) VALUES (" << quoted(line) << ");\n";
        std::ofstream flush(folder / "flush.sql");
        flush << pragmas << "SELECT text FROM Record ORDER BY rowid;\nBEGIN;\n";
        // Rowids 1 to kHits hold only because the peer database is removed before each insert run.
        for (int row = 1; row <= kHits; ++row) flush << "DELETE FROM Record WHERE rowid = " << row << ";\n";
        flush << "COMMIT;\n";
    }

    // High starting values so the first run's times always replace them.
    double ourInsert = 1e9, ourFlush = 1e9, peerInsert = 1e9, peerFlush = 1e9;
    for (int run = 0; run < bench::kRuns; ++run) {
        ourInsert = std::min(ourInsert, bench::seconds([&] {
            for (int i = 0; i < kHits; ++i) client.send(hit(i));
        }));
        size_t bytes = 0;
        ourFlush = std::min(ourFlush, bench::seconds([&] {
            // Batches as the sender makes them, until the queue is empty.
            while (const auto batch = store.claimRecords(KKWebAnalytics::maximumBatchLines,
                                                          KKWebAnalytics::maximumBatchBytes)) {
                // An empty batch ends the loop even if a batch object came back.
                if (batch->rows.empty()) break;
                bytes += KKWebAnalytics::batchBody(batch->rows).size();
                // Settled with true; the check below expects this to remove the rows from the
                // store.
                store.settleBatch(*batch, true);
            }
        }));
        // A flush that sent no bytes or left rows behind would make its time meaningless, so the
        // benchmark fails instead.
        if (bytes == 0 || !store.records().empty()) {
            std::fprintf(stderr, "analytics_bench: the flush did not see and remove the %d rows\n", kHits);
            return 1;
        }
        // A fresh peer file each run, so the insert starts from an empty table and rowids restart
        // at 1.
        std::filesystem::remove(peerDb);
        peerInsert = std::min(peerInsert, bench::seconds([&] {
            bench::mustRun("sqlite3 " + bench::q(peerDb) + " < " + bench::q(folder / "insert.sql") + " > /dev/null",
                           bench::Output::hidden);
        }));
        peerFlush = std::min(peerFlush, bench::seconds([&] {
            bench::mustRun("sqlite3 " + bench::q(peerDb) + " < " + bench::q(folder / "flush.sql") + " > /dev/null",
                           bench::Output::hidden);
        }));
    }
    // Ratios are ours / sqlite3; lower is better.
    std::printf("send 5000 hits, a commit each:   %.3f s   sqlite3: %.3f s   ratio %.2fx\n", ourInsert, peerInsert,
                ourInsert / peerInsert);
    std::printf("flush 5000 rows in batches of 20: %.3f s   sqlite3: %.3f s   ratio %.2fx\n", ourFlush, peerFlush,
                ourFlush / peerFlush);
    std::filesystem::remove_all(folder);
    return 0;
}
