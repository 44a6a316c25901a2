#include "Services/Analytics/AnalyticsStore.h"

#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/OSLog.h"
#include "platform/foundation/UserDefaults.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QVariant>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <algorithm>
#include <thread>
#include <type_traits>
#include <cerrno>
#include <ctime>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlo {

namespace {

const platform::OSLog storeLog{"io.tamberlo.Tamberlo", "analytics"};

// `claim` names the process and batch that is sending the row (none: free to send).
const char* const schema[] = {
    "CREATE TABLE IF NOT EXISTS Record(text TEXT NOT NULL, claim TEXT)",
    "CREATE TABLE IF NOT EXISTS PendingEvent(body TEXT NOT NULL, claim TEXT)",
};
constexpr int schemaVersion = 2;
// Past this size the file's pages are checked on a thread of their own.
constexpr qint64 largeStore = 8 << 20;
// Batches find the free rows and the claims to check without reading the whole queue.
constexpr const char* claimIndex = "CREATE INDEX IF NOT EXISTS RecordClaim ON Record(claim)";

// Another connection holds the file's lock: waited for a few milliseconds at most.
constexpr const char* busyTimeout = "QSQLITE_BUSY_TIMEOUT=3";

// A claim older than this has ended, whatever its process still does: a batch's request has
// surely ended (a request's ceiling is 300 s), and the process that posts an event-log record
// renews its claim well before then at each post.
constexpr int64_t claimLifetime = 900;
constexpr int64_t claimRenewal = claimLifetime / 3;

bool isBusy(const QSqlError& error) {
    bool number = false;
    const int code = error.nativeErrorCode().toInt(&number);
    return number && ((code & 0xff) == 5 || (code & 0xff) == 6);  // SQLITE_BUSY, SQLITE_LOCKED
}

// The file and its side files are the user's alone, like the settings.
void makePrivate(const QString& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const QByteArray file = QFile::encodeName(path + suffix);
        struct stat info {};
        if (::stat(file.constData(), &info) == 0 && (info.st_mode & 077) != 0) ::chmod(file.constData(), 0600);
    }
}

// A new file is made 0600 before SQLite opens it, so that the side files SQLite makes take the
// same mode.
void createPrivately(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    makePrivate(path);
}

int64_t wallSeconds() { return int64_t(std::time(nullptr)); }

// When the process started, in clock ticks after boot (field 22 of /proc/<pid>/stat); none when it
// cannot be read.
std::optional<unsigned long long> processStartTime(long pid) {
    QFile file(QString("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray stat = file.readAll();
    // The command name (field 2) is in parentheses and may hold spaces: fields are counted after it.
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0) return std::nullopt;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (fields.size() < 20) return std::nullopt;
    bool ok = false;
    const unsigned long long ticks = fields[19].toULongLong(&ok);
    if (!ok) return std::nullopt;
    return ticks;
}

// "<pid>-s<start>.<random>-<kind><n>-<seconds>"; claims of earlier versions have no "s<start>." and
// are matched by the id alone.
struct ClaimParts {
    long pid = 0;
    std::optional<unsigned long long> start;
    int64_t seconds = 0;
};

std::optional<ClaimParts> parseClaim(const std::string& claim) {
    const auto first = claim.find('-');
    const auto last = claim.rfind('-');
    if (first == std::string::npos || last == first) return std::nullopt;
    const auto third = claim.rfind('-', last - 1);
    if (third == std::string::npos || third + 1 >= last) return std::nullopt;
    ClaimParts parts;
    char* end = nullptr;
    parts.pid = std::strtol(claim.c_str(), &end, 10);
    if (end != claim.c_str() + first || parts.pid <= 0) return std::nullopt;
    if (claim.compare(first + 1, 1, "s") == 0) {
        const char* digits = claim.c_str() + first + 2;
        const unsigned long long start = std::strtoull(digits, &end, 10);
        if (end != digits && *end == '.') parts.start = start;
    }
    parts.seconds = std::strtoll(claim.c_str() + last + 1, nullptr, 10);
    return parts;
}

bool processIsAlive(long pid, std::optional<unsigned long long> start) {
    if (::kill(pid_t(pid), 0) != 0 && errno != EPERM) return false;
    if (!start) return true;
    // The id may have gone to another process since: only the same start time is the same process.
    const auto now = processStartTime(pid);
    return !now || *now == *start;
}

std::string makeProcessToken() {
    const long pid = long(::getpid());
    return std::to_string(pid) + "-s" + std::to_string(processStartTime(pid).value_or(0)) + "." +
           QString::number(QRandomGenerator::global()->generate64(), 36).toStdString();
}

QSqlDatabase database(const std::string& connection) {
    return QSqlDatabase::database(QString::fromStdString(connection), false);
}

void dropConnection(std::string& connection) {
    if (connection.empty()) return;
    {
        QSqlDatabase db = database(connection);
        if (db.isOpen()) db.close();
    }
    QSqlDatabase::removeDatabase(QString::fromStdString(connection));
    connection.clear();
}

platform::NSError storeError(int64_t code, const std::string& description) {
    return platform::NSError{KKWebAnalyticsErrorDomain, code, description};
}

}  // namespace

