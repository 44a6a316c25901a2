/*
 * Finds each service's origin in an environment variable, else in a build-time default, and trims
 * its trailing slashes. url then joins a path and query onto that origin through Qt's URL parser.
 * refusal decides whether a URL may be requested at all: https always, http only when
 * isLoopbackHost accepts the host, which isLoopback uses too.
 */
#include "platform/network/Endpoints.h"

#include <QHostAddress>
#include <QUrl>

#include <cstdlib>

#ifndef TAMBERLO_DEFAULT_EVENTLOG_URL
#define TAMBERLO_DEFAULT_EVENTLOG_URL ""
#endif
#ifndef TAMBERLO_DEFAULT_COLLECT_URL
#define TAMBERLO_DEFAULT_COLLECT_URL ""
#endif
#ifndef TAMBERLO_DEFAULT_FEEDBACK_URL
#define TAMBERLO_DEFAULT_FEEDBACK_URL ""
#endif
#ifndef TAMBERLO_DEFAULT_ACCOUNT_URL
#define TAMBERLO_DEFAULT_ACCOUNT_URL ""
#endif
#ifndef TAMBERLO_DEFAULT_TRACKING_ID
#define TAMBERLO_DEFAULT_TRACKING_ID ""
#endif

namespace platform::Endpoints {

namespace {
std::string setting(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    // A variable set to the empty string counts as unset, so the build default applies.
    return value && *value ? std::string(value) : std::string(fallback);
}

bool isLoopbackHost(const QString& host) {
    if (host.compare("localhost", Qt::CaseInsensitive) == 0) return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}
}  // namespace

std::string origin(Endpoint endpoint) {
    std::string text;
    switch (endpoint) {
    case Endpoint::eventLog: text = setting("TAMBERLO_EVENTLOG_URL", TAMBERLO_DEFAULT_EVENTLOG_URL); break;
    case Endpoint::collect: text = setting("TAMBERLO_COLLECT_URL", TAMBERLO_DEFAULT_COLLECT_URL); break;
    case Endpoint::feedback: text = setting("TAMBERLO_FEEDBACK_URL", TAMBERLO_DEFAULT_FEEDBACK_URL); break;
    case Endpoint::account: text = setting("TAMBERLO_ACCOUNT_URL", TAMBERLO_DEFAULT_ACCOUNT_URL); break;
    }
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

std::string url(Endpoint endpoint, const std::string& path) {
    const std::string base = origin(endpoint);
    if (base.empty()) return {};
    QUrl url(QString::fromStdString(base));
    // When Qt rejects the origin, the path is joined as plain text with a single slash, and its
    // query is not split off.
    if (!url.isValid()) return base + (path.empty() || path.front() == '/' ? "" : "/") + path;
    QString joined = url.path(QUrl::FullyEncoded);
    while (joined.endsWith('/')) joined.chop(1);
    QString added = QString::fromStdString(path);
    QString query;
    if (const qsizetype mark = added.indexOf('?'); mark >= 0) {
        query = added.mid(mark + 1);
        added.truncate(mark);
    }
    if (!added.startsWith('/')) added.prepend('/');
    url.setPath(joined + added, QUrl::TolerantMode);
    if (!query.isEmpty()) url.setQuery(url.hasQuery() ? url.query(QUrl::FullyEncoded) + "&" + query : query);
    url.setFragment(QString());
    return url.toString(QUrl::FullyEncoded).toStdString();
}

std::string trackingID() { return setting("TAMBERLO_TRACKING_ID", TAMBERLO_DEFAULT_TRACKING_ID); }

bool isLoopback(const std::string& text) {
    const QUrl url(QString::fromStdString(text));
    return url.isValid() && isLoopbackHost(url.host());
}

std::optional<std::string> refusal(const std::string& text) {
    if (text.empty()) return "endpoint not configured";
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    // An empty host rejects text such as "https:/x" or a bare relative path.
    if (!url.isValid() || url.host().isEmpty()) return "not a valid URL: " + text;
    const QString scheme = url.scheme().toLower();
    if (scheme == "https") return std::nullopt;
    if (scheme == "http") {
        if (isLoopbackHost(url.host())) return std::nullopt;
        return "plain http is allowed only to this machine: " + text;
    }
    return "unsupported scheme: " + text;
}

}  // namespace platform::Endpoints
