#include "KXLogMonitor/MonitorStatus.h"

#include "KXLogMonitor/MonitorFacts.h"
#include "KXLogMonitor/MonitorPlace.h"
#include "ShareLogFile/ShareLogFile.h"
#include "ShareLogger/ShareLogger.h"

namespace KXLOGEX {

bool ReadMonitorFacts(CShareLogger& logger, MonitorFactsSnapshot* pSnapshot) {
    if (!pSnapshot) return false;
    *pSnapshot = MonitorFactsSnapshot{};
    MonitorFactsSnapshot& s = *pSnapshot;
    MonitorPlace place;
    if (ReadMonitorPlace(logger.Ctrl().GetParamBlock(), &place) && !place.logDir.empty()) {
        s.bPlace = true;
        s.logDir = place.logDir;
        s.currentFile = place.currentFile;
    }
    CShareLogFile& share = logger.ShareFile();
    if (share.IsMapped() || share.TryCreate()) {
        const ShareLogMonitorFacts* f = share.GetMonitorFacts();
        if (MonitorFactsValid(f)) {
            s.bFacts = true;
            s.dwPid = __atomic_load_n(&f->dwPid, __ATOMIC_RELAXED);
            s.dwCurrentFileId = __atomic_load_n(&f->dwCurrentFileId, __ATOMIC_RELAXED);
            s.dwBytesPending = __atomic_load_n(&f->dwBytesPending, __ATOMIC_RELAXED);
            s.dwFilesWritten = __atomic_load_n(&f->dwFilesWritten, __ATOMIC_RELAXED);
            s.dwUpdateTime = __atomic_load_n(&f->dwUpdateTime, __ATOMIC_RELAXED);
            s.qwBytesDrained = __atomic_load_n(&f->qwBytesDrained, __ATOMIC_RELAXED);
            s.qwBytesSkipped = __atomic_load_n(&f->qwBytesSkipped, __ATOMIC_RELAXED);
            s.qwBytesAbandoned = __atomic_load_n(&f->qwBytesAbandoned, __ATOMIC_RELAXED);
            s.dwLastSkipTime = __atomic_load_n(&f->dwLastSkipTime, __ATOMIC_RELAXED);
            s.dwLastSkipBytes = __atomic_load_n(&f->dwLastSkipBytes, __ATOMIC_RELAXED);
        }
    }
    return s.bFacts || s.bPlace;
}

}  // namespace KXLOGEX