AnalyticsStore::AnalyticsStore() : processToken_(makeProcessToken()) {}

AnalyticsStore& AnalyticsStore::shared() {
    static AnalyticsStore store;
    return store;
}

std::string AnalyticsStore::applicationFilesDirectory() {
    QString folder = qEnvironmentVariable("XDG_DATA_HOME");
    if (folder.isEmpty()) folder = QDir::homePath() + "/.local/share";
    const std::string identifier = platform::Bundle::main().bundleIdentifier().value_or("io.tamberlo.Tamberlo");
    return (folder + "/" + QString::fromStdString(identifier)).toStdString();
}

std::string AnalyticsStore::storePath() { return applicationFilesDirectory() + "/WebAnalytics.storedata"; }

void AnalyticsStore::setErrorPresenter(ErrorPresenter presenter) { presenter_ = std::move(presenter); }

void AnalyticsStore::present(const platform::NSError& error) {
    os_log(storeLog, platform::OSLogType::error, "analytics store: " + error.description());
    if (presented_) return;
    presented_ = true;
    if (presenter_) presenter_(error);
}

bool AnalyticsStore::exec(const std::string& statement) {
    QSqlQuery query(database(connection_));
    return query.exec(QString::fromStdString(statement));
}

// Opens the file; failed (with the error presented unless `quietly`) when it cannot be used,
// busy (nothing presented) when another process holds it.
AnalyticsStore::Open AnalyticsStore::openDisk(bool quietly) {
    const auto fail = [&](const platform::NSError& error) {
        if (!quietly) present(error);
        return Open::failed;
    };
    const QString folder = QString::fromStdString(applicationFilesDirectory());
    const QFileInfo folderInfo(folder);
    if (folderInfo.exists() && !folderInfo.isDir())
        return fail(storeError(101, "Expected a folder to store application data, found a file (" +
                                        folder.toStdString() + ")."));
    if (!folderInfo.exists()) {
        if (!platform::createPrivateFolder(folder.toStdString()))
            return fail(platform::NSError{platform::NSCocoaErrorDomain, 513,
                                          "The folder " + folder.toStdString() + " could not be created."});
    }

    const QString path = QString::fromStdString(storePath());
    if (!readOnlyForTesting_) createPrivately(path);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool large = QFileInfo(path).size() > largeStore;
        const std::string name = "io.tamberlo.analytics." + std::to_string(++generation_);
        QString failure;
        QString nativeCode;
        bool busy = false;
        if (!openConnection(name, readOnlyForTesting_)) {
            failure = database(name).lastError().text();
            nativeCode = database(name).lastError().nativeErrorCode();
            busy = isBusy(database(name).lastError());
        } else {
            QSqlDatabase db = database(name);
            QSqlQuery query(db);
            // The write probe: a file that takes no writes would keep every row it holds for ever
            // (and send it again with every batch). A store of the first version gains the claims.
            const auto run = [&](const QString& statement) {
                if (query.exec(statement)) return true;
                failure = query.lastError().text();
                nativeCode = query.lastError().nativeErrorCode();
                busy = isBusy(query.lastError());
                return false;
            };
            bool ok = run("PRAGMA journal_mode=WAL") && run("PRAGMA synchronous=NORMAL") && run("BEGIN IMMEDIATE") &&
                      run(schema[0]) && run(schema[1]);
            for (const char* table : {"Record", "PendingEvent"}) {
                if (!ok) break;
                bool claimed = false;
                ok = run(QString("PRAGMA table_info(%1)").arg(table));
                while (ok && query.next()) claimed = claimed || query.value(1).toString() == "claim";
                if (ok && !claimed) ok = run(QString("ALTER TABLE %1 ADD COLUMN claim TEXT").arg(table));
            }
            ok = ok && run(claimIndex);
            ok = ok && run(QString("PRAGMA user_version = %1").arg(schemaVersion)) && run("COMMIT");
            if (!ok) query.exec("ROLLBACK");
            makePrivate(path);
            // A damaged file (cut short, say) opens, and fails only when the damaged pages are read.
            // A long queue is checked away from the main thread (reading every page takes a while).
            if (failure.isEmpty() && !large && (!query.exec("PRAGMA quick_check") || !query.next() ||
                                      query.value(0).toString() != "ok")) {
                failure = query.lastError().isValid() ? query.lastError().text() : "database disk image is malformed";
                nativeCode = query.lastError().isValid() ? query.lastError().nativeErrorCode() : "11";
            }
        }
        if (failure.isEmpty()) {
            dropConnection(connection_);
            connection_ = name;
            onDisk_ = true;
            ++epoch_;
            if (large) checkInBackground();
            return Open::opened;
        }
        std::string dropped = name;
        dropConnection(dropped);
        if (busy) return Open::busy;
        // A file that is not a database (SQLITE_NOTADB) or a damaged one (SQLITE_CORRUPT) is kept
        // aside for whoever wants to look at it, and a fresh store takes its place.
        if (attempt == 0 && (nativeCode == "26" || nativeCode == "11") && moveAside(failure.toStdString())) continue;
        return fail(storeError(9999, "Failed to initialize the store: " + failure.toStdString()));
    }
    return Open::failed;
}

