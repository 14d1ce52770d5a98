// Command-line options of kxlog: the subcommand, the options every
// subcommand shares and those of each one.
#ifndef TOOLS_KXLOG_OPTIONS_H
#define TOOLS_KXLOG_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

namespace kxlog {

struct Options {
    std::string command;
    bool help = false;
    bool version = false;
    std::string name;  // empty: the global logger name
    std::string dir;   // empty: the product directory
    bool hasName = false;
    bool hasDir = false;
    // monitor
    uint32_t token = 1;
    std::vector<std::string> onFile;  // --on-file CMD [ARG...]: the rest of the line
    uint32_t onFileTimeout = 120;     // seconds
    bool journal = false;             // --journal[=SOCKET]: lines into the systemd journal too
    std::string journalSocket;        // empty: /run/systemd/journal/socket
    bool syslog = false;              // --syslog[=SOCKET]: lines to syslog (RFC 5424) too
    std::string syslogSocket;         // empty: /dev/log
    // write
    int32_t level = 4;
    uint32_t param = 0;
    std::string file = "kxlog.cpp";
    int32_t line = 0;
    std::string function;
    bool hasFunction = false;
    bool noKey = false;
    uint32_t repeat = 1;
    // key
    std::string format;
    // tail, show
    bool follow = false;
    // status
    bool json = false;
    // show (--level is also the write level)
    bool hasLevel = false;
    uint32_t pid = 0;
    bool hasPid = false;
    std::string since;
    std::string grep;
    std::string logDir;
    // positional arguments (write: the message; diag: the file)
    std::vector<std::string> args;
};

// Parses argv; false with a message in error when the command line is wrong.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error);

// The usage text of one subcommand, or of the whole tool for an empty name.
std::string UsageText(const std::string& command);

}  // namespace kxlog

#endif
