// One snapshot of what the monitor holding the right publishes: the facts in
// the shared log buffer (ShareLogMonitorFacts) and its place in the control
// block (MonitorPlace). kxlog status prints it as text and as JSON, kxlog
// show takes the log folder from it. Every value is a claim of blocks any
// user may write: shown, never used as an index.
#ifndef KXLOGEX_KXLOGMONITOR_MONITORSTATUS_H
#define KXLOGEX_KXLOGMONITOR_MONITORSTATUS_H

#include <cstdint>
#include <string>

namespace KXLOGEX {

class CShareLogger;

struct MonitorFactsSnapshot {
    bool bFacts = false;  // a monitor has worked on this buffer: the numbers below are set
    uint32_t dwPid = 0;   // process of the monitor holding the right, 0 none
    uint32_t dwCurrentFileId = 0;
    uint32_t dwBytesPending = 0;
    uint32_t dwFilesWritten = 0;
    uint32_t dwUpdateTime = 0;  // seconds since 1970 of the last round
    uint64_t qwBytesDrained = 0;
    uint64_t qwBytesSkipped = 0;
    uint64_t qwBytesAbandoned = 0;
    uint32_t dwLastSkipTime = 0;  // seconds since 1970, 0 none
    uint32_t dwLastSkipBytes = 0;
    bool bPlace = false;      // the monitor published its folder
    std::string logDir;       // its log folder (UTF-8, ends with '/')
    std::string currentFile;  // its current file, empty none
};

// Reads the snapshot through the logger's mapped objects (mapping the shared
// log buffer when it is not yet). False when neither facts nor a place are
// published.
bool ReadMonitorFacts(CShareLogger& logger, MonitorFactsSnapshot* pSnapshot);

}  // namespace KXLOGEX

#endif