bool AnalyticsStore::moveAside(const std::string& failure) {
    const QString path = QString::fromStdString(storePath());
    const QString aside = path + ".corrupt-" + QDateTime::currentDateTimeUtc().toString("yyyyMMddTHHmmssZ");
    if (!QFile::rename(path, aside)) return false;
    QFile::remove(path + "-wal");
    QFile::remove(path + "-shm");
    present(storeError(259, "The analytics store " + path.toStdString() + " was not a database (" + failure +
                                "); it was moved to " + aside.toStdString() + "."));
    return true;
}

void AnalyticsStore::checkInBackground() {
    const uint64_t epoch = epoch_;
    const uint64_t resets = resets_;
    const QString path = QString::fromStdString(storePath());
    const QString name = QString::fromStdString("io.tamberlo.analytics.check." + std::to_string(++generation_));
    std::thread([this, path, name, epoch, resets] {
        std::optional<std::string> damage;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
            db.setDatabaseName(path);
            db.setConnectOptions("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=1000");
            if (db.open()) {
                QSqlQuery query(db);
                const bool ok = query.exec("PRAGMA quick_check") && query.next() && query.value(0).toString() == "ok";
                if (!ok && !isBusy(query.lastError()))
                    damage = query.lastError().isValid() ? query.lastError().text().toStdString()
                                                         : "database disk image is malformed";
            }
        }
        QSqlDatabase::removeDatabase(name);
        if (!damage) return;
        // Replaced as at opening; the next use starts a fresh file (rows taken before belong to
        // the old one, which is kept aside).
        platform::DispatchQueue::main().async([this, epoch, resets, failure = *damage] {
            if (resets != resets_ || epoch != epoch_ || !onDisk_) return;
            dropConnection(connection_);
            onDisk_ = false;
            ++epoch_;
            moveAside(failure);
        });
    }).detach();
}

// Rows kept in memory while the file cannot be used.
std::string AnalyticsStore::makeMemoryDatabase() {
    const std::string name = "io.tamberlo.analytics." + std::to_string(++generation_);
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", QString::fromStdString(name));
    db.setDatabaseName(":memory:");
    db.open();
    QSqlQuery query(db);
    for (const char* statement : schema) query.exec(statement);
    query.exec(claimIndex);
    return name;
}

void AnalyticsStore::openMemory() {
    connection_ = makeMemoryDatabase();
    onDisk_ = false;
    ++epoch_;
}

bool AnalyticsStore::openConnection(const std::string& name, bool readOnly) {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", QString::fromStdString(name));
    db.setDatabaseName(QString::fromStdString(storePath()));
    db.setConnectOptions(QString(busyTimeout) + (readOnly ? ";QSQLITE_OPEN_READONLY" : ""));
    return db.open();
}

void AnalyticsStore::moveToMemory(const std::string& failure, const char* table, const std::vector<int64_t>& delivered) {
    const std::string disk = connection_;
    const std::string memory = makeMemoryDatabase();
    // Row ids and claims are kept: a batch in flight deletes its own rows from memory when it is answered.
    for (const auto& [name, column] : {std::pair{"Record", "text"}, std::pair{"PendingEvent", "body"}}) {
        QSqlQuery read(database(disk));
        read.setForwardOnly(true);
        read.exec(QString("SELECT rowid, %1, claim FROM %2").arg(column, name));
        QSqlQuery write(database(memory));
        write.prepare(QString("INSERT INTO %1(rowid, %2, claim) VALUES (?, ?, ?)").arg(name, column));
        while (read.next()) {
            const int64_t rowid = read.value(0).toLongLong();
            if (std::strcmp(name, table) == 0 && std::find(delivered.begin(), delivered.end(), rowid) != delivered.end())
                continue;
            write.bindValue(0, qlonglong(rowid));
            write.bindValue(1, read.value(1));
            write.bindValue(2, read.value(2));
            write.exec();
        }
    }
    std::string dropped = disk;
    dropConnection(dropped);
    connection_ = memory;
    onDisk_ = false;
    diskRefused_ = true;
    applyBacklog(connection_);  // what waited for the file goes where the rows are now
    present(storeError(9999, "The analytics store " + storePath() + " cannot be written (" + failure +
                                 "); until the next start the hits are kept in memory."));
}

