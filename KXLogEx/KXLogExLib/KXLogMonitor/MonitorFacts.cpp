#include "KXLogMonitor/MonitorFacts.h"

#include <cstring>

namespace KXLOGEX {

bool MonitorFactsValid(const ShareLogMonitorFacts* pFacts) {
    return pFacts && __atomic_load_n(&pFacts->dwMagic, __ATOMIC_ACQUIRE) == kMonitorFactsMagic &&
           __atomic_load_n(&pFacts->dwSize, __ATOMIC_RELAXED) == sizeof(ShareLogMonitorFacts);
}

void InitMonitorFacts(ShareLogMonitorFacts* pFacts, uint32_t dwPid) {
    if (!pFacts) return;
    if (!MonitorFactsValid(pFacts)) {
        std::memset(static_cast<void*>(pFacts), 0, sizeof(*pFacts));
        pFacts->dwSize = sizeof(ShareLogMonitorFacts);
        __atomic_store_n(&pFacts->dwMagic, kMonitorFactsMagic, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&pFacts->dwPid, dwPid, __ATOMIC_RELEASE);
}

void PublishResumePoint(ShareLogMonitorFacts* pFacts, const ShareLogResumePoint& point) {
    if (!pFacts) return;
    const uint32_t dwSeq = __atomic_load_n(&pFacts->dwResumeSeq, __ATOMIC_RELAXED);
    ShareLogResumePoint* pSpare = &pFacts->resume[(dwSeq + 1) & 1];
    std::memcpy(static_cast<void*>(pSpare), &point, sizeof(point));
    __atomic_store_n(&pFacts->dwResumeSeq, dwSeq + 1, __ATOMIC_RELEASE);
}

bool ReadResumePoint(const ShareLogMonitorFacts* pFacts, ShareLogResumePoint* pPoint) {
    if (!MonitorFactsValid(pFacts)) return false;
    const uint32_t dwSeq = __atomic_load_n(&pFacts->dwResumeSeq, __ATOMIC_ACQUIRE);
    std::memcpy(pPoint, const_cast<const ShareLogResumePoint*>(&pFacts->resume[dwSeq & 1]), sizeof(*pPoint));
    return (pPoint->dwFlags & kResumeValid) != 0;
}

}  // namespace KXLOGEX
