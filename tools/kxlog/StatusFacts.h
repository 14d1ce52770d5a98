// kxlog status --json: every fact about the logger on this machine that an
// operator or a script asks for, collected in one place and printed as one
// JSON object.
#ifndef TOOLS_KXLOG_STATUSFACTS_H
#define TOOLS_KXLOG_STATUSFACTS_H

#include <cstdint>
#include <optional>
#include <string>

#include "Options.h"

namespace kxlog {

struct ControlBlockFacts {
    uint32_t dwHeaderSize = 0;
    uint32_t dwConfigId = 0;
    int32_t nLogLevel = 0;
    int32_t nStatsLevel = 0;
    uint32_t dwLogCrc = 0;
    uint32_t dwLogParam = 0;
    uint32_t dwDumpType = 0;
    int32_t lLogLatch = 0;
    int32_t lDumpLatch = 0;
    uint32_t dwOutputFlag = 0;
    uint32_t dwDiscardStamp = 0;
};

struct ShareLogFacts {
    uint32_t dwLogSize = 0;
    uint32_t dwLogEnd = 0;
    uint32_t dwMsgCount = 0;
};

// The working monitor. pid comes from the right's lock while the monitor
// holds it; the rest stays empty until the monitor publishes its facts, and
// is then filled in from the library's one snapshot (ReadMonitorFacts).
// These are the names of both renderings of kxlog status.
struct MonitorFacts {
    std::string right;  // "held", "none" or "unknown"
    uint32_t rightError = 0;  // the error code when right is "unknown"
    std::optional<uint32_t> pid;
    std::optional<uint32_t> uid;  // the right holder's user, when /proc tells it
    std::optional<std::string> currentFile;
    std::optional<uint64_t> bytesPending;
    std::optional<uint64_t> bytesDrained;    // ring bytes written into log files
    std::optional<uint64_t> bytesSkipped;    // overwritten by the writers before the monitor read them
    std::optional<uint64_t> bytesAbandoned;  // writes never finished (writer killed)
    std::optional<uint32_t> filesWritten;
    std::optional<uint32_t> lastSkipTime;    // seconds since 1970 of the last loss, 0 none
    std::optional<uint32_t> lastSkipBytes;
};

struct StatusFacts {
    std::string name;
    std::string dir;
    std::string logDir;        // the working monitor's folder, else this caller's
    std::string logDirSource;  // "monitor" or "caller"
    std::optional<ControlBlockFacts> controlBlock;  // empty: not mapped
    std::optional<ShareLogFacts> shareLog;          // empty: not mapped
    MonitorFacts monitor;
};

// Gathers the facts through the logger named by the options. Takes the
// monitor right for an instant to see whether it is free (as kxlog status).
StatusFacts CollectStatusFacts(const Options& o);

// The facts as one JSON object (styled, ending in a newline); facts not
// known are null.
std::string StatusFactsToJson(const StatusFacts& facts);

// The facts as name=value lines, as kxlog status prints them.
std::string StatusFactsToText(const StatusFacts& facts);

// kxlog status --json: 0, or 1 when the control block is not mapped.
int RunStatusJson(const Options& o);

}  // namespace kxlog

#endif