// In memory: the file again, with what waits in memory moved into it. A row of a batch still in
// flight would change its id: the move waits for the batch.
AnalyticsStore::Open AnalyticsStore::moveMemoryToDisk() {
    {
        QSqlQuery claimed(database(connection_));
        if (claimed.exec("SELECT 1 FROM Record WHERE claim IS NOT NULL LIMIT 1") && claimed.next()) return Open::busy;
    }
    const std::string memory = connection_;
    const uint64_t memoryEpoch = epoch_;
    connection_.clear();
    const Open opened = openDisk(true);
    if (opened != Open::opened) {
        connection_ = memory;
        return opened;
    }
    const std::string disk = connection_;
    QSqlDatabase diskDb = database(disk);
    QSqlQuery begin(diskDb);
    bool moved = begin.exec("BEGIN IMMEDIATE");
    bool busy = !moved && isBusy(begin.lastError());
    std::map<int64_t, int64_t> placed;
    for (const auto& [table, column] : {std::pair{"Record", "text"}, std::pair{"PendingEvent", "body"}}) {
        QSqlQuery read(database(memory));
        read.exec(QString("SELECT rowid, %1, claim FROM %2 ORDER BY rowid").arg(column, table));
        QSqlQuery write(diskDb);
        write.prepare(QString("INSERT INTO %1(%2, claim) VALUES (?, ?)").arg(table, column));
        while (moved && read.next()) {
            write.bindValue(0, read.value(1));
            write.bindValue(1, read.value(2));
            moved = write.exec();
            busy = !moved && isBusy(write.lastError());
            if (moved && std::strcmp(table, "PendingEvent") == 0)
                placed[read.value(0).toLongLong()] = write.lastInsertId().toLongLong();
        }
    }
    QSqlQuery commit(diskDb);
    if (!moved || !commit.exec("COMMIT")) {
        busy = busy || (moved && isBusy(commit.lastError()));
        // The file took the probe but not the rows: they stay in memory.
        QSqlQuery(diskDb).exec("ROLLBACK");
        diskDb = QSqlDatabase();
        std::string dropped = disk;
        dropConnection(dropped);
        connection_ = memory;
        onDisk_ = false;
        epoch_ = memoryEpoch;  // the rows and their ids are those of before
        return busy ? Open::busy : Open::failed;
    }
    // Handles of this run's event-log records follow their rows.
    std::vector<int64_t> reached;
    for (auto& [handle, row] : placed_)
        if (const auto it = placed.find(row); it != placed.end()) {
            row = it->second;
            reached.push_back(handle);
        }
    std::string dropped = memory;
    dropConnection(dropped);
    for (const int64_t handle : reached) reachedFile(handle);
    return Open::opened;
}

bool AnalyticsStore::ensureOpen() {
    if (onDisk_ || (diskRefused_ && !connection_.empty())) return true;
    if (connection_.empty()) {
        const Open opened = openDisk(false);
        if (opened == Open::opened) return true;
        openMemory();
        busyFailure_ = opened == Open::busy;
        if (busyFailure_) scheduleRetry();
        return !connection_.empty();
    }
    // While another process holds the file, only the timer tries it again: a user's action never waits.
    if (busyFailure_) return true;
    const Open opened = moveMemoryToDisk();
    busyFailure_ = opened == Open::busy;
    if (busyFailure_) scheduleRetry();
    return true;
}

void AnalyticsStore::scheduleRetry() {
    if (retryScheduled_) return;
    retryScheduled_ = true;
    // What still waits when the application ends gets one last, longer try: nobody waits on the
    // window any more.
    static const bool atExit = [] {
        qAddPostRoutine([] { AnalyticsStore::shared().quit(); });
        return true;
    }();
    (void)atExit;
    retryDelay_ = std::clamp(retryDelay_ * 2, 0.25, 30.0);
    const uint64_t resets = resets_;
    platform::DispatchQueue::main().asyncAfter(retryDelay_, [this, resets] {
        if (resets != resets_) return;
        retryScheduled_ = false;
        retry();
    });
}

void AnalyticsStore::retry() {
    if (onDisk_) {
        if (flushBacklog())
            retryDelay_ = 0;
        else
            scheduleRetry();
        return;
    }
    if (connection_.empty() || diskRefused_) return;
    const Open opened = moveMemoryToDisk();
    busyFailure_ = opened == Open::busy;
    if (busyFailure_)
        scheduleRetry();
    else
        retryDelay_ = 0;
}

// A write on the file failed: true when only because the file is busy (the write then waits).
bool AnalyticsStore::busyWrite(const QSqlError& error) {
    if (!onDisk_ || !isBusy(error)) return false;
    scheduleRetry();
    return true;
}

