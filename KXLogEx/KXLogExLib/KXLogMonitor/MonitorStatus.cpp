/*
 * Fills one snapshot from two independent sources: the place in the control object's parameter
 * block and the facts in the shared log buffer. Each source sets its own flag, so a caller has to
 * test bPlace and bFacts separately before using the matching fields.
 */
#include "KXLogMonitor/MonitorStatus.h"

#include "KXLogMonitor/MonitorFacts.h"
#include "KXLogMonitor/MonitorPlace.h"
#include "ShareLogFile/ShareLogFile.h"
#include "ShareLogger/ShareLogger.h"
#include "KXLogMonitor/FactsWord.h"

namespace KXLOGEX {

bool ReadMonitorFacts(CShareLogger& logger, MonitorFactsSnapshot* pSnapshot) {
    if (!pSnapshot) return false;
    *pSnapshot = MonitorFactsSnapshot{};
    MonitorFactsSnapshot& s = *pSnapshot;
    MonitorPlace place;
    // A place with an empty folder counts as not published, so logDir is non-empty whenever bPlace
    // is true.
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
            // Each word is loaded by its own call, so two fields may stem from different updates
            // of the monitor.
            s.dwPid = FactsWord::Load(&f->dwPid);
            s.dwCurrentFileId = FactsWord::Load(&f->dwCurrentFileId);
            s.dwBytesPending = FactsWord::Load(&f->dwBytesPending);
            s.dwFilesWritten = FactsWord::Load(&f->dwFilesWritten);
            s.dwUpdateTime = FactsWord::Load(&f->dwUpdateTime);
            s.qwBytesDrained = FactsWord::Load(&f->qwBytesDrained);
            s.qwBytesSkipped = FactsWord::Load(&f->qwBytesSkipped);
            s.qwBytesAbandoned = FactsWord::Load(&f->qwBytesAbandoned);
            s.dwLastSkipTime = FactsWord::Load(&f->dwLastSkipTime);
            s.dwLastSkipBytes = FactsWord::Load(&f->dwLastSkipBytes);
        }
    }
    return s.bFacts || s.bPlace;
}

}  // namespace KXLOGEX
