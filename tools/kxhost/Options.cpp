/*
 * Turns the command line into an Options structure and holds the address helpers and texts that go
 * with it. ParseOptions walks the arguments once, handing numbers to ParseUnsigned and the listen
 * address to ParseListenAddress, and stops at the first argument it cannot use with a reason in
 * error. Those two helpers write their outputs only on success, but ParseOptions fills options as
 * it goes, so after a false result the structure may be partly changed.
 */
#include "Options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kxhost {

namespace {

// The ranges the options accept (their messages name them).
constexpr unsigned long kMaxPort = 65535;
// Both ends of a range are accepted. The same constants feed the check and the error message.
constexpr unsigned long kMinConnections = 16, kMaxConnections = 65536;
constexpr unsigned long kMinThreads = 1, kMaxThreads = 256;
constexpr unsigned long kMinIdleSec = 1, kMaxIdleSec = 3600;
constexpr int kDecimal = 10;
constexpr unsigned kLoopbackNet = 127;  // 127.0.0.0/8
constexpr int kNetShift = 24;
// inet_pton writes 4 bytes for IPv4 and 16 for IPv6, so the larger size serves both.
constexpr size_t kAddressBytes = 16;    // room for an IPv6 address

std::string Range(unsigned long min, unsigned long max) {
    return std::to_string(min) + " to " + std::to_string(max);
}

// The digit test comes before strtoul, which would otherwise take leading blanks and a sign. With
// the range 1 to 256, "0256" gives 256, while "", "+8", "257" and a number too large for unsigned
// long are refused and value stays untouched.
bool ParseUnsigned(const std::string& text, unsigned long min, unsigned long max, unsigned long& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    // strtoul sets errno on overflow but does not clear it on success, so a leftover value would
    // make a good number fail below.
    errno = 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, kDecimal);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    value = v;
    return true;
}

bool IsNumericHost(const std::string& host) {
    unsigned char buf[kAddressBytes];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

bool ParseListenAddress(const std::string& text, std::string& host, int& port) {
    std::string h, p;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        // In "[::1]:8080" the closing bracket is at index 4, so the host is the 3 characters from
        // index 1 and the port starts at 6. The size test comes first so that text[close + 1] is a
        // real character.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        h = text.substr(1, close - 1);
        p = text.substr(close + 2);
        unsigned char buf[kAddressBytes];
        if (inet_pton(AF_INET6, h.c_str(), buf) != 1) return false;
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
        // A bare IPv6 address would be ambiguous with its port.
        if (h.find(':') != std::string::npos) return false;
        // No name but localhost passes. An empty host, as in ":8080", fails here too, since
        // inet_pton takes no empty text.
        if (h != "localhost" && !IsNumericHost(h)) return false;
    }
    unsigned long value = 0;
    // Port 0 is allowed, but an empty port, as in "localhost:", is refused.
    if (!ParseUnsigned(p, 0, kMaxPort, value)) return false;
    host = h;
    port = static_cast<int>(value);
    return true;
}

bool IsLoopbackHost(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> kNetShift) == kLoopbackNet;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

std::string UrlAuthority(const std::string& host, int port) {
    // A colon marks the host as IPv6: "::1" with 8080 gives "[::1]:8080". The host must come
    // without brackets, as ParseListenAddress stores it, or they would be doubled.
    const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return h + ":" + std::to_string(port);
}

// A repeated option overwrites its earlier value, except --plugin, which adds to the list in
// order.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        const size_t eq = arg.find('=');
        // Splits at the first "=" only, so "--plugin=/a=b.so" keeps the value "/a=b.so". Arguments
        // without the leading "--" are left whole.
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasValue = true;
        }
        // Call it at most once per argument: without an attached value it moves i on to the next
        // one. That argument is taken as it stands, so "--threads --access-log" ends in a range
        // error rather than switching the log on. An attached empty value, as in "--threads=",
        // counts as given and is left to the caller's check.
        auto takeValue = [&]() -> bool {
            if (hasValue) return true;
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            value = argv[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--access-log") {
            options.accessLog = true;
        } else if (arg == "--max-connections") {
            unsigned long n = 0;
            if (!takeValue()) return false;
            if (!ParseUnsigned(value, kMinConnections, kMaxConnections, n)) {
                error = "--max-connections wants a number from " + Range(kMinConnections, kMaxConnections) +
                        ", got \"" + value + "\"";
                return false;
            }
            options.maxConnections = static_cast<unsigned>(n);
        } else if (arg == "--listen") {
            if (!takeValue()) return false;
            if (!ParseListenAddress(value, options.host, options.port)) {
                error = "--listen wants ADDR:PORT with a numeric address (or localhost) and a port 0-" +
                        std::to_string(kMaxPort) + ", got \"" +
                        value + "\"";
                return false;
            }
            // Set even when the address equals the default, so that a chosen address can be told
            // from the built-in one.
            options.hostGiven = true;
        } else if (arg == "--threads") {
            unsigned long n = 0;
            if (!takeValue()) return false;
            if (!ParseUnsigned(value, kMinThreads, kMaxThreads, n)) {
                error = "--threads wants a number from " + Range(kMinThreads, kMaxThreads) + ", got \"" + value + "\"";
                return false;
            }
            options.threads = static_cast<unsigned>(n);
        } else if (arg == "--idle-timeout") {
            unsigned long n = 0;
            if (!takeValue()) return false;
            if (!ParseUnsigned(value, kMinIdleSec, kMaxIdleSec, n)) {
                error = "--idle-timeout wants seconds from " + Range(kMinIdleSec, kMaxIdleSec) + ", got \"" + value +
                        "\"";
                return false;
            }
            options.idleTimeoutSec = static_cast<unsigned>(n);
        } else if (arg == "--plugin") {
            if (!takeValue()) return false;
            if (value.empty()) {
                error = "--plugin wants a file path";
                return false;
            }
            options.plugins.push_back(value);
        } else {
            // Shows argv[i] rather than arg, so that "--foo=1" appears whole; i has not moved,
            // because takeValue was not called on this branch.
            error = "unknown argument \"" + std::string(argv[i]) + "\"";
            return false;
        }
    }
    // Checked after the loop, since --plugin may come anywhere on the line. Help and version need
    // no plug-in, yet an unusable argument fails first even beside --help.
    if (!options.help && !options.version && options.plugins.empty()) {
        error = "at least one --plugin PATH is needed";
        return false;
    }
    return true;
}