std::size_t AnalyticsStore::waitingWrites() const {
    return backlog_.records.size() + backlog_.events.size() + backlog_.recordDeletes.size() + backlog_.releases.size() +
           backlog_.eventDeletes.size();
}

bool AnalyticsStore::applyBacklog(const std::string& connection) {
    if (backlog_.empty()) return true;
    QSqlDatabase db = database(connection);
    QSqlQuery query(db);
    if (!query.exec("BEGIN IMMEDIATE")) return false;
    bool ok = true;
    std::map<int64_t, int64_t> placed;
    const auto each = [&](const char* statement, const auto& values, const auto& bind) {
        QSqlQuery step(db);
        step.prepare(statement);
        for (auto it = values.begin(); ok && it != values.end(); ++it) {
            bind(step, *it);
            ok = step.exec();
            if constexpr (std::is_same_v<std::decay_t<decltype(*it)>, std::pair<int64_t, std::string>>)
                if (ok) placed[it->first] = step.lastInsertId().toLongLong();
        }
    };
    each("INSERT INTO Record(text) VALUES (?)", backlog_.records,
         [](QSqlQuery& q, const std::string& text) { q.bindValue(0, QString::fromStdString(text)); });
    const std::string claim = newClaim("e");
    each("INSERT INTO PendingEvent(body, claim) VALUES (?, ?)", backlog_.events,
         [&claim](QSqlQuery& q, const std::pair<int64_t, std::string>& event) {
             q.bindValue(0, QString::fromStdString(event.second));
             q.bindValue(1, QString::fromStdString(claim));
         });
    each("DELETE FROM Record WHERE rowid = ?", backlog_.recordDeletes,
         [](QSqlQuery& q, int64_t row) { q.bindValue(0, qlonglong(row)); });
    each("UPDATE Record SET claim = NULL WHERE claim = ?", backlog_.releases,
         [](QSqlQuery& q, const std::string& c) { q.bindValue(0, QString::fromStdString(c)); });
    each("DELETE FROM PendingEvent WHERE rowid = ?", backlog_.eventDeletes,
         [](QSqlQuery& q, int64_t row) { q.bindValue(0, qlonglong(row)); });
    if (!ok || !query.exec("COMMIT")) {
        QSqlQuery(db).exec("ROLLBACK");
        return false;
    }
    for (const auto& [handle, row] : placed) placed_[handle] = row;
    backlog_ = Backlog();
    if (onDisk_)
        for (const auto& [handle, row] : placed) reachedFile(handle);
    return true;
}

bool AnalyticsStore::flushBacklog() { return applyBacklog(connection_); }

void AnalyticsStore::reachedFile(int64_t handle) {
    const auto it = whenStored_.find(handle);
    if (it == whenStored_.end()) return;
    const std::function<void()> stored = std::move(it->second);
    whenStored_.erase(it);
    if (stored) stored();
}

void AnalyticsStore::setQuitSender(QuitSender sender) { quitSender_ = std::move(sender); }

void AnalyticsStore::quit() {
    Unsaved unsaved = finishAtQuit(0.5);
    if (unsaved.records.empty() && unsaved.events == 0) return;
    const std::size_t hits = unsaved.records.size();
    const std::size_t delivered = quitSender_ && hits ? quitSender_(std::move(unsaved.records)) : 0;
    os_log(storeLog, hits - delivered + unsaved.events ? platform::OSLogType::error : platform::OSLogType::info,
           "at quit the analytics store could not be written: " + std::to_string(delivered) + " hits sent, " +
               std::to_string(hits - delivered) + " hits and " + std::to_string(unsaved.events) +
               " event-log records lost");
}

AnalyticsStore::Unsaved AnalyticsStore::finishAtQuit(double seconds) {
    Unsaved unsaved;
    if (finished_ || connection_.empty()) return unsaved;
    finished_ = true;
    const int milliseconds = int(seconds * 1000);
    if (onDisk_) {
        if (backlog_.empty()) return unsaved;
        // Nobody waits on the window any more: the lock may take a while to come free.
        QSqlQuery(database(connection_)).exec(QString("PRAGMA busy_timeout = %1").arg(milliseconds));
        if (flushBacklog()) return unsaved;
        unsaved.records = backlog_.records;
        unsaved.events = backlog_.events.size();
        return unsaved;
    }
    // In memory: into the file if it takes them now (not when it refused writes in this run).
    if (!diskRefused_) {
        // A batch still in flight ends with the process: its rows are kept (and maybe sent twice).
        QSqlQuery(database(connection_)).exec("UPDATE Record SET claim = NULL");
        QElapsedTimer clock;
        clock.start();
        while (true) {
            if (moveMemoryToDisk() == Open::opened) return unsaved;
            if (clock.elapsed() >= milliseconds) break;
            QThread::msleep(20);
        }
    }
    for (auto& [row, text] : selectRows("SELECT rowid, text FROM Record ORDER BY rowid")) unsaved.records.push_back(std::move(text));
    unsaved.events = pendingEvents().size();
    return unsaved;
}

