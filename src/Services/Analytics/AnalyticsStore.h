// The analytics' own SQLite file "WebAnalytics.storedata" under the application's data folder:
// the web-analytics hits waiting for their batch (table Record) and the event-log records that
// must be delivered even across a restart (table PendingEvent). Main thread only.
//
// The file is private to the user (0600, with its -wal and -shm files), and every wait on it is a
// few milliseconds at most: another process holding its lock makes it busy for that moment, never
// makes the main thread wait. Writes that meet a busy file wait in memory and are written by a
// timer later; reads that meet one find nothing for now.
//
// Several processes may use the file at once (two editors, the editor and a tool): a row is
// claimed before it is sent, so each goes out from one process only. A claim names its process by
// id and start time (an id the system gave again to another process does not match), and ends
// with its batch or event, with its process, or 900 s after it was made or last renewed.
//
// At quit, writes still waiting for the file wait for it a little longer; what the file still
// does not take is handed back to the caller, who may send it before the process ends.
//
// When the file cannot be used, the error is shown once per process and the rows live in memory
// until the file can be opened again (tried silently at later uses, and on a timer while another
// process holds it); a file that is not a
// database, or a damaged one, is moved aside as "WebAnalytics.storedata.corrupt-<time>" and a fresh
// one started. A file that takes no writes counts as one that cannot be opened; when a write fails
// later, the rows go on in memory for the rest of the process, less those the collector already
// has: the file, which still holds them, is not read again until the next start.
#pragma once

#include "platform/foundation/NSError.h"

