#include "platform/network/HttpSession.h"

#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/OSLog.h"
#include "platform/network/Endpoints.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QUrl>

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

std::string HttpResponse::mediaType() const {
    std::string type = contentType.substr(0, contentType.find(';'));
    type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }), type.end());
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return type;
}

namespace {
bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}
}  // namespace

std::optional<std::string> HttpResponse::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (sameName(key, name)) return value;
    return std::nullopt;
}

std::optional<double> HttpResponse::retryAfter() const {
    const auto value = header("Retry-After");
    if (!value || value->empty()) return std::nullopt;
    double seconds = 0;
    if (std::all_of(value->begin(), value->end(), [](unsigned char c) { return std::isdigit(c); })) {
        seconds = value->size() > 9 ? 1e9 : std::stod(*value);
    } else {
        // An HTTP date ("Wed, 21 Oct 2015 07:28:00 GMT") is RFC 2822 with the zone as a name.
        QString text = QString::fromStdString(*value).trimmed();
        if (text.endsWith(" GMT") || text.endsWith(" UTC")) text = text.chopped(4) + " +0000";
        const QDateTime date = QDateTime::fromString(text, Qt::RFC2822Date);
        if (!date.isValid()) return std::nullopt;
        seconds = double(QDateTime::currentDateTimeUtc().msecsTo(date)) / 1000.0;
    }
    return std::clamp(seconds, 0.0, 86400.0);
}

namespace {

const OSLog networkLog{"io.tamberlo.Tamberlo", "network"};
using Clock = std::chrono::steady_clock;

std::string trimmed(const std::string& text) {
    const auto notSpace = [](unsigned char c) { return c != ' ' && c != '\t'; };
    const auto first = std::find_if(text.begin(), text.end(), notSpace);
    const auto last = std::find_if(text.rbegin(), text.rend(), notSpace).base();
    return first < last ? std::string(first, last) : std::string();
}

// A header's name or value as it may go on the wire: a control character (a NUL from a machine's
// name, a line break that would start a header of its own) becomes a space.
std::string headerText(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if ((unsigned char)c < 0x20 || c == 0x7f) c = ' ';
    return trimmed(out);
}

struct Request {
    std::string url;
    std::string body;
    HttpHeaders headers;
    HttpSession::Configuration configuration;
    HttpSession::Completion completion;
    DispatchQueue* queue = nullptr;
};

void deliver(const HttpSession::Completion& completion, DispatchQueue* queue, HttpResponse response) {
    if (!completion) return;
    if (!queue) {
        completion(response);
        return;
    }
    queue->async([completion, response = std::move(response)] { completion(response); });
}

HttpResponse transportError(HttpError::Code code, std::string message) {
    HttpResponse response;
    response.error = HttpError{code, std::move(message)};
    return response;
}

// The headers of the request as they go on the wire: the session's first, a header of the request
// replacing one of the same name, and the framing the transfer's own.
curl_slist* requestHeaders(const Request& request) {
    HttpHeaders headers;
    for (const auto* list : {&request.configuration.headers, &request.headers})
        for (const auto& [rawName, rawValue] : *list) {
            const std::string name = headerText(rawName);
            if (name.empty() || name.find(':') != std::string::npos) continue;
            headers.erase(std::remove_if(headers.begin(), headers.end(),
                                         [&name](const auto& header) { return sameName(header.first, name); }),
                          headers.end());
            headers.emplace_back(name, headerText(rawValue));
        }
    const bool typed = std::any_of(headers.begin(), headers.end(),
                                   [](const auto& header) { return sameName(header.first, "Content-Type"); });
    if (!typed) headers.emplace_back("Content-Type", "application/octet-stream");
    for (const char* name : {"Host", "Content-Length", "Connection", "Transfer-Encoding", "Accept-Encoding", "Expect"})
        headers.erase(std::remove_if(headers.begin(), headers.end(),
                                     [name](const auto& header) { return sameName(header.first, name); }),
                      headers.end());
    // One request per connection, no compressed replies (whose size would escape the cap), and the
    // body sent with the head rather than after a "100 Continue" that may never come.
    headers.emplace_back("Accept-Encoding", "identity");
    headers.emplace_back("Connection", "close");
    headers.emplace_back("Expect", "");
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) {
        // "Name:" would remove the header; "Name;" sends it empty.
        const std::string line = value.empty() && name != "Expect" ? name + ";" : name + ": " + value;
        list = curl_slist_append(list, line.c_str());
    }
    return list;
}