bool AnalyticsStore::isOnDisk() {
    ensureOpen();
    return onDisk_;
}

bool AnalyticsStore::insertRecord(const std::string& text) {
    if (!ensureOpen()) return false;
    // While writes wait for the file, this one waits behind them (the timer writes them all).
    if (!backlog_.empty() && onDisk_) {
        backlog_.records.push_back(text);
        return true;
    }
    QSqlQuery query(database(connection_));
    query.prepare("INSERT INTO Record(text) VALUES (?)");
    query.bindValue(0, QString::fromStdString(text));
    if (query.exec()) return true;
    if (busyWrite(query.lastError())) {
        backlog_.records.push_back(text);
        return true;
    }
    const std::string failure = query.lastError().text().toStdString();
    if (!onDisk_) {
        os_log(storeLog, platform::OSLogType::error, "analytics store: " + failure);
        return false;
    }
    moveToMemory(failure, "Record", {});
    return insertRecord(text);
}

std::vector<AnalyticsStore::Row> AnalyticsStore::selectRows(const char* statement) {
    std::vector<Row> rows;
    if (!ensureOpen()) return rows;
    QSqlQuery query(database(connection_));
    query.setForwardOnly(true);
    if (!query.exec(statement)) return rows;
    while (query.next()) rows.emplace_back(query.value(0).toLongLong(), query.value(1).toString().toStdString());
    return rows;
}

std::vector<AnalyticsStore::Row> AnalyticsStore::records() { return selectRows("SELECT rowid, text FROM Record ORDER BY rowid"); }

std::string AnalyticsStore::newClaim(const char* kind) {
    return processToken_ + "-" + kind + std::to_string(++claims_) + "-" + std::to_string(wallSeconds());
}

// A claim holds while its process runs (and, for a batch, while its request can still be running).
bool AnalyticsStore::claimIsLive(const std::string& claim) const {
    if (claim.rfind(processToken_ + "-", 0) == 0) return true;
    const auto parts = parseClaim(claim);
    if (!parts || parts->pid == long(::getpid())) return false;  // ours from before a reset, or unreadable
    if (wallSeconds() - parts->seconds > claimLifetime) return false;
    return processIsAlive(parts->pid, parts->start);
}

std::optional<AnalyticsStore::Batch> AnalyticsStore::claimRecords(std::size_t maxRows, std::size_t maxBytes) {
    if (!ensureOpen()) return std::nullopt;
    if (!backlog_.empty() && onDisk_ && !flushBacklog()) return std::nullopt;
    QSqlDatabase db = database(connection_);
    QSqlQuery query(db);
    // A file that takes no claims takes no deletions either: its rows go on in memory.
    const auto failed = [&](const QSqlError& error) -> std::optional<Batch> {
        QSqlQuery(db).exec("ROLLBACK");
        if (!onDisk_ || isBusy(error)) return std::nullopt;
        moveToMemory(error.text().toStdString(), "Record", {});
        return claimRecords(maxRows, maxBytes);
    };
    if (!query.exec("BEGIN IMMEDIATE")) return failed(query.lastError());
    Batch batch;
    batch.claim = newClaim("b");
    batch.epoch = epoch_;
    // Claims whose process or request has ended free their rows first (the claim index keeps this
    // to the few claims there are, however long the queue).
    if (!query.exec("SELECT DISTINCT claim FROM Record WHERE claim IS NOT NULL")) return failed(query.lastError());
    std::vector<QString> stale;
    while (query.next())
        if (!claimIsLive(query.value(0).toString().toStdString())) stale.push_back(query.value(0).toString());
    QSqlQuery step(db);
    step.prepare("UPDATE Record SET claim = NULL WHERE claim = ?");
    for (const QString& claim : stale) {
        step.bindValue(0, claim);
        if (!step.exec()) return failed(step.lastError());
    }
    QSqlQuery rows(db);
    rows.setForwardOnly(true);
    rows.prepare("SELECT rowid, text FROM Record WHERE claim IS NULL ORDER BY rowid LIMIT ?");
    rows.bindValue(0, qlonglong(std::min<std::size_t>(maxRows, INT64_MAX - 1) + 1));
    if (!rows.exec()) return failed(rows.lastError());
    BatchBounds bounds{maxRows, maxBytes};
    while (rows.next()) {
        std::string text = rows.value(1).toString().toStdString();
        if (!bounds.take(text.size())) {
            batch.more = true;
            break;
        }
        batch.rows.emplace_back(rows.value(0).toLongLong(), std::move(text));
    }
    rows.finish();
    step.prepare("UPDATE Record SET claim = ? WHERE rowid = ?");
    for (const auto& [rowid, text] : batch.rows) {
        step.bindValue(0, QString::fromStdString(batch.claim));
        step.bindValue(1, qlonglong(rowid));
        if (!step.exec()) return failed(step.lastError());
    }
    if (!query.exec("COMMIT")) return failed(query.lastError());
    return batch;
}

