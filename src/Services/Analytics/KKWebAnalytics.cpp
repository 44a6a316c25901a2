/*
 * Completes each hit with this client's shared fields, encodes it as one form-encoded line and
 * stores it through the analytics store on the main thread. A repeating main-queue timer claims
 * batches of stored lines, posts them to the collector's "/batch" and settles each by its
 * response: rows are kept, released or deleted, and the batch size grows or shrinks. Only one
 * batch is in flight at a time (`inFlight_`). Generation counters cancel timer ticks and follow-up
 * batches that were already scheduled. At quit, the store hands back the lines the file did not
 * take, and `sendAtQuit` posts them on a separate session and waits for the replies.
 */
#include "Services/Analytics/KKWebAnalytics.h"

#include "Services/Analytics/AnalyticsStore.h"
#include "Services/Analytics/KKGASystemInfo.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/OSLog.h"
#include "platform/foundation/SystemFacts.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/network/Endpoints.h"
#include "platform/network/HttpSession.h"

#include <QCoreApplication>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>

namespace tamberlo {

namespace {

const platform::OSLog analyticsLog{"io.tamberlo.Tamberlo", "analytics"};

// RFC 2396 unreserved and reserved characters stay; '&' and '+' do not, so that a value never
// splits a pair or turns into a space.
bool keptAsIs(unsigned char c) {
    if (std::isalnum(c)) return true;
    // The `c != 0` test is needed because `strchr` also finds the string's terminating NUL, which
    // would otherwise let a zero byte through unescaped.
    return c != 0 && std::strchr("-_.!~*'();/?:@=$,", c) != nullptr;
}

std::string escaped(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const unsigned char c : text) {
        if (keptAsIs(c)) {
            out += char(c);
        } else {
            // Each byte is escaped on its own, high nibble first: '&' (0x26) becomes "%26" and a
            // space becomes "%20". A multi-byte UTF-8 character gives one triple per byte.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

KKWebAnalytics& KKWebAnalytics::sharedInstance() {
    // Function-local static, so creation and the first dispatch and timer run only once per
    // process, on the main queue.
    static KKWebAnalytics* client = [] {
        auto* made = new KKWebAnalytics;  // lives for the whole process
        // Lines left from an earlier run go out at start.
        platform::DispatchQueue::main().sync([made] {
            made->dispatchOnMain();
            made->scheduleTimer();
        });
        return made;
    }();
    return *client;
}

KKWebAnalytics::KKWebAnalytics() {
    // Connected before this client's first request starts the sessions' network thread, whose own
    // quit step ends every request: Qt runs aboutToQuit's receivers in the order they were connected.
    AnalyticsStore::shared().setQuitSender(&KKWebAnalytics::sendAtQuit);
    // Without an application object, no `aboutToQuit` receiver is connected here.
    // `DirectConnection` runs `quit()` synchronously inside the emit.
    if (auto* app = QCoreApplication::instance())
        QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { AnalyticsStore::shared().quit(); },
                         Qt::DirectConnection);
    platform::HttpSession::Configuration configuration;
    configuration.idleTimeout = 60.0;
    session_ = std::make_unique<platform::HttpSession>(configuration);

    auto& defaults = platform::UserDefaults::standardUserDefaults();
    clientID_ = defaults.stringForKey(clientIDKey).value_or("");
    // The client id is made only when none is stored. It is written and synchronized at once, so
    // later runs reuse it.
    if (clientID_.empty()) {
        clientID_ = platform::SystemFacts::current().makeUUID();
        defaults.setString(clientID_, clientIDKey);
        defaults.synchronize();
    }
    language_ = KKGASystemInfo::primaryLanguage();
    screenResolution_ = KKGASystemInfo::screenResolutionString();
    screenDepth_ = KKGASystemInfo::screenDepthString();
}

std::string KKWebAnalytics::applicationFilesDirectory() { return AnalyticsStore::applicationFilesDirectory(); }

std::string KKWebAnalytics::stringAsWWWURLEncodedFormFromDictionary(const KKGAHit& dictionary) {
    std::string text;
    for (const auto& [key, value] : dictionary) {
        if (!text.empty()) text += '&';
        text += escaped(key) + "=" + escaped(textOf(value));
    }
    return text;
}

void KKWebAnalytics::send(const KKGAHit& hit) {
    KKGAHit completed = hit;
    {
        std::lock_guard lock(mutex_);
        // Forced to 1, overriding any version the caller put in the hit.
        completed["v"] = int64_t(1);
        const auto put = [&completed](const char* key, const std::optional<std::string>& value) {
            if (value && !value->empty())
                completed[key] = *value;
            else
                completed.erase(key);
        };
        // `put` erases the key when the value is unset or empty, so a caller's own tid or cid is
        // dropped too. The fields set below only add a value and otherwise leave the caller's
        // entry as it is.
        put("tid", trackingID_);
        put("cid", clientID_);
        if (userID_) completed["uid"] = *userID_;
        if (!screenResolution_.empty()) completed["sr"] = screenResolution_;
        if (screenDepth_) completed["sd"] = *screenDepth_;
        if (!language_.empty()) completed["ul"] = language_;
    }
    const std::string line = stringAsWWWURLEncodedFormFromDictionary(completed);
    auto& main = platform::DispatchQueue::main();
    // The store is used on the main thread only. Off the main thread, a copy of the line is queued
    // there.
    if (main.isCurrent())
        insertLine(line);
    else
        main.async([this, line] { insertLine(line); });
}

void KKWebAnalytics::insertLine(const std::string& line) {
    // `insertRecord` returns false only when the row is lost, so the whole line is logged.
    if (!AnalyticsStore::shared().insertRecord(line))
        os_log(analyticsLog, platform::OSLogType::error, "analytics hit not stored: " + line);
}

std::string KKWebAnalytics::batchBody(const std::vector<std::pair<int64_t, std::string>>& rows) {
    std::size_t size = 0;
    // Each line counts with its line feed, as in `BatchBounds::take`, so the reserve matches the
    // body exactly.
    for (const auto& row : rows) size += row.second.size() + 1;
    std::string body;
    body.reserve(size);
    for (const auto& row : rows) {
        body += row.second;
        body += '\n';
    }
    return body;
}

namespace {
// One batch of lines to the collector's "/batch".
void postBatch(platform::HttpSession& session, std::string body, platform::HttpSession::Completion completion) {
    session.post(platform::Endpoints::url(platform::Endpoint::collect, "/batch"), std::move(body),
                 {{"User-Agent", KKGAUserAgentString()}, {"Content-Type", "text/plain; charset=utf-8"}},
                 std::move(completion));
}
}  // namespace

bool KKWebAnalytics::dispatch() {
    return platform::DispatchQueue::main().sync([this] { return dispatchOnMain(); });
}

bool KKWebAnalytics::dispatchOnMain() {
    // One batch at a time: a timer tick or follow-up that comes while a post is pending does
    // nothing.
    if (inFlight_) return false;
    // Claimed first, so that another process using the same store never sends these rows too.
    // A busy store sends nothing now; the next batch tries again.
    auto& store = AnalyticsStore::shared();
    auto batch = store.claimRecords(batchLines_, maximumBatchBytes);
    // `nullopt` means the store is busy; the timer tries again at its next tick.
    if (!batch || batch->rows.empty()) return false;

    std::string body = batchBody(batch->rows);
    inFlight_ = true;
    postBatch(*session_, std::move(body), [this, batch = std::move(*batch)](const platform::HttpResponse& response) {
        inFlight_ = false;
        settle(batch, response);
    });
    return true;
}

void KKWebAnalytics::logOnce(int status, const std::string& message) {
    if (std::find(loggedStatuses_.begin(), loggedStatuses_.end(), status) != loggedStatuses_.end()) return;
    loggedStatuses_.push_back(status);
    os_log(analyticsLog, platform::OSLogType::error, message);
}

void KKWebAnalytics::settle(const AnalyticsStore::Batch& batch, const platform::HttpResponse& response) {
    auto& store = AnalyticsStore::shared();
    const int status = response.statusCode;
    const auto follow = [this] {
        // Each follow-up bumps the generation, so only the latest scheduled one runs and earlier
        // ones see a mismatch.
        const uint64_t generation = ++followGeneration_;
        platform::DispatchQueue::main().asyncAfter(followingBatchDelay, [this, generation] {
            if (generation == followGeneration_) dispatchOnMain();
        });
    };
    // Transient failures release the rows. The batch size is unchanged and there is no follow-up:
    // the timer sends them again later.
    if (response.isTransportError() || status >= 500 || status == 408 || status == 429) {
        // The collector may take them later: kept for the next batch, of this process or another.
        os_log(analyticsLog, platform::OSLogType::info,
               "analytics batch not taken (" +
                   (response.error ? response.error->message : "status " + std::to_string(status)) +
                   "); its hits are kept for a later one");
        store.settleBatch(batch, false);
        return;
    }
    if (response.isSuccessStatus()) {
        store.settleBatch(batch, true);
        // Recovers from an earlier 413: a size of 20 goes to 40, then 80, up to
        // `maximumBatchLines`.
        batchLines_ = std::min(maximumBatchLines, batchLines_ * 2);
        if (batch.more) follow();
        return;
    }
    if (status == 413 && batch.rows.size() > 1) {
        // Too large for this collector: smaller batches, before any hit is given up.
        batchLines_ = std::max<std::size_t>(1, batch.rows.size() / 2);
        store.settleBatch(batch, false);
        follow();
        return;
    }
    // Every other status (a 3xx, another 4xx, or a 413 on one row) drops the rows. `settleBatch`
    // with true deletes them.
    const bool redirect = status >= 300 && status < 400;
    if (status == 413)
        os_log(analyticsLog, platform::OSLogType::error,
               "analytics hit refused alone as too large (413); dropped: " + batch.rows.front().second.substr(0, 200));
    else
        logOnce(status, "analytics batch " + std::string(redirect ? "redirected" : "refused") + " with " +
                            std::to_string(status) + (redirect ? " (redirects are not followed)" : "") +
                            "; its hits are dropped");
    store.settleBatch(batch, true);
    if (batch.more) follow();
}

// At quit, on the main thread: each batch within the collector's bounds, all at once, answered on
// the network thread while this one waits (a second at most).
std::size_t KKWebAnalytics::sendAtQuit(std::vector<std::string> lines) {
    // Held by `shared_ptr` because replies can arrive after the one-second wait has returned; the
    // completions keep it alive.
    struct Wait {
        std::mutex mutex;
        std::condition_variable answered;
        std::size_t open = 0;
        std::size_t delivered = 0;
    };
    auto wait = std::make_shared<Wait>();
    platform::HttpSession::Configuration configuration;
    configuration.requestCeiling = 1.0;
    platform::HttpSession last(configuration, nullptr);
    std::vector<AnalyticsStore::Row> rows;
    AnalyticsStore::BatchBounds bounds{maximumBatchLines, maximumBatchBytes};
    const auto post = [&] {
        if (rows.empty()) return;
        {
            std::lock_guard lock(wait->mutex);
            ++wait->open;
        }
        postBatch(last, batchBody(rows), [wait, count = rows.size()](const platform::HttpResponse& response) {
            std::lock_guard lock(wait->mutex);
            if (response.isSuccessStatus()) wait->delivered += count;
            --wait->open;
            wait->answered.notify_all();
        });
        rows.clear();
        bounds = {maximumBatchLines, maximumBatchBytes};
    };
    // A line that does not fit posts the rows gathered so far and restarts the bounds. The retried
    // `take` then succeeds, since a line always fits an empty batch. With `maxBytes` 100, lines of
    // 60 and 50 bytes count 61, then 61 + 51 = 112 > 100, so the 60-byte line goes alone.
    for (std::string& line : lines) {
        if (!bounds.take(line.size())) {
            post();
            bounds.take(line.size());
        }
        // `batchBody` reads only the text of each row.
        rows.emplace_back(0, std::move(line));
    }
    post();
    std::unique_lock lock(wait->mutex);
    // Returns when all replies are in or after a second, whichever is first. Only successful
    // batches count, so unanswered ones count as not delivered.
    wait->answered.wait_for(lock, std::chrono::seconds(1), [&] { return wait->open == 0; });
    return wait->delivered;
}

bool KKWebAnalytics::isBatchInFlight() const {
    return platform::DispatchQueue::main().sync([this] { return inFlight_; });
}

void KKWebAnalytics::scheduleTimer() {
    // Bumping the generation stops any pending tick. The next tick runs after `interval_` as it
    // was when this call scheduled it.
    const uint64_t generation = ++timerGeneration_;
    const double interval = interval_;
    platform::DispatchQueue::main().asyncAfter(interval, [this, generation] {
        if (generation != timerGeneration_) return;
        dispatchOnMain();
        scheduleTimer();
    });
}

void KKWebAnalytics::startDispatching() {
    platform::DispatchQueue::main().sync([this] { scheduleTimer(); });
}

void KKWebAnalytics::pauseDispatching() {
    // Pausing only invalidates the pending tick; `startDispatching` schedules a new one.
    platform::DispatchQueue::main().sync([this] { ++timerGeneration_; });
}

void KKWebAnalytics::setDispatchInterval(double seconds) {
    platform::DispatchQueue::main().sync([this, seconds] {
        // Rescheduling applies the new interval now, instead of after the tick already waiting.
        interval_ = seconds;
        scheduleTimer();
    });
}

std::string KKWebAnalytics::trackingID() const {
    // The fields are locked because `send` reads them from any thread.
    std::lock_guard lock(mutex_);
    return trackingID_;
}

void KKWebAnalytics::setTrackingID(std::string trackingID) {
    std::lock_guard lock(mutex_);
    trackingID_ = std::move(trackingID);
}

std::optional<std::string> KKWebAnalytics::userID() const {
    std::lock_guard lock(mutex_);
    return userID_;
}

void KKWebAnalytics::setUserID(std::optional<std::string> userID) {
    std::lock_guard lock(mutex_);
    userID_ = std::move(userID);
}

std::string KKWebAnalytics::clientID() const {
    std::lock_guard lock(mutex_);
    return clientID_;
}

}  // namespace tamberlo
