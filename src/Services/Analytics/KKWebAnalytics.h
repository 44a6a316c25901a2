// The web-analytics client: completes each hit with what every hit carries, keeps it as one
// form-encoded line in the analytics store, and posts the stored lines in batches to "/batch" of
// the collection endpoint, once at start and then every 120 s, one batch at a time. A batch
// carries at most 20 lines and 16 KB; while lines remain and the collector takes them, the next
// batch follows a quarter of a second later.
//
// What the collector answers decides what becomes of a batch's lines: a 2xx delivers them (they
// are deleted); a 5xx, 408, 429 or no complete answer keeps them for a later batch; 413 halves
// the batches until the collector takes them, and drops (logged) only a line it refuses alone;
// any other status is a batch the collector will never take: its lines are deleted, logged once
// per status. At quit, hits the store could not write (another process held it for the whole
// run) are sent once more before the process ends; the log says how many were lost.
//
//   KKWebAnalytics::sharedInstance().setTrackingID("UA-12345-1");
//   KKWebAnalytics::sharedInstance().send(KKGADictionaryBuilder::createEventWithCategory(...)->build());
#pragma once

#include "Services/Analytics/AnalyticsStore.h"
#include "Services/Analytics/KKGADictionaryBuilder.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {
class HttpSession;
struct HttpResponse;
}

namespace tamberlo {

class KKWebAnalytics {
public:
    static constexpr const char* clientIDKey = "WebAnalyticsClientID";

    // The one client; created on first use (dispatches what an earlier run left, then starts the timer).
    static KKWebAnalytics& sharedInstance();

    // Completes, encodes and stores one hit. On the main thread the row is committed before this
    // returns; from another thread it is committed in the main loop's next turn.
    void send(const KKGAHit& hit);
    static constexpr std::size_t maximumBatchLines = 20;
    static constexpr std::size_t maximumBatchBytes = 16 * 1024;
    // Seconds between the batches that follow one another while lines remain.
    static constexpr double followingBatchDelay = 0.25;

    // Posts the oldest stored lines no other process is sending in one request, claimed for it
    // first. False when nothing was sent: the store is empty, busy (another process holds it), or
    // a batch is still in flight (from its claim until its rows are settled).
    bool dispatch();
    // (Re)starts / stops the repeating batch timer.
    void startDispatching();
    void pauseDispatching();

    std::string trackingID() const;
    void setTrackingID(std::string trackingID);
    std::optional<std::string> userID() const;
    void setUserID(std::optional<std::string> userID);
    std::string clientID() const;
    bool isBatchInFlight() const;

    // The folder that holds the store.
    static std::string applicationFilesDirectory();
    // Form encoding of one hit: key=value pairs joined by '&', percent-escaped as UTF-8 (space →
    // %20, '&' → %26, '+' → %2B, '%' → %25, newline → %0A; RFC 2396 reserved and unreserved kept).
    static std::string stringAsWWWURLEncodedFormFromDictionary(const KKGAHit& dictionary);

    // The body of a batch: each stored line followed by a line feed, in row order.
    static std::string batchBody(const std::vector<std::pair<int64_t, std::string>>& rows);

    // Seconds between batches (120 by default); tests shorten it. Restarts the timer.
    void setDispatchInterval(double seconds);

private:
    KKWebAnalytics();
    void scheduleTimer();
    void insertLine(const std::string& line);
    bool dispatchOnMain();
    void settle(const AnalyticsStore::Batch& batch, const platform::HttpResponse& response);
    void logOnce(int status, const std::string& message);
    // Sends the lines the store could not keep at quit; returns how many were delivered.
    static std::size_t sendAtQuit(std::vector<std::string> lines);

    mutable std::mutex mutex_;
    std::string trackingID_;
    std::optional<std::string> userID_;
    std::string clientID_;
    std::string screenResolution_;
    std::optional<std::string> screenDepth_;
    std::string language_;
    double interval_ = 120.0;
    uint64_t timerGeneration_ = 0;
    bool inFlight_ = false;
    std::size_t batchLines_ = maximumBatchLines;  // halved by each 413
    uint64_t followGeneration_ = 0;
    std::vector<int> loggedStatuses_;
    std::unique_ptr<platform::HttpSession> session_;
};

}  // namespace tamberlo