void AnalyticsStore::settleBatch(const Batch& batch, bool delivered) {
    std::vector<int64_t> rowids;
    for (const auto& row : batch.rows) rowids.push_back(row.first);
    if (delivered) {
        deleteRecords(rowids, batch.epoch);
        return;
    }
    if (batch.rows.empty() || !ensureOpen() || batch.epoch != epoch_) return;
    QSqlQuery query(database(connection_));
    query.prepare("UPDATE Record SET claim = NULL WHERE claim = ?");
    query.bindValue(0, QString::fromStdString(batch.claim));
    if (query.exec()) return;
    if (busyWrite(query.lastError())) {
        backlog_.releases.push_back(batch.claim);
        return;
    }
    os_log(storeLog, platform::OSLogType::error, "analytics store: " + query.lastError().text().toStdString());
}

void AnalyticsStore::deleteRecords(const std::vector<int64_t>& rowids, uint64_t epoch) {
    if (rowids.empty() || !ensureOpen() || epoch != epoch_) return;
    QSqlDatabase db = database(connection_);
    bool deleted = db.transaction();
    QSqlError error = db.lastError();
    {
        QSqlQuery query(db);
        query.prepare("DELETE FROM Record WHERE rowid = ?");
        for (auto it = rowids.begin(); deleted && it != rowids.end(); ++it) {
            query.bindValue(0, qlonglong(*it));
            deleted = query.exec();
            if (!deleted) error = query.lastError();
        }
    }
    if (deleted && db.commit()) return;
    if (deleted) error = db.lastError();
    db.rollback();
    db = QSqlDatabase();
    // The rows stay claimed by this process until the timer deletes them: no batch sends them again.
    if (busyWrite(error)) {
        backlog_.recordDeletes.insert(backlog_.recordDeletes.end(), rowids.begin(), rowids.end());
        return;
    }
    if (onDisk_)
        moveToMemory(error.text().toStdString(), "Record", rowids);
    else
        os_log(storeLog, platform::OSLogType::error, "analytics store: " + error.text().toStdString());
}

int64_t AnalyticsStore::insertPendingEvent(const std::string& body, std::function<void()> stored) {
    if (!ensureOpen()) return -1;
    const auto wait = [&] {
        const int64_t handle = --provisional_;
        backlog_.events.emplace_back(handle, body);
        if (stored) whenStored_[handle] = std::move(stored);
        return handle;
    };
    if (!backlog_.empty() && onDisk_) return wait();
    QSqlQuery query(database(connection_));
    query.prepare("INSERT INTO PendingEvent(body, claim) VALUES (?, ?)");
    query.bindValue(0, QString::fromStdString(body));
    query.bindValue(1, QString::fromStdString(newClaim("e")));
    if (query.exec()) {
        const int64_t row = query.lastInsertId().toLongLong();
        placed_[row] = row;
        if (onDisk_) {
            if (stored) stored();
        } else if (stored) {
            whenStored_[row] = std::move(stored);
        }
        return row;
    }
    if (busyWrite(query.lastError())) return wait();
    const std::string failure = query.lastError().text().toStdString();
    if (!onDisk_) return -1;
    moveToMemory(failure, "PendingEvent", {});
    return insertPendingEvent(body, std::move(stored));
}

bool AnalyticsStore::holdPendingEvent(int64_t handle) {
    if (handle == -1 || !ensureOpen()) return true;
    const auto placed = placed_.find(handle);
    if (placed == placed_.end()) return true;  // still waiting for the file
    QSqlDatabase db = database(connection_);
    QSqlQuery query(db);
    query.prepare("SELECT claim FROM PendingEvent WHERE rowid = ?");
    query.bindValue(0, qlonglong(placed->second));
    if (!query.exec()) return true;
    if (!query.next()) return false;
    const std::string claim = query.value(0).toString().toStdString();
    query.finish();
    const bool ours = claim.rfind(processToken_ + "-", 0) == 0;
    if (ours && wallSeconds() - parseClaim(claim).value_or(ClaimParts{}).seconds < claimRenewal) return true;
    if (!ours && !claim.empty() && claimIsLive(claim)) return false;
    // Ageing, or (a claim of a reset of this process, or none) free: claimed afresh. A busy file
    // leaves the claim as it is; the next post tries again.
    QSqlQuery renew(db);
    renew.prepare("UPDATE PendingEvent SET claim = ? WHERE rowid = ? AND claim IS ?");
    renew.bindValue(0, QString::fromStdString(newClaim("e")));
    renew.bindValue(1, qlonglong(placed->second));
    renew.bindValue(2, claim.empty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(QString::fromStdString(claim)));
    return !renew.exec() || renew.numRowsAffected() == 1;
}

