/*
 * Builds JSON event records and posts them to the log endpoint. A record is put together by
 * getBaseInfo from the user, app, user-info, geo and device parts; the device part waits for the
 * web user agent, which may be fetched later on the main queue. Ordinary records go through post
 * once. Important ones are first inserted into AnalyticsStore on the main queue, then re-posted
 * until accepted. Records claimed from earlier runs are re-posted one at a time with a growing
 * delay. Every scheduled retry captures generation_ and gives up when it no longer matches, which
 * is how resetForTesting stops them.
 */
#include "Services/Analytics/RKTracker.h"

#include "Services/Analytics/AnalyticsStore.h"
#include "Services/Analytics/UABuilder.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Localization.h"
#include "platform/foundation/MD5.h"
#include "platform/foundation/OSLog.h"
#include "platform/foundation/SystemFacts.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/network/Endpoints.h"
#include "platform/network/HttpSession.h"

#include <QDateTime>
#include <QJsonDocument>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>

namespace tamberlo {

namespace {

const platform::OSLog eventLog{"io.tamberlo.Tamberlo", "eventlog"};

QString q(const std::string& text) { return QString::fromStdString(text); }

void putIfPresent(QJsonObject& object, const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = q(*value);
}

// Returns 0 for an empty path or an unknown creation date; otherwise the seconds become
// milliseconds truncated toward zero, e.g. 12.3456 s gives 12345.
int64_t millisecondsOfCreation(const std::string& path) {
    if (path.empty()) return 0;
    const auto seconds = platform::SystemFacts::current().creationDate(path);
    if (!seconds) return 0;
    return int64_t(std::trunc(*seconds * 1000.0));
}

std::string logURL() { return platform::Endpoints::url(platform::Endpoint::eventLog, "/api/log/receive"); }

}  // namespace

RKTracker& RKTracker::shareInstance() {
    // Never deleted, so the tracker stays usable while other statics are being destroyed at exit.
    static RKTracker* tracker = new RKTracker;  // lives for the whole process
    return *tracker;
}

RKTracker::RKTracker() : session_(std::make_unique<platform::HttpSession>()) {
    // A new session identifier for each process; records of earlier runs keep the one already
    // inside their bytes.
    sessionId_ = platform::SystemFacts::current().makeUUID();
    // Important records an earlier run could not deliver go out again, byte for byte.
    platform::DispatchQueue::main().sync([this] { postEarlierRecords(); });
}

// One record of an earlier run at a time, so that a run's posts stay few whatever the number of
// runs before it that could not deliver theirs.
void RKTracker::postEarlierRecords() {
    // Captured so that a wait scheduled before resetForTesting does nothing afterwards.
    const uint64_t generation = generation_;
    auto& store = AnalyticsStore::shared();
    bool busy = false;
    // Claims at most one stored record of an earlier run. No row and not busy means none are left,
    // and the chain ends here.
    const auto row = store.claimEarlierPendingEvent(earlierRecordsKept, &busy);
    if (!row) {
        // Another process holds the store: later, away from whatever the user does now.
        if (busy)
            platform::DispatchQueue::main().asyncAfter(5.0, [this, generation] {
                // Tried again after 5 s only while the generation is unchanged.
                if (generation == generation_) postEarlierRecords();
            });
        return;
    }
    // The first post of a claimed record waits retryInterval_ after a failure; later failures
    // double that.
    postEarlierRecord(QByteArray::fromStdString(row->second), row->first, store.epoch(), retryInterval_);
}

// After each failure the delay doubles (up to ten minutes), or is what the server asks for.
void RKTracker::postEarlierRecord(QByteArray body, int64_t handle, uint64_t epoch, double delay) {
    const uint64_t generation = generation_;
    // Another process took the record while this one waited long enough for the claim to expire.
    if (!AnalyticsStore::shared().holdPendingEvent(handle)) {
        postEarlierRecords();
        return;
    }
    post(body, [this, body, handle, epoch, delay, generation](bool accepted, const platform::HttpResponse& reply) {
        if (generation != generation_) return;
        if (accepted) {
            // Deleted under the epoch the record was claimed with; the next record is claimed only
            // after this one is settled.
            AnalyticsStore::shared().deletePendingEvent(handle, epoch);
            postEarlierRecords();
            return;
        }
        // With no endpoint configured the record stays stored and this chain stops.
        if (reply.error && reply.error->code == platform::HttpError::Code::notConfigured) return;
        // Waits the larger of the current delay and Retry-After, e.g. delay 2 with Retry-After 30
        // waits 30 s. The next delay doubles from delay, not from wait: 1, 2, 4 … 512, then 600.
        const double wait = std::max(delay, reply.retryAfter().value_or(0.0));
        platform::DispatchQueue::main().asyncAfter(wait, [this, body, handle, epoch, delay, generation] {
            if (generation == generation_) postEarlierRecord(body, handle, epoch, std::min(delay * 2, 600.0));
        });
    });
}

void RKTracker::resetForTesting() {
    // Every pending callback and timer compares its captured generation against this one, so all
    // of them stop.
    ++generation_;
    sessionId_ = platform::SystemFacts::current().makeUUID();
    // The next record fetches the user agent again.
    userAgent_.clear();
}

QByteArray RKTracker::bodyOf(const QJsonObject& record) { return QJsonDocument(record).toJson(QJsonDocument::Compact); }

bool RKTracker::isAcceptedReply(const platform::HttpResponse& reply) {
    // Worked cases: 204 with no type and no body is accepted; 200 with a body but no type is
    // refused; 200 with text/xml is refused.
    if (!reply.isSuccessStatus()) return false;
    const std::string type = reply.mediaType();
    // Only a reply with nothing at all, no type and no body, passes without one of the five types.
    if (type.empty() && reply.body.empty()) return true;
    return type == "application/json" || type == "text/json" || type == "text/javascript" || type == "text/html" ||
           type == "text/plain";
}

// ---- base information

std::string RKTracker::getUserID() {
    auto& defaults = platform::UserDefaults::standardUserDefaults();
    // An empty stored string counts as missing. The new UUID is saved, so later calls return the
    // same identifier.
    std::string id = defaults.stringForKey(userTrackIDKey).value_or("");
    if (id.empty()) {
        id = platform::SystemFacts::current().makeUUID();
        defaults.setString(id, userTrackIDKey);
    }
    return id;
}

QJsonObject RKTracker::getAppInfo() const {
    const auto& bundle = platform::Bundle::main();
    QJsonObject info;
    putIfPresent(info, "appBundle", bundle.bundleIdentifier());
    putIfPresent(info, "appVersion", bundle.objectForInfoDictionaryKey("CFBundleShortVersionString"));
    putIfPresent(info, "appVersionCode", bundle.objectForInfoDictionaryKey("CFBundleVersion"));
    info["installSource"] = "Web";
    info["firstActiveChannelName"] = "Web";
    return info;
}

QJsonObject RKTracker::getUserinfo() const { return QJsonObject{{"userIp", q(UABuilder::getIPAddress(true))}}; }

QJsonObject RKTracker::getGeoinfo() const {
    const auto& facts = platform::SystemFacts::current();
    return QJsonObject{{"zone", q(facts.timeZoneName())}, {"country", q(facts.localeIdentifier())}};
}

void RKTracker::getUserAgent(std::function<void(std::optional<std::string>)> block) {
    // A cached agent answers at once; otherwise the block runs later on the main queue. An empty
    // answer is not kept, so the next call asks again.
    if (!userAgent_.empty()) {
        block(userAgent_);
        return;
    }
    platform::DispatchQueue::main().async([this, block = std::move(block)] {
        const auto agent = platform::SystemFacts::current().webUserAgent();
        userAgent_ = agent.value_or("");
        block(agent);
    });
}

void RKTracker::getDeviceInfo(RecordBlock block) {
    auto& facts = platform::SystemFacts::current();
    const auto release = facts.osRelease();
    const std::string model = UABuilder::getRealDeviceName();
    os_log(eventLog, platform::OSLogType::debug, "系统信息=======\n\n" + model);
    QJsonObject info;
    info["deviceModels"] = q(model);
    // "os" and "osVersion" are set only when the release facts carry NAME and VERSION_ID.
    if (const auto it = release.find("NAME"); it != release.end()) info["os"] = q(it->second);
    if (const auto it = release.find("VERSION_ID"); it != release.end()) info["osVersion"] = q(it->second);
    info["category"] = "mac";
    info["deviceBrand"] = "apple";
    info["language"] = q(platform::currentLocalization());
    info["last_update"] = qint64(appUpdateTime());
    info["first_install"] = qint64(appInstallTime());
    getUserAgent([info, block = std::move(block)](std::optional<std::string> agent) mutable {
        // "ua" is the agent, or "(null)", then a space and the address.
        info["ua"] = q(agent.value_or("(null)") + " " + UABuilder::getIPAddress(true));
        block(info);
    });
}

void RKTracker::getBaseInfo(RecordBlock block) {
    QJsonObject base;
    base["userId"] = q(getUserID());
    base["appInfo"] = getAppInfo();
    base["userInfo"] = getUserinfo();
    base["geoInfo"] = getGeoinfo();
    base["channelName"] = "Web";
    // Makes a session identifier if the current one is empty.
    if (sessionId_.empty()) sessionId_ = platform::SystemFacts::current().makeUUID();
    base["sessionId"] = q(sessionId_);
    // The base record is handed on only once the device part is complete, so the block may run
    // after this returns.
    getDeviceInfo([base, block = std::move(block)](QJsonObject device) mutable {
        base["deviceInfo"] = device;
        block(base);
    });
}

// ---- events

void RKTracker::StartSession() {
    auto& tracker = shareInstance();
    // Taken before the base information is gathered, in whole seconds.
    const int64_t eventTime = getCurrentTimes();
    tracker.getBaseInfo([&tracker, eventTime](QJsonObject record) {
        auto& defaults = platform::UserDefaults::standardUserDefaults();
        // Written only when the key is missing, so every later launch reports the first launch's
        // time.
        if (!defaults.hasKey(firstLaunchTimeKey)) defaults.setInteger(getCurrentTimes(), firstLaunchTimeKey);
        QJsonObject params;
        params["last_update"] = qint64(appUpdateTime());
        params["first_install"] = qint64(appInstallTime());
        params["wareNewUser"] = q(getIsNewUser());
        params["first_launch"] = qint64(defaults.integerForKey(firstLaunchTimeKey));
        record["eventName"] = "wm_launch_event";
        record["eventParam"] = params;
        record["eventTime"] = qint64(eventTime);
        // The session start goes through the important path: stored, then retried until accepted.
        tracker.forceSendTrackData(record);
    });
}

void RKTracker::TrackEvent(const std::string& name, const QJsonObject& params) {
    shareInstance().record(name, params, false, {});
}

void RKTracker::TrackImportantEvent(const std::string& name, const QJsonObject& params, std::function<void()> kept) {
    shareInstance().record(name, params, true, std::move(kept));
}

void RKTracker::record(const std::string& name, const QJsonObject& params, bool important, std::function<void()> kept) {
    // The time the event was handed in, whatever the user agent or the retries take.
    const int64_t eventTime = getCurrentTimes();
    // Important events are stored and retried; the others are posted once and forgotten.
    getBaseInfo([this, name, params, important, eventTime, kept = std::move(kept)](QJsonObject record) mutable {
        record["eventName"] = q(name);
        record["eventParam"] = params;
        record["eventTime"] = qint64(eventTime);
        if (important)
            forceSendTrackData(record, std::move(kept));
        else
            sendTrackData(record);
    });
}

// ---- posts

void RKTracker::post(const QByteArray& body, SendCompletion completion) {
    session_->post(logURL(), body.toStdString(), {{"Content-Type", "application/json"}},
                   [completion = std::move(completion)](const platform::HttpResponse& reply) {
                       const bool accepted = isAcceptedReply(reply);
                       // The log names the transport error when there is one; otherwise it gives
                       // the status and the content type.
                       if (!accepted)
                           os_log(eventLog, platform::OSLogType::info,
                                  "事件发送失败 (" +
                                      (reply.error ? reply.error->message : "status " + std::to_string(reply.statusCode) +
                                                                                 ", " + reply.contentType) +
                                      ")");
                       // The completion may be empty, as for sendTrackData without one.
                       if (completion) completion(accepted, reply);
                   });
}

void RKTracker::sendTrackData(const QJsonObject& record) { sendTrackData(record, nullptr); }

void RKTracker::sendTrackData(const QJsonObject& record, SendCompletion completion) {
    post(bodyOf(record), std::move(completion));
}

void RKTracker::forceSendTrackData(const QJsonObject& record, std::function<void()> kept) {
    const QByteArray body = bodyOf(record);
    // Inserting and the first post run on the main queue, in order with the retries scheduled
    // there.
    platform::DispatchQueue::main().async([this, body, kept = std::move(kept)] {
        // Said once, by whichever comes first: the store's file taking the record, or its delivery.
        auto once = std::make_shared<std::function<void()>>(kept);
        const auto keptOnce = [once] {
            if (!*once) return;
            const auto call = std::move(*once);
            *once = nullptr;
            call();
        };
        auto& store = AnalyticsStore::shared();
        // The store may call keptOnce once its file holds the record; the row handle identifies
        // the record in every retry.
        const int64_t row = store.insertPendingEvent(body.toStdString(), keptOnce);
        postUntilAccepted(body, row, store.epoch(), keptOnce);
    });
}

void RKTracker::postUntilAccepted(QByteArray body, int64_t row, uint64_t epoch, std::function<void()> kept) {
    const uint64_t generation = generation_;
    // When the hold fails, this process stops posting the record.
    if (!AnalyticsStore::shared().holdPendingEvent(row)) return;  // another process took it over
    post(body, [this, body, row, epoch, generation, kept](bool accepted, const platform::HttpResponse& reply) {
        if (generation != generation_) return;
        if (accepted) {
            // Deleted under the epoch read when the record was inserted.
            AnalyticsStore::shared().deletePendingEvent(row, epoch);
            if (kept) kept();
            return;
        }
        // Without a log endpoint there is nothing to retry against in this run; the record stays
        // stored for a run that has one.
        if (reply.error && reply.error->code == platform::HttpError::Code::notConfigured) return;
        // Unlike earlier records, the wait does not grow: with retryInterval_ 1.0 it is 1 s, or 5
        // s when Retry-After says 5.
        const double wait = std::max(retryInterval_, reply.retryAfter().value_or(0.0));
        platform::DispatchQueue::main().asyncAfter(wait, [this, body, row, epoch, generation, kept] {
            if (generation == generation_) postUntilAccepted(body, row, epoch, kept);
        });
    });
}

// ---- times and texts

int64_t RKTracker::getCurrentTimes() { return int64_t(std::trunc(platform::SystemFacts::current().now())); }

// The creation time of the executable, in milliseconds, or 0 when it is not known.
int64_t RKTracker::appUpdateTime() { return millisecondsOfCreation(platform::SystemFacts::current().executablePath()); }

// The creation time of the documents directory, in milliseconds, or 0.
int64_t RKTracker::appInstallTime() {
    return millisecondsOfCreation(platform::FileManager::defaultManager().documentDirectoryURL().path());
}

// "true" when no date is stored or the stored date is today's local date; today's date is then
// saved. A user is therefore new through the whole first local day and "false" on any other day.
std::string RKTracker::getIsNewUser() {
    const double now = platform::SystemFacts::current().now();
    const std::string today =
        QDateTime::fromMSecsSinceEpoch(qint64(now * 1000.0)).toLocalTime().toString("yyyy-MM-dd").toStdString();
    auto& defaults = platform::UserDefaults::standardUserDefaults();
    const auto stored = defaults.stringForKey(userInstallDateKey);
    if (stored && *stored != today) return "false";
    defaults.setString(today, userInstallDateKey);
    return "true";
}

std::string RKTracker::MD5_32BIT(const std::string& text) {
    std::string digits = platform::hexString(platform::MD5(text.data(), text.size()));
    // Upper-case hexadecimal: the 16-byte digest becomes 32 characters.
    for (char& c : digits) c = char(std::toupper((unsigned char)c));
    return digits;
}

}  // namespace tamberlo