Clock::duration after(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.001, seconds)));
}

// A request on the network thread: its transfer and the reply as it arrives.
struct Transfer {
    uint64_t id = 0;
    std::shared_ptr<Request> request;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    HttpResponse response;
    std::optional<HttpError> failure;  // why a callback stopped the transfer
    std::size_t headBytes = 0;
    bool headComplete = false;
    Clock::time_point started;
    Clock::time_point lastActivity;
    curl_off_t received = 0, sent = 0;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headerList);
    }

    void fail(HttpError::Code code, std::string message) {
        failure = HttpError{code, std::move(message)};
        response.body.clear();
    }

    // One line of a reply head (or of the trailer after a chunked body), as the transfer reads it.
    bool takeHeaderLine(const char* data, std::size_t size) {
        lastActivity = Clock::now();
        headBytes += size;
        const std::size_t limit = request->configuration.maximumHeaderSize;
        if (headBytes > limit) {
            fail(HttpError::Code::replyTooLarge, "the reply's headers are longer than " + std::to_string(limit) + " bytes");
            response.bodyDiscarded = true;
            return false;
        }
        if (headComplete) return true;  // a trailer: counted, not kept
        std::string line(data, size);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.rfind("HTTP/", 0) == 0) {
            // A status line: a new head, after an interim reply (100 Continue) if there was one.
            const std::size_t space = line.find(' ');
            response.statusCode = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
            response.headers.clear();
            return true;
        }
        if (!line.empty()) {
            if (line.front() == ' ' || line.front() == '\t') {
                // A folded line continues the header before it.
                if (!response.headers.empty()) response.headers.back().second += " " + trimmed(line);
                return true;
            }
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos || colon == 0) {
                fail(HttpError::Code::other, "a reply header is malformed");
                return false;
            }
            response.headers.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
            return true;
        }
        if (response.statusCode >= 100 && response.statusCode < 200) return true;
        headComplete = true;
        response.contentType = response.header("Content-Type").value_or("");
        // Lengths that disagree leave the end of the body unknown: such a reply is not taken.
        std::optional<std::string> length;
        for (const auto& [name, value] : response.headers) {
            if (!sameName(name, "Content-Length")) continue;
            std::size_t from = 0;
            while (from <= value.size()) {
                const std::size_t comma = std::min(value.find(',', from), value.size());
                const std::string item = trimmed(value.substr(from, comma - from));
                const bool digits = !item.empty() && std::all_of(item.begin(), item.end(), [](unsigned char c) { return std::isdigit(c); });
                if (!digits || (length && *length != item)) {
                    fail(HttpError::Code::other, "the reply's Content-Length is malformed or given twice");
                    return false;
                }
                length = item;
                from = comma + 1;
            }
        }
        // A body announced past the cap is refused at its head rather than read up to the cap.
        if (length && response.statusCode != 204 && response.statusCode != 304) {
            const std::string digits = length->substr(std::min(length->find_first_not_of('0'), length->size()));
            const std::size_t limit = request->configuration.maximumBodySize;
            if (digits.size() > 18 || std::stoull("0" + digits) > limit) {
                fail(HttpError::Code::replyTooLarge, "the reply is longer than " + std::to_string(limit) + " bytes");
                response.bodyDiscarded = true;
                return false;
            }
        }
        return true;
    }

    bool takeBody(const char* data, std::size_t size) {
        lastActivity = Clock::now();
        const std::size_t limit = request->configuration.maximumBodySize;
        if (response.body.size() + size > limit) {
            fail(HttpError::Code::replyTooLarge, "the reply is longer than " + std::to_string(limit) + " bytes");
            response.bodyDiscarded = true;
            return false;
        }
        response.body.append(data, size);
        return true;
    }

    // Bytes sent or received (the request's body on its way out among them) show the peer is alive.
    void progress(curl_off_t down, curl_off_t up) {
        if (down == received && up == sent) return;
        received = down;
        sent = up;
        lastActivity = Clock::now();
    }

    // Why the request ends now, if one of its clocks ran out.
    std::optional<HttpError> expired(Clock::time_point now) const {
        const auto& configuration = request->configuration;
        if (now >= started + after(configuration.requestCeiling))
            return HttpError{HttpError::Code::timedOut,
                             "request still running after " + std::to_string(int(configuration.requestCeiling)) + " s"};
        if (!headComplete && now >= started + after(configuration.headTimeout))
            return HttpError{HttpError::Code::timedOut,
                             "no complete reply head " + std::to_string(int(configuration.headTimeout)) + " s after the request"};
        if (now >= lastActivity + after(configuration.idleTimeout))
            return HttpError{HttpError::Code::timedOut, "no data for " + std::to_string(int(configuration.idleTimeout)) + " s"};
        return std::nullopt;
    }

    // The next moment one of its clocks may run out.
    Clock::time_point nextDeadline() const {
        const auto& configuration = request->configuration;
        Clock::time_point next = std::min(started + after(configuration.requestCeiling),
                                          lastActivity + after(configuration.idleTimeout));
        if (!headComplete) next = std::min(next, started + after(configuration.headTimeout));
        return next;
    }
};