std::vector<AnalyticsStore::Row> AnalyticsStore::pendingEvents() {
    return selectRows("SELECT rowid, body FROM PendingEvent ORDER BY rowid");
}

std::optional<AnalyticsStore::Row> AnalyticsStore::claimEarlierPendingEvent(std::size_t keep, bool* busy) {
    if (!ensureOpen()) return std::nullopt;
    QSqlDatabase db = database(connection_);
    QSqlQuery query(db);
    const auto failed = [&](const QSqlError& error) {
        if (busy) *busy = isBusy(error) || busyFailure_;
        QSqlQuery(db).exec("ROLLBACK");
        return std::nullopt;
    };
    if (busyFailure_) return failed(QSqlError());
    if (!query.exec("BEGIN IMMEDIATE")) return failed(query.lastError());
    std::vector<Row> earlier;
    bool ok = query.exec("SELECT rowid, body, claim FROM PendingEvent ORDER BY rowid");
    while (ok && query.next())
        if (query.value(2).isNull() || !claimIsLive(query.value(2).toString().toStdString()))
            earlier.emplace_back(query.value(0).toLongLong(), query.value(1).toString().toStdString());
    QSqlQuery drop(db);
    drop.prepare("DELETE FROM PendingEvent WHERE rowid = ?");
    std::vector<Row> dropped;
    while (ok && earlier.size() > keep) {
        drop.bindValue(0, qlonglong(earlier.front().first));
        ok = drop.exec();
        dropped.push_back(std::move(earlier.front()));
        earlier.erase(earlier.begin());
    }
    std::optional<Row> claimed;
    if (ok && !earlier.empty()) {
        QSqlQuery take(db);
        take.prepare("UPDATE PendingEvent SET claim = ? WHERE rowid = ?");
        take.bindValue(0, QString::fromStdString(newClaim("e")));
        take.bindValue(1, qlonglong(earlier.front().first));
        ok = take.exec();
        claimed = earlier.front();
    }
    if (!ok || !query.exec("COMMIT")) return failed(query.lastError().isValid() ? query.lastError() : drop.lastError());
    for (const auto& [row, body] : dropped) {
        const QJsonObject record = QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
        os_log(storeLog, platform::OSLogType::error,
               "event-log record of an earlier run dropped (more than " + std::to_string(keep) +
                   " wait): " + record.value("eventName").toString().toStdString() + " of " +
                   std::to_string(record.value("eventTime").toInteger()));
    }
    if (claimed) placed_[claimed->first] = claimed->first;
    return claimed;
}

void AnalyticsStore::deletePendingEvent(int64_t handle, uint64_t epoch) {
    if (handle == -1 || !ensureOpen()) return;
    whenStored_.erase(handle);
    // Still waiting for the file: it is simply not written.
    auto& waiting = backlog_.events;
    if (const auto it = std::find_if(waiting.begin(), waiting.end(), [handle](const auto& e) { return e.first == handle; });
        it != waiting.end()) {
        waiting.erase(it);
        return;
    }
    const auto placed = placed_.find(handle);
    // A handle that went through a move is found by its new row; one of an old epoch otherwise is not ours to delete.
    if (placed == placed_.end() && epoch != epoch_) return;
    const int64_t rowid = placed == placed_.end() ? handle : placed->second;
    if (placed != placed_.end()) placed_.erase(placed);
    QSqlQuery query(database(connection_));
    query.prepare("DELETE FROM PendingEvent WHERE rowid = ?");
    query.bindValue(0, qlonglong(rowid));
    if (query.exec() || !onDisk_) return;
    if (busyWrite(query.lastError())) {
        backlog_.eventDeletes.push_back(rowid);
        return;
    }
    moveToMemory(query.lastError().text().toStdString(), "PendingEvent", {rowid});
}

void AnalyticsStore::resetForTesting() {
    dropConnection(connection_);
    onDisk_ = false;
    presented_ = false;
    diskRefused_ = false;
    busyFailure_ = false;
    backlog_ = Backlog();
    placed_.clear();
    retryDelay_ = 0;
    retryScheduled_ = false;
    ++resets_;
    whenStored_.clear();
    finished_ = false;
    processToken_ = makeProcessToken();
}

void AnalyticsStore::setReadOnlyForTesting(bool readOnly) {
    readOnlyForTesting_ = readOnly;
    if (!onDisk_ || !readOnly) return;
    // The file stops taking writes under the open store: the same file, read-only, no probe.
    dropConnection(connection_);
    const std::string name = "io.tamberlo.analytics." + std::to_string(++generation_);
    openConnection(name, true);
    connection_ = name;
}

}  // namespace tamberlo
