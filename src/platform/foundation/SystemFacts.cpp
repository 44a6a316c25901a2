/*
 * Gives the rest of the program its view of the running system as a set of callables: time, new
 * UUIDs, time zone, locale, OS release, machine type, product name, file birth times, the
 * executable's path, interface addresses, the primary screen and a web user agent. system() wires
 * each field to a helper that reads the live value on every call. current() holds one process-wide
 * copy, made on first use, whose fields callers may reassign. restoreSystemFacts() puts every
 * field back to the system readers.
 */
#include "platform/foundation/SystemFacts.h"

#include "platform/foundation/UUID.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QGuiApplication>
#include <QLocale>
#include <QTimeZone>
#include <QScreen>
#include <QTextStream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>

namespace platform {

namespace {

// Reads /etc/os-release, or /usr/lib/os-release when the first cannot be opened. Only NAME and
// VERSION_ID are kept, and a later line replaces an earlier one with the same key. The map is
// empty when neither file opens.
std::map<std::string, std::string> readOsRelease() {
    std::map<std::string, std::string> values;
    std::ifstream in("/etc/os-release");
    if (!in) in.open("/usr/lib/os-release");
    std::string line;
    while (std::getline(in, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        if (key != "NAME" && key != "VERSION_ID") continue;
        std::string value = line.substr(equals + 1);
        // Removes one pair of matching quotes, so VERSION_ID='12' gives 12. A lone quote, or
        // quotes that differ, are kept as they are.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        values[key] = value;
    }
    return values;
}

std::optional<std::string> unameMachine() {
    utsname name{};
    // Gives none when uname fails, so callers can tell that failure from an empty machine name.
    if (uname(&name) != 0) return std::nullopt;
    return std::string(name.machine);
}

std::string trimmedFile(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    // Only the first line is read. Trailing whitespace, newline included, is trimmed, and an
    // unreadable file gives an empty string.
    std::getline(in, text);
    while (!text.empty() && std::isspace((unsigned char)text.back())) text.pop_back();
    return text;
}

std::optional<double> birthTime(const std::string& path) {
    struct statx info {};
    // Gives none when statx fails or the file system reports no birth time (STATX_BTIME absent
    // from the mask).
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &info) != 0 || !(info.stx_mask & STATX_BTIME)) return std::nullopt;
    // Adds whole seconds and nanoseconds, so tv_sec 100 and tv_nsec 500000000 give 100.5.
    return double(info.stx_btime.tv_sec) + double(info.stx_btime.tv_nsec) / 1e9;
}

std::string executable() {
    char buffer[4096];
    // readlink does not terminate the text, so the string is built from the returned length.
    // Failure gives an empty path.
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return {};
    return std::string(buffer, size_t(length));
}

// The interface that carries the default route (/proc/net/route, destination 0).
std::string defaultRouteInterface() {
    std::ifstream in("/proc/net/route");
    std::string line;
    // Drops the header line before the route rows.
    std::getline(in, line);
    while (std::getline(in, line)) {
        char name[64] = {};
        unsigned long destination = 1;
        // The first row whose destination parses to 0 wins. %63s keeps the name inside its buffer.
        if (std::sscanf(line.c_str(), "%63s %lx", name, &destination) == 2 && destination == 0) return name;
    }
    return {};
}

// rfind from position 0 only matches at the start, so this is a prefix test.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Each up IPv4 or IPv6 address is listed under its own interface name. The default-route
// interface's addresses are also listed as en0, the first tun/wg interface met as utun0, and wwan
// interfaces as pdp_ip0.
std::optional<std::vector<InterfaceAddress>> readInterfaceAddresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    const std::string route = defaultRouteInterface();
    std::string tunnel;
    std::vector<InterfaceAddress> addresses;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // Skips entries with no address and interfaces that are down.
        if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP)) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr)
                                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
        // An address that inet_ntop cannot render is left out rather than listed as empty text.
        if (!inet_ntop(family, raw, text, sizeof text)) continue;
        const std::string name = entry->ifa_name;
        const InterfaceAddress address{name, family == AF_INET6, text};
        addresses.push_back(address);
        // The names the reports were written for on the original platform.
        if (!route.empty() && name == route) addresses.push_back({"en0", address.isIPv6, text});
        // Only the first tunnel interface in getifaddrs order gets the utun0 alias, so a second
        // tunnel's addresses are not mixed under it.
        if (startsWith(name, "tun") || startsWith(name, "wg")) {
            if (tunnel.empty()) tunnel = name;
            if (name == tunnel) addresses.push_back({"utun0", address.isIPv6, text});
        }
        if (startsWith(name, "wwan")) addresses.push_back({"pdp_ip0", address.isIPv6, text});
    }
    freeifaddrs(list);
    // No addresses at all gives none, the same as a getifaddrs failure.
    if (addresses.empty()) return std::nullopt;
    return addresses;
}

std::optional<ScreenFacts> primaryScreen() {
    // Gives none when the application object is not a QGuiApplication, or when there is none,
    // before any screen call is made.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return std::nullopt;
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return std::nullopt;
    const QRect geometry = screen->geometry();
    return ScreenFacts{geometry.width(), geometry.height(), screen->depth()};
}

// What a web view of this machine would answer for navigator.userAgent.
std::optional<std::string> synthesizedWebUserAgent() {
    const auto machine = unameMachine();
    if (!machine) return std::nullopt;
    // On an x86_64 machine this gives "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15
    // (KHTML, like Gecko)". It gives none when uname fails.
    return "Mozilla/5.0 (X11; Linux " + *machine + ") AppleWebKit/605.1.15 (KHTML, like Gecko)";
}

}  // namespace

SystemFacts SystemFacts::system() {
    SystemFacts facts;
    // Converts milliseconds to seconds: 1500 ms gives 1.5.
    facts.now = [] { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; };
    facts.makeUUID = [] { return UUIDString(); };
    facts.timeZoneName = [] { return QTimeZone::systemTimeZoneId().toStdString(); };
    facts.localeIdentifier = [] { return QLocale::system().name().toStdString(); };
    facts.osRelease = readOsRelease;
    facts.machine = unameMachine;
    facts.productName = [] { return trimmedFile("/sys/class/dmi/id/product_name"); };
    facts.creationDate = birthTime;
    facts.executablePath = executable;
    facts.interfaceAddresses = readInterfaceAddresses;
    facts.mainScreen = primaryScreen;
    facts.webUserAgent = synthesizedWebUserAgent;
    return facts;
}

SystemFacts& SystemFacts::current() {
    // A function-local static, so it is built once, on the first call. Because a reference is
    // returned, a field assigned through it changes what every later caller sees.
    static SystemFacts facts = system();
    return facts;
}

void restoreSystemFacts() { SystemFacts::current() = SystemFacts::system(); }

}  // namespace platform