size_t onHeader(char* data, size_t size, size_t count, void* transfer) {
    return static_cast<Transfer*>(transfer)->takeHeaderLine(data, size * count) ? size * count : 0;
}

size_t onBody(char* data, size_t size, size_t count, void* transfer) {
    return static_cast<Transfer*>(transfer)->takeBody(data, size * count) ? size * count : 0;
}

int onProgress(void* transfer, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    static_cast<Transfer*>(transfer)->progress(down, up);
    return 0;
}

HttpError::Code codeFor(CURLcode result) {
    switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return HttpError::Code::cannotConnect;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return HttpError::Code::connectionLost;
    case CURLE_OPERATION_TIMEDOUT: return HttpError::Code::timedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED: return HttpError::Code::secureConnectionFailed;
    default: return HttpError::Code::other;
    }
}

// A certificate file or folder named by the environment, as OpenSSL's own tools read them.
const char* certificateSetting(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value ? value : nullptr;
}

// One thread for every request of the process, driving libcurl's multi interface. Each request
// has a connection of its own and is written to it exactly once: a connection that breaks ends the
// request with an error, never with a silent second post (the services decide about retries).
class NetworkThread {
public:
    static NetworkThread& shared() {
        static NetworkThread* thread = new NetworkThread;  // lives until the process ends
        return *thread;
    }

    void send(std::shared_ptr<Request> request) {
        std::unique_lock lock(mutex_);
        if (stopped_) {
            lock.unlock();
            deliver(request->completion, request->queue,
                    transportError(HttpError::Code::cancelled, "the application is quitting"));
            return;
        }
        startLocked();
        const uint64_t id = nextId_++;
        inFlight_[id] = request;
        incoming_.push_back(id);
        lock.unlock();
        curl_multi_wakeup(multi_);
    }

    std::size_t inFlight() {
        std::lock_guard lock(mutex_);
        return inFlight_.size();
    }

    void shutdown() {
        std::map<uint64_t, std::shared_ptr<Request>> pending;
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            stopped_ = true;
            pending.swap(inFlight_);
        }
        const bool onMain = DispatchQueue::main().isCurrent();
        for (auto& [id, request] : pending) {
            HttpResponse cancelled = transportError(HttpError::Code::cancelled, "the application is quitting");
            // The main loop may not turn again: the main thread answers its own completions now.
            if (request->queue == &DispatchQueue::main() && onMain)
                deliver(request->completion, nullptr, cancelled);
            else
                deliver(request->completion, request->queue, cancelled);
        }
        if (!thread_.joinable()) return;
        curl_multi_wakeup(multi_);
        if (std::this_thread::get_id() == thread_.get_id()) {
            thread_.detach();  // it ends once this completion returns
            return;
        }
        // Nothing on the thread waits on a peer or on a name lookup (those are left to run out
        // on their own threads), so it ends at once.
        std::unique_lock lock(mutex_);
        if (exited_.wait_for(lock, std::chrono::seconds(2), [this] { return threadDone_; })) {
            lock.unlock();
            thread_.join();
        } else {
            lock.unlock();
            thread_.detach();
        }
    }

