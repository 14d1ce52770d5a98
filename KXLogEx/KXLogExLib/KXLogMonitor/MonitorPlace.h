// Where the monitor holding the right writes: its log folder and the name of
// its current file, kept in the second half of the control block's reserved
// bytes so that kxlog status and kxlog show of any user find the service's
// files rather than their own folder. Only the monitor thread holding the
// right writes it (a sequence word odd while it writes); readers take it as a
// claim of a block every user may write: bounded, checked, copied whole.
#ifndef KXLOGEX_KXLOGMONITOR_MONITORPLACE_H
#define KXLOGEX_KXLOGMONITOR_MONITORPLACE_H

#include <cstdint>
#include <string>

#include "LogCtrl/LogParamBlock.h"

namespace KXLOGEX {

constexpr uint32_t kMonitorPlaceOffset = 512;  // from the start of the control block
constexpr uint32_t kMonitorPlaceMagic = 0x504D584Bu;  // "KXMP"
constexpr uint32_t kMonitorPlaceDirBytes = 400;
constexpr uint32_t kMonitorPlaceFileBytes = 64;

struct ShareLogMonitorPlace {
    uint32_t dwMagic;
    volatile uint32_t dwSeq;  // odd while the monitor rewrites the texts
    uint32_t cbDir;           // bytes of szDir (UTF-8, no NUL)
    uint32_t cbFile;          // bytes of szFile, 0 without a current file
    char szDir[kMonitorPlaceDirBytes];    // absolute, ends with '/'
    char szFile[kMonitorPlaceFileBytes];  // a name in szDir, no '/'
};
static_assert(kMonitorPlaceOffset >= kLogParamHeaderSize, "inside the reserved bytes");
static_assert(kMonitorPlaceOffset + sizeof(ShareLogMonitorPlace) <= kLogParamBlockSize, "inside the block");

// The monitor's folder and current file as the block holds them.
struct MonitorPlace {
    std::string logDir;       // empty: none published
    std::string currentFile;  // full path, empty: no current file
};

// Writes the folder (UTF-8, ending with '/') and the current file's path
// (empty for none) when they differ from what the block holds. A folder
// that does not fit is published as none.
void PublishMonitorPlace(LogParamBlock* pBlock, const std::string& logDir, const std::string& currentFile);

// Clears what a monitor published (it stopped holding the right).
void ClearMonitorPlace(LogParamBlock* pBlock);

// The published place, when the block holds a complete and sane one.
bool ReadMonitorPlace(const LogParamBlock* pBlock, MonitorPlace* pPlace);

}  // namespace KXLOGEX

#endif