const char* HelpText() {
    // The ranges and defaults are typed in here, so a change to the constants above or to the
    // defaults in Options has to be repeated in this text. It contains 0x%08X to be read
    // literally: print it as data, not as a printf format.
    return "Usage: kxhost [--listen ADDR:PORT] [--threads N] [--idle-timeout SECONDS]\n"
           "              [--max-connections N] [--access-log] --plugin PATH [--plugin PATH ...]\n"
           "       kxhost --help | --version\n"
           "\n"
           "Loads each plug-in library, initialises it with the host object and serves\n"
           "the paths the plug-ins register over HTTP until SIGINT or SIGTERM.\n"
           "\n"
           "Options:\n"
           "  --listen ADDR:PORT    address to listen on (default 127.0.0.1:8080). ADDR is a\n"
           "                        numeric IPv4 address, [IPv6] or localhost; PORT 0 picks a\n"
           "                        free port. Once bound, the host prints\n"
           "                        \"listening on http://ADDR:PORT\" on stdout. The endpoint is\n"
           "                        meant for pages on the same machine: an address other than\n"
           "                        loopback must be given here and draws a warning.\n"
           "  --threads N           serving threads, 1-256 (default 8). They share one event\n"
           "                        loop over all connections; each runs the handlers (the\n"
           "                        signing) of the request it took, so at most N answers\n"
           "                        are built at once while the others go on serving.\n"
           "  --idle-timeout S      seconds a connection may stay silent, while waiting for\n"
           "                        the next keep-alive request or inside a request, 1-3600\n"
           "                        (default 5). A request must also arrive whole within 5 s\n"
           "                        of its first byte.\n"
           "  --max-connections N   open connections, 16-65536 (default 1024); at the cap the\n"
           "                        connection idle longest is closed for a new one.\n"
           "  --access-log          one line per answer on stdout: method, path without the\n"
           "                        query, status, microseconds from the complete request to\n"
           "                        the written answer (\"GET /safe/check 200 183\").\n"
           "  --plugin PATH         a plug-in library exporting KXGetInterface; may be repeated,\n"
           "                        plug-ins are initialised in the given order.\n"
           "  -h, --help            show this text and exit.\n"
           "  --version             show the version and exit.\n"
           "\n"
           "Requests: each registered handler whose path equals the request path (ASCII case\n"
           "ignored) is called in registration order until one answers. GET and HEAD are\n"
           "served; other methods reach the handlers marked to be skipped. A request no\n"
           "handler answered gets 404, or 405 for a method other than GET and HEAD.\n"
           "Request lines and header lines are limited to 8192 bytes, a request head to\n"
           "12 KiB in 100 lines (431 beyond), bodies to 64 KiB; pipelined requests are\n"
           "answered in order. Malformed or oversized requests get a 4xx answer, and the\n"
           "connection is closed after any 4xx answer. On SIGINT or SIGTERM idle\n"
           "connections are closed at once, requests in flight are answered, and the host\n"
           "ends within about 2 s unless a handler itself takes longer.\n"
           "\n"
           "Exit codes:\n"
           "  0  stopped by SIGINT or SIGTERM after a clean shutdown, or --help/--version\n"
           "  2  bad command line\n"
           "  3  a plug-in could not be loaded: file not loadable, no KXGetInterface, or\n"
           "     KXGetInterface failed (HRESULT shown as 0x%08X)\n"
           "  4  a plug-in's Initialize failed (HRESULT shown as 0x%08X)\n"
           "  5  the listen address could not be bound\n"
           "  6  the HTTP server failed while serving\n";
}

}  // namespace kxhost

namespace kxhost {

std::string VersionText() { return std::string("kxhost ") + KXHOST_VERSION + "\n"; }

}  // namespace kxhost