private:
    NetworkThread() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
    }

    void startLocked() {
        if (thread_.joinable()) return;
        thread_ = std::thread([this] { run(); });
        if (auto* app = QCoreApplication::instance()) {
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { HttpSession::shutdown(); },
                             Qt::DirectConnection);
            qAddPostRoutine([] { HttpSession::shutdown(); });
        }
    }

    void run() {
        pthread_setname_np(pthread_self(), "io.tamberlo.net");
        std::map<uint64_t, std::unique_ptr<Transfer>> transfers;
        while (true) {
            std::vector<uint64_t> fresh;
            {
                std::lock_guard lock(mutex_);
                if (stopped_) break;
                fresh.swap(incoming_);
            }
            for (const uint64_t id : fresh)
                if (auto transfer = start(id)) transfers[id] = std::move(transfer);

            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                Transfer* transfer = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
                const CURLcode result = message->data.result;
                if (transfer) end(transfers, transfer->id, outcome(*transfer, result));
            }
            const auto now = Clock::now();
            auto wake = now + std::chrono::seconds(1);
            for (auto it = transfers.begin(); it != transfers.end();) {
                const uint64_t id = it->first;
                Transfer& transfer = *it->second;
                ++it;
                if (auto error = transfer.expired(now)) {
                    HttpResponse response = std::move(transfer.response);
                    response.body.clear();
                    response.error = std::move(error);
                    end(transfers, id, std::move(response));
                } else {
                    wake = std::min(wake, transfer.nextDeadline());
                }
            }
            long curlWait = -1;
            curl_multi_timeout(multi_, &curlWait);
            long wait = long(std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count()) + 1;
            if (curlWait >= 0) wait = std::min(wait, curlWait);
            curl_multi_poll(multi_, nullptr, 0, int(std::max(0L, wait)), nullptr);
        }
        // Every transfer goes; a name lookup still running is left to end on its own thread.
        for (auto& [id, transfer] : transfers) curl_multi_remove_handle(multi_, transfer->easy);
        transfers.clear();
        std::lock_guard lock(mutex_);
        threadDone_ = true;
        exited_.notify_all();
    }

    // The transfer of a request just sent, added to the multi handle; none when it failed at once.
    std::unique_ptr<Transfer> start(uint64_t id) {
        std::shared_ptr<Request> request;
        {
            std::lock_guard lock(mutex_);
            const auto it = inFlight_.find(id);
            if (it == inFlight_.end()) return nullptr;
            request = it->second;
        }
        auto transfer = std::make_unique<Transfer>();
        transfer->id = id;
        transfer->request = request;
        transfer->started = transfer->lastActivity = Clock::now();
        transfer->easy = curl_easy_init();
        if (!transfer->easy) {
            finish(id, transportError(HttpError::Code::other, "the HTTP library could not start a request"));
            return nullptr;
        }
        CURL* easy = transfer->easy;
        transfer->headerList = requestHeaders(*request);
        const std::string url =
            QUrl(QString::fromStdString(request->url)).adjusted(QUrl::RemoveFragment).toString(QUrl::FullyEncoded).toStdString();
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request->body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request->body.data());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headerList);
        // A connection of its own, closed after the reply: nothing is ever sent on a connection
        // another request used, so nothing is resent when one breaks.
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // A transfer removed while its name lookup runs leaves the lookup's thread behind rather
        // than waiting for it: a name server that never answers holds up neither a time-out nor the quit.
        curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (const char* file = certificateSetting("SSL_CERT_FILE")) {
            curl_easy_setopt(easy, CURLOPT_CAINFO, file);
            curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, file);
        }
        if (const char* folder = certificateSetting("SSL_CERT_DIR")) {
            curl_easy_setopt(easy, CURLOPT_CAPATH, folder);
            curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, folder);
        }
        // libcurl reads the proxy from the environment (https_proxy, all_proxy, no_proxy, in either
        // case); a request to this machine never goes through one.
        if (Endpoints::isLoopback(request->url)) curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
        if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
            finish(id, transportError(HttpError::Code::other, "the HTTP library could not start a request"));
            return nullptr;
        }
        return transfer;
    }

    // The response of a transfer that ended.
    static HttpResponse outcome(Transfer& transfer, CURLcode result) {
        HttpResponse response = std::move(transfer.response);
        if (transfer.failure) {
            response.error = transfer.failure;
        } else if (result != CURLE_OK) {
            response.body.clear();
            std::string message = transfer.errorBuffer[0] ? transfer.errorBuffer : curl_easy_strerror(result);
            // libcurl bounds a head by itself too, past which a larger cap of ours cannot go.
            const bool headTooLarge = !transfer.headComplete && message.rfind("Too large response headers", 0) == 0;
            response.bodyDiscarded = headTooLarge;
            response.error = HttpError{headTooLarge ? HttpError::Code::replyTooLarge : codeFor(result), std::move(message)};
        } else if (!transfer.headComplete) {
            // libcurl takes a head the connection cut short for a whole one.
            response.body.clear();
            response.error = response.statusCode != 0
                                 ? HttpError{HttpError::Code::connectionLost, "the connection closed before the reply was complete"}
                                 : HttpError{HttpError::Code::other, "the reply is not HTTP"};
        }
        return response;
    }

    // Network thread: the transfer goes and its request completes.
    void end(std::map<uint64_t, std::unique_ptr<Transfer>>& transfers, uint64_t id, HttpResponse response) {
        const auto it = transfers.find(id);
        if (it == transfers.end()) return;
        curl_multi_remove_handle(multi_, it->second->easy);
        const std::string url = it->second->request->url;
        transfers.erase(it);
        if (response.error && response.error->code == HttpError::Code::replyTooLarge)
            os_log(networkLog, OSLogType::info, "reply of " + url + ": " + response.error->message + ": request aborted");
        finish(id, std::move(response));
    }

    // Ends a request once: later calls for the same request (or after the quit) find nothing.
    void finish(uint64_t id, HttpResponse response) {
        std::shared_ptr<Request> request;
        {
            std::lock_guard lock(mutex_);
            const auto it = inFlight_.find(id);
            if (it == inFlight_.end()) return;
            request = it->second;
            inFlight_.erase(it);
        }
        deliver(request->completion, request->queue, std::move(response));
    }

    std::mutex mutex_;
    std::condition_variable exited_;
    std::map<uint64_t, std::shared_ptr<Request>> inFlight_;
    std::vector<uint64_t> incoming_;
    uint64_t nextId_ = 1;
    bool stopped_ = false;
    bool threadDone_ = false;
    CURLM* multi_ = nullptr;
    std::thread thread_;
};

