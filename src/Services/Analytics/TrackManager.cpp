/*
 * Records the editor's usage events and hands them on to RKTracker, and some of them also to the
 * web-analytics client. Every entry point is static and works through the one instance from
 * shareInstance, whose mutex guards the on switch, the activation flag, the function-start marker
 * and the two in-memory logs. initialWithLaunchOptions must run first: until it does,
 * TrackEventWithName drops every event. Web events are sent by sendWebEvent without that check.
 * Each event is kept in memory before it is handed on, so the logs also hold events whose hand-off
 * threw.
 */
#include "Services/Analytics/TrackManager.h"

#include "Services/Analytics/KKGADictionaryBuilder.h"
#include "Services/Analytics/KKWebAnalytics.h"
#include "Services/Analytics/RKTracker.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/OSLog.h"
#include "platform/foundation/SystemFacts.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/network/Endpoints.h"

#include <QJsonValue>

#include <cmath>
#include <cstdio>
#include <exception>

namespace tamberlo {

namespace {
QString q(const std::string& text) { return QString::fromStdString(text); }
}  // namespace

// Strings come back as they are, booleans as "true" or "false", and whole numbers in decimal
// without a fraction, e.g. 1 gives "1". Arrays, objects, null and missing keys give an empty
// string.
std::string TrackEvent::text(const std::string& key) const {
    const QJsonValue value = params.value(q(key));
    if (value.isString()) return value.toString().toStdString();
    if (value.isDouble()) return QString::number(value.toInteger()).toStdString();
    if (value.isBool()) return value.toBool() ? "true" : "false";
    return {};
}

TrackManager& TrackManager::shareInstance() {
    // A function-local static is built once, on first use, and is thread-safe in C++11 and later.
    static TrackManager manager;
    return manager;
}

// The launch options are ignored. Tracking is switched on under the lock before the tracking ID is
// set and the session is started.
void TrackManager::initialWithLaunchOptions(const std::map<std::string, std::string>&) {
    auto& self = shareInstance();
    {
        std::lock_guard lock(self.mutex_);
        self.enabled_ = true;
    }
    KKWebAnalytics::sharedInstance().setTrackingID(platform::Endpoints::trackingID());
    RKTracker::StartSession();
}

bool TrackManager::TrackEnable() { return shareInstance().isTrackingEnabled(); }

void TrackManager::TrackLaunch() {
    if (!TrackEnable()) return;
    char text[32];
    // The clock value times 1000 is rounded and printed with no decimals, e.g. 1.5 becomes "1500".
    // A 32-byte buffer is enough for a 13-digit millisecond count.
    std::snprintf(text, sizeof text, "%.0f", std::round(platform::SystemFacts::current().now() * 1000.0));
    TrackEventWithName("launch", QJsonObject{{"launch_time", text}}, false);
    // The version string falls back to empty when the bundle has no such key.
    sendWebEvent("App启动", "App启动",
                 platform::Bundle::main().objectForInfoDictionaryKey("CFBundleShortVersionString").value_or(""),
                 std::nullopt);
    TrackActivation();
}

void TrackManager::TrackActivation() {
    auto& defaults = platform::UserDefaults::standardUserDefaults();
    // The stored defaults value makes this a no-op in later runs. The in-process flag below stops
    // a second call in the same run.
    if (!defaults.stringForKey(activationKey).value_or("").empty() || !TrackEnable()) return;
    {
        auto& self = shareInstance();
        std::lock_guard lock(self.mutex_);
        // The flag is set under the lock before sending, so two callers at once cannot both send
        // the event.
        if (self.activationMade_) return;
        self.activationMade_ = true;
    }
    // Marked only once the record is safe: a process ended before that makes it again next time.
    TrackEventWithName("np_callback_event", QJsonObject{{"active_time", qint64(RKTracker::appInstallTime())}}, true,
                       [] { platform::UserDefaults::standardUserDefaults().setString("sendActivation", activationKey); });
}

void TrackManager::TrackPage(const std::string& page, const std::string& action) {
    if (page.empty() || action.empty()) return;
    TrackEventWithName("button_click", QJsonObject{{"page_name", q(page)}, {"button_name", q(action)}}, false);
    sendWebEvent("按钮点击", action, page, std::nullopt);
}

void TrackManager::TrackSatisfyWithFuncName(const std::string& funcName, bool satisfiable) {
    TrackEventWithName("satisfication", QJsonObject{{"func_name", q(funcName)}, {"satisfiable", satisfiable ? 1 : 0}},
                       false);
    TrackEventWithName("satisfy",
                       QJsonObject{{"function_name", q(funcName)}, {"is_like", satisfiable ? "true" : "false"}}, false);
    sendWebEvent("使用满意度", "使用满意度", "满意度", satisfiable ? 1 : 0);
}

void TrackManager::TrackCompleteRate(const std::string& funnel, const std::string& stepName, uint64_t stepOrder) {
    auto& defaults = platform::UserDefaults::standardUserDefaults();
    std::string requestId = defaults.stringForKey(lastTrackIdKey).value_or("");
    // A new run of the funnel starts at step 1; later steps reuse its identifier.
    if (stepOrder == 1 || requestId.empty()) {
        requestId = platform::SystemFacts::current().makeUUID();
        defaults.setString(requestId, lastTrackIdKey);
    }
    TrackEventWithName(funnel,
                       QJsonObject{{"step_name", q(stepName)}, {"step_order", qint64(stepOrder)}, {"requestId", q(requestId)}},
                       false);
}

void TrackManager::TrackADID(const std::string& identifier) {
    if (identifier.empty()) return;
    // Only the MD5 digest of the identifier goes out. This path goes straight to
    // RKTracker::TrackEvent, without the TrackEnable gate, so it is kept and sent whether or not
    // tracking is on.
    const QJsonObject params{{"ID", q(RKTracker::MD5_32BIT(identifier))}};
    shareInstance().keep(TrackEvent{"ADID", params, false});
    RKTracker::TrackEvent("ADID", params);
}

void TrackManager::TrackFuncStartWithFuncName(const std::string& funcName) {
    {
        auto& self = shareInstance();
        std::lock_guard lock(self.mutex_);
        // Any non-empty value arms the marker. Complete or Failed then fires once per start.
        self.funcStartMarker_ = "trackStart";
    }
    TrackEventWithName("Func_start", QJsonObject{{"func_name", q(funcName)}}, false);
}

namespace {
// Takes the function start marker: true when it was set.
bool takeMarker(std::mutex& mutex, std::string& marker) {
    std::lock_guard lock(mutex);
    const bool wasSet = !marker.empty();
    marker.clear();
    return wasSet;
}
}  // namespace

void TrackManager::TrackFuncCompleteWithFuncName(const std::string& funcName) {
    auto& self = shareInstance();
    // Without a start since the last take, nothing is sent. A second completion after one start is
    // dropped.
    if (!takeMarker(self.mutex_, self.funcStartMarker_)) return;
    TrackEventWithName("Func_Complete", QJsonObject{{"func_name", q(funcName)}}, false);
}

void TrackManager::TrackFuncFailedWithFuncName(const std::string& funcName, const std::string& resson) {
    auto& self = shareInstance();
    if (!takeMarker(self.mutex_, self.funcStartMarker_)) return;
    TrackEventWithName("Func_Failed", QJsonObject{{"func_name", q(funcName)}, {"resson", q(resson)}}, false);
}

void TrackManager::ClearFuncStartID() {
    auto& self = shareInstance();
    // The result is discarded: this only disarms the marker.
    takeMarker(self.mutex_, self.funcStartMarker_);
}

void TrackManager::TrackPopRate(const std::string& source) {
    TrackEventWithName("PopToRate", QJsonObject{{"Source", q(source)}}, false);
}

void TrackManager::TrackEventWithName(const std::string& name, const QJsonObject& params, bool isImportant,
                                      std::function<void()> kept) {
    if (!TrackEnable() || name.empty() || params.isEmpty()) return;
    // The event is kept before the hand-off, so events() also lists events whose hand-off threw.
    shareInstance().keep(TrackEvent{name, params, isImportant});
    // Only std::exception is caught and logged. This keeps the call fire-and-forget for its
    // callers.
    try {
        if (isImportant)
            RKTracker::TrackImportantEvent(name, params, std::move(kept));
        else
            RKTracker::TrackEvent(name, params);
    } catch (const std::exception& error) {
        os_log(platform::OSLog{"io.tamberlo.Tamberlo", "eventlog"}, platform::OSLogType::error,
               std::string("event not handed on: ") + error.what());
    }
}

void TrackManager::sendWebEvent(const std::string& category, const std::string& action, const std::string& label,
                                std::optional<int64_t> value) {
    {
        auto& self = shareInstance();
        std::lock_guard lock(self.mutex_);
        // The event is recorded under the lock. The builder and the send run outside it.
        self.webEvents_.push_back(WebAnalyticsEvent{category, action, label, value});
    }
    // An empty label and a missing value are passed as absent, not as "" or 0.
    const auto builder = KKGADictionaryBuilder::createEventWithCategory(
        category, action, label.empty() ? OptionalValue{} : OptionalValue{label},
        value ? OptionalValue{*value} : OptionalValue{});
    KKWebAnalytics::sharedInstance().send(builder->build());
}

void TrackManager::keep(TrackEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

bool TrackManager::isTrackingEnabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}

std::vector<TrackEvent> TrackManager::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<WebAnalyticsEvent> TrackManager::webEvents() const {
    std::lock_guard lock(mutex_);
    return webEvents_;
}

void TrackManager::clearEvents() {
    std::lock_guard lock(mutex_);
    events_.clear();
    webEvents_.clear();
}

// Only memory is reset. The defaults keys for the activation and the funnel id stay set.
void TrackManager::reset() {
    std::lock_guard lock(mutex_);
    enabled_ = false;
    activationMade_ = false;
    funcStartMarker_.clear();
    events_.clear();
    webEvents_.clear();
}

}  // namespace tamberlo
