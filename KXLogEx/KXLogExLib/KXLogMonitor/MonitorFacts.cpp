/*
 * Keeps a monitor's facts usable in shared memory: a magic and a size decide whether the block
 * counts as valid, and the low bit of dwResumeSeq selects which of two resume copies is current.
 */
#include "KXLogMonitor/MonitorFacts.h"
#include "KXLogMonitor/FactsWord.h"

#include <cstring>

namespace KXLOGEX {

bool MonitorFactsValid(const ShareLogMonitorFacts* pFacts) {
    return pFacts && FactsWord::LoadPublished(&pFacts->dwMagic) == kMonitorFactsMagic &&
           FactsWord::Load(&pFacts->dwSize) == sizeof(ShareLogMonitorFacts);
}

void InitMonitorFacts(ShareLogMonitorFacts* pFacts, uint32_t dwPid) {
    if (!pFacts) return;
    // A block that is already valid keeps its totals and resume point; only the pid changes.
    if (!MonitorFactsValid(pFacts)) {
        std::memset(static_cast<void*>(pFacts), 0, sizeof(*pFacts));
        pFacts->dwSize = sizeof(ShareLogMonitorFacts);
        FactsWord::Publish(&pFacts->dwMagic, kMonitorFactsMagic);
    }
    FactsWord::Publish(&pFacts->dwPid, dwPid);
}

void PublishResumePoint(ShareLogMonitorFacts* pFacts, const ShareLogResumePoint& point) {
    if (!pFacts) return;
    const uint32_t dwSeq = FactsWord::Load(&pFacts->dwResumeSeq);
    // With dwResumeSeq at 4, resume[0] is current, so resume[1] is filled and 5 then selects it.
    ShareLogResumePoint* pSpare = &pFacts->resume[(dwSeq + 1) & 1];
    std::memcpy(static_cast<void*>(pSpare), &point, sizeof(point));
    FactsWord::Publish(&pFacts->dwResumeSeq, dwSeq + 1);
}

bool ReadResumePoint(const ShareLogMonitorFacts* pFacts, ShareLogResumePoint* pPoint) {
    if (!MonitorFactsValid(pFacts)) return false;
    const uint32_t dwSeq = FactsWord::LoadPublished(&pFacts->dwResumeSeq);
    std::memcpy(pPoint, const_cast<const ShareLogResumePoint*>(&pFacts->resume[dwSeq & 1]), sizeof(*pPoint));
    // A freshly zeroed block has no flags set, so it yields no point.
    return (pPoint->dwFlags & kResumeValid) != 0;
}

}  // namespace KXLOGEX