std::atomic<bool> notConfiguredLogged{false};

}  // namespace

HttpSession::HttpSession() : HttpSession(Configuration()) {}

HttpSession::HttpSession(Configuration configuration) : HttpSession(std::move(configuration), &DispatchQueue::main()) {}

HttpSession::HttpSession(Configuration configuration, DispatchQueue* completionQueue)
    : configuration_(std::move(configuration)), queue_(completionQueue) {}

HttpSession::~HttpSession() = default;

void HttpSession::post(const std::string& url, std::string body, const HttpHeaders& headers, Completion completion) {
    if (const auto refusal = Endpoints::refusal(url)) {
        const bool notConfigured = url.empty();
        // An unconfigured endpoint is the normal state of a development build: say so once.
        if (!notConfigured || !notConfiguredLogged.exchange(true))
            os_log(networkLog, OSLogType::info, *refusal);
        HttpResponse response = transportError(
            notConfigured ? HttpError::Code::notConfigured : HttpError::Code::refusedByPolicy, *refusal);
        // Never inside the caller's own call: the completion comes in a later turn.
        if (queue_)
            deliver(std::move(completion), queue_, std::move(response));
        else
            DispatchQueue::global().async([completion, response] { completion(response); });
        return;
    }
    auto request = std::make_shared<Request>();
    request->url = url;
    request->body = std::move(body);
    request->headers = headers;
    request->configuration = configuration_;
    request->completion = std::move(completion);
    request->queue = queue_;
    NetworkThread::shared().send(std::move(request));
}

void HttpSession::shutdown() { NetworkThread::shared().shutdown(); }

std::size_t HttpSession::requestsInFlight() { return NetworkThread::shared().inFlight(); }

}  // namespace platform