class QSqlError;

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamberlo {

inline constexpr const char* KKWebAnalyticsErrorDomain = "KKWebAnalyticsErrorDomain";

class AnalyticsStore {
public:
    using Row = std::pair<int64_t, std::string>;  // rowid, text
    using ErrorPresenter = std::function<void(const platform::NSError&)>;

    static AnalyticsStore& shared();

    // $XDG_DATA_HOME/io.tamberlo.Tamberlo (the bundle identifier under the user's data folder).
    static std::string applicationFilesDirectory();
    static std::string storePath();

    // Rows claimed for one batch.
    struct Batch {
        std::string claim;
        std::vector<Row> rows;
        uint64_t epoch = 0;
        bool more = false;  // unclaimed rows were left behind
    };
    // The bounds of one batch: at most `maxRows` lines and `maxBytes` bytes of lines, each with
    // its line feed (a single longer line goes alone).
    struct BatchBounds {
        std::size_t maxRows = 0;
        std::size_t maxBytes = 0;
        std::size_t rows = 0;
        std::size_t bytes = 0;
        // Counts a line of `size` bytes into the batch; false (nothing counted) when it belongs
        // to the next one.
        bool take(std::size_t size) {
            if (rows == maxRows || (rows > 0 && bytes + size + 1 > maxBytes)) return false;
            ++rows;
            bytes += size + 1;
            return true;
        }
    };
    // What could not be kept in the file at quit.
    struct Unsaved {
        std::vector<std::string> records;
        std::size_t events = 0;
    };

    // Each call commits before it returns, or, while the file is busy, leaves its write to the
    // timer (false only when the row is lost).
    bool insertRecord(const std::string& text);
    // Every row, claimed or not (tests and tools).
    std::vector<Row> records();
    // Claims the oldest rows that no live process has claimed, within one batch's bounds; none
    // while the file is busy. Only the rows taken are read.
    std::optional<Batch> claimRecords(std::size_t maxRows, std::size_t maxBytes);
    // The batch's reply came (`delivered`: its rows are deleted) or it did not (they are released
    // for the next batch, of this process or another).
    void settleBatch(const Batch& batch, bool delivered);
    void deleteRecords(const std::vector<int64_t>& rowids, uint64_t epoch);

    // Event-log records to deliver across restarts. A record of this run is claimed by this
    // process; the handle stays valid when the row moves (-1 when it could not be kept at all).
    // `stored` runs (on the main thread) once the record is in the file, now or when a busy file
    // takes it; never while it lives only in memory.
    int64_t insertPendingEvent(const std::string& body, std::function<void()> stored = {});
    // Before each post of a record this process claimed: renews an ageing claim. False when the
    // record is no longer this process's to send (another took it once the claim had expired, or it
    // is gone); true while the file is busy.
    bool holdPendingEvent(int64_t handle);
    std::vector<Row> pendingEvents();
    // The oldest record that an earlier run left (one no live process claims), claimed for this
    // process. Beyond `keep` such records, the oldest are dropped first, each logged. None when
    // there is none, or (`busy` set) while the file is busy.
    std::optional<Row> claimEarlierPendingEvent(std::size_t keep, bool* busy = nullptr);
    void deletePendingEvent(int64_t handle, uint64_t epoch);

    // Writes that met a busy file and wait for the timer (tests).
    std::size_t waitingWrites() const;
    // At quit: writes that wait for the file wait for it up to `seconds`; returns the hits and the
    // number of event-log records still not in the file. Later calls return nothing.
    Unsaved finishAtQuit(double seconds);
    // Who sends the hits the file did not take at quit; returns how many were delivered.
    using QuitSender = std::function<std::size_t(std::vector<std::string> lines)>;
    void setQuitSender(QuitSender sender);
    // The store's last step (once; at quit, or when the application object ends): waits for the
    // file up to half a second, has the quit sender send what it still did not take, and logs what
    // was lost.
    void quit();

    // Changes whenever the rows move to another database (memory to file): row ids taken before
    // belong to the old one and are ignored by the deletions.
    uint64_t epoch() const { return epoch_; }
    // True while the rows are kept in the file (not only in memory).
    bool isOnDisk();

    // Who shows a store error to the user (once per process); by default it is logged.
    void setErrorPresenter(ErrorPresenter presenter);
    // Closes the store; the next use opens it again and may present an error again (tests).
    void resetForTesting();
    // The file is used read-only from now on, as when it stops taking writes (tests).
    void setReadOnlyForTesting(bool readOnly);

private:
    enum class Open { opened, busy, failed };
    struct Backlog {
        std::vector<std::string> records;
        std::vector<std::pair<int64_t, std::string>> events;  // handle, body
        std::vector<int64_t> recordDeletes;
        std::vector<std::string> releases;
        std::vector<int64_t> eventDeletes;
        bool empty() const {
            return records.empty() && events.empty() && recordDeletes.empty() && releases.empty() && eventDeletes.empty();
        }
    };

    AnalyticsStore();
    bool ensureOpen();
    Open openDisk(bool quietly);
    Open moveMemoryToDisk();
    // Applies the writes that waited; false (all of them still waiting) while the file is busy.
    bool flushBacklog();
    bool applyBacklog(const std::string& connection);
    void scheduleRetry();
    void retry();
    bool busyWrite(const QSqlError& error);
    std::string newClaim(const char* kind);
    bool claimIsLive(const std::string& claim) const;
    // The record of `handle` reached the file: its `stored` callback runs.
    void reachedFile(int64_t handle);
    void openMemory();
    // A damaged file moves aside ("….corrupt-<time>"), said to the user; false when it cannot.
    bool moveAside(const std::string& failure);
    // Checks the pages of a long queue's file away from the main thread; a damaged one is moved
    // aside there and a fresh file started at the next use.
    void checkInBackground();
    std::string makeMemoryDatabase();
    bool openConnection(const std::string& name, bool readOnly);
    // A write to the file failed: see the class comment. `delivered` are rows of `table` not to keep.
    void moveToMemory(const std::string& failure, const char* table, const std::vector<int64_t>& delivered);
    void present(const platform::NSError& error);
    bool exec(const std::string& statement);
    // Rows of (rowid, text) in the statement's order; none when the store cannot be opened.
    std::vector<Row> selectRows(const char* statement);

    std::string connection_;
    std::string processToken_;
    uint64_t claims_ = 0;
    Backlog backlog_;
    int64_t provisional_ = 0;
    std::map<int64_t, int64_t> placed_;  // handle of a record written late → its row
    std::map<int64_t, std::function<void()>> whenStored_;  // handle → callback, until it is in the file
    bool finished_ = false;  // finishAtQuit ran
    bool busyFailure_ = false;  // the file could not be opened because another process held it
    bool retryScheduled_ = false;
    uint64_t resets_ = 0;
    double retryDelay_ = 0;
    bool onDisk_ = false;
    bool presented_ = false;
    bool diskRefused_ = false;  // a write to the file failed in this process
    bool readOnlyForTesting_ = false;
    int generation_ = 0;
    uint64_t epoch_ = 0;
    ErrorPresenter presenter_;
    QuitSender quitSender_;
};

}  // namespace tamberlo
