// The facts the monitor holding the right keeps in the shared log buffer
// (ShareLogMonitorFacts): what a successor needs to continue the same file
// at the same ring position after this monitor is killed, and the totals
// kxlog status shows. Only the monitor thread that holds the right writes
// them; the resume point is double-buffered so that a monitor killed in the
// middle of an update leaves the previous complete point in place.
#ifndef KXLOGEX_KXLOGMONITOR_MONITORFACTS_H
#define KXLOGEX_KXLOGMONITOR_MONITORFACTS_H

#include <cstdint>

#include "ShareLogFile/ShareLogFile.h"

namespace KXLOGEX {

// Makes the facts usable: a block without the magic or of another size
// (never written, or scribbled on) starts again from zero.
void InitMonitorFacts(ShareLogMonitorFacts* pFacts, uint32_t dwPid);

// Publishes a resume point (written into the spare copy, then switched to).
void PublishResumePoint(ShareLogMonitorFacts* pFacts, const ShareLogResumePoint& point);

// The current resume point when the facts carry a valid one.
bool ReadResumePoint(const ShareLogMonitorFacts* pFacts, ShareLogResumePoint* pPoint);

// True when the facts look written by a monitor of this build.
bool MonitorFactsValid(const ShareLogMonitorFacts* pFacts);

}  // namespace KXLOGEX

#endif
