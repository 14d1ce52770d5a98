// Command line of kxhost.
#ifndef KXHOST_OPTIONS_H
#define KXHOST_OPTIONS_H

#include <string>
#include <vector>

namespace kxhost {

struct Options {
    std::string host = "127.0.0.1";  // numeric address or "localhost"
    int port = 8080;                 // 0: any free port
    bool hostGiven = false;          // --listen spelled out
    unsigned threads = 8;            // serving threads, each running the handlers of its request
    unsigned idleTimeoutSec = 5;     // keep-alive wait and per-read time-out
    unsigned maxConnections = 1024;  // open connections; the one idle longest goes first
    bool accessLog = false;          // one line per answer on stdout
    bool version = false;
    std::vector<std::string> plugins;
    bool help = false;
};

// False with a one-line reason in error when the command line is not usable.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error);

// Splits "ADDR:PORT" ("[v6]:PORT" for IPv6); false on a malformed address.
bool ParseListenAddress(const std::string& text, std::string& host, int& port);

// Loopback addresses: 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(const std::string& host);

// The address as a URL authority: IPv6 in brackets.
std::string UrlAuthority(const std::string& host, int port);

const char* HelpText();

// "kxhost VERSION" and a line feed.
std::string VersionText();

}  // namespace kxhost

#endif
