// The monitor's resume and facts: the file it goes on with, the totals and
// positions it publishes for its successor and for kxlog.
#include "KXLogMonitor/KXLogMonitor.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <new>
#include <utility>

#include "DiagLog.h"
#include "KXLogMonitor/MonitorFacts.h"
#include "KXLogMonitor/MonitorPlace.h"
#include "KernelObjects/NamedEvent.h"
#include "KernelObjects/ObjectTrust.h"
#include "LogConfig/LogConfig.h"
#include "LogCtrl/KXLogCtrl.h"
#include "LogFile/KXLogFile.h"
#include "LogFile/KXLogFileManager.h"
#include "LogUtils/LogUtils.h"
#include "ShareLogFile/ShareLogFile.h"
#include "ShareLogger/ShareLogger.h"
#include "platform/LastError.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "KXLogMonitor/FactsWord.h"

#include <ctime>

namespace KXLOGEX {

int CKXLogMonitor::ResumeLogFile() {
    // The request lies in the shared buffer, which this process may not have
    // mapped yet (nothing logged here so far): map it as the handlers do.
    CShareLogFile& share = m_pLogger->ShareFile();
    if (const LogParamBlock* block = m_pLogger->Ctrl().GetParamBlock()) {
        if (BlockLoad(block->lLogLatch) != 0) {
            // No file is continued; a new one still starts where the last
            // monitor's text ended, so nothing in the ring is left out.
            if (!share.IsMapped()) share.TryCreate();
            ShareLogResumePoint point{};
            if (m_hMonitorRight && ReadResumePoint(share.GetMonitorFacts(), &point) &&
                share.GetLogEnd() - point.dwReadPos < 0x80000000u) {
                m_dwSeriesReadStart = point.dwReadPos;
                m_bSeriesContinues = true;
            }
            return 0;
        }
    }
    if (!share.IsMapped()) share.TryCreate();
    // A monitor that stopped posted a request; one that was killed left only
    // its facts. Both name the file and the ring position to go on from; the
    // facts also say how much of the file is complete.
    ShareLogResumePoint point{};
    const bool havePoint = m_hMonitorRight && ReadResumePoint(share.GetMonitorFacts(), &point) &&
                           share.GetLogEnd() - point.dwReadPos < 0x80000000u;
    ShareLogMessage msg{};
    uint32_t fileId = 0, readStart = 0;
    bool exact = false;
    if (share.PeekMessage(&msg)) {
        fileId = msg.dwParam1;
        readStart = msg.dwParam2;
        exact = havePoint && (point.dwFlags & kResumeFileOpen) && point.dwFileId == fileId &&
                point.dwReadPos == readStart;
    } else if (havePoint && (point.dwFlags & kResumeFileOpen) && point.dwFileId != 0) {
        fileId = point.dwFileId;
        readStart = point.dwReadPos;
        exact = true;
        KXDIAG(3, u"CKXLogMonitor::ResumeLogFile the last monitor did not stop, continuing file %u at %u", fileId,
               readStart);
    } else if (havePoint) {
        // Between two files of a series: the next one starts there.
        m_dwSeriesReadStart = point.dwReadPos;
        m_bSeriesContinues = true;
        return -1;
    } else if (m_dwRecordFileId != 0 && share.GetLogEnd() <= ShareLogReadWindow(share.GetLogSize())) {
        // The buffer is new: everything in it goes on at the file's end.
        fileId = m_dwRecordFileId;
        readStart = 0;
    } else {
        return -1;
    }
    char16_t path[260];
    CKXLogFileManager* files = CKXLogFileManager::Instance();
    // Whatever keeps the file from being continued, the text still in the
    // ring goes to a new file from that position.
    m_dwSeriesReadStart = readStart;
    m_bSeriesContinues = true;
    if (!files || !files->GetLogFileName(fileId, u"log", path)) return -2;
    std::unique_ptr<CKXLogFile> file(new (std::nothrow) CKXLogFile());
    if (!file) return -3;
    const int opened = exact ? file->Resume(path, point.dwSaveSize, point.dwRollSize) : file->Open(path);
    if (!opened) return -3;
    m_bSeriesContinues = false;
    file->SetReadStart(readStart);
    file->SetFileId(fileId);
    file->SetLineOpen(true);  // the file may end inside the line the ring goes on with
    m_pLogFile = std::move(file);
    m_qwSeenDrained = m_qwSeenSkipped = m_qwSeenAbandoned = 0;
    return 1;
}

void CKXLogMonitor::AccountFile() {
    ShareLogMonitorFacts* facts = m_pLogger->ShareFile().GetMonitorFacts();
    if (!m_pLogFile || !m_hMonitorRight || !MonitorFactsValid(facts)) return;
    const uint64_t drained = m_pLogFile->GetBytesDrained();
    const uint64_t skipped = m_pLogFile->GetBytesSkipped();
    const uint64_t abandoned = m_pLogFile->GetBytesAbandoned();
    // (Drained may dip while lines the drain added wait in the cache.)
    if (drained > m_qwSeenDrained) FactsWord::Add(&facts->qwBytesDrained, drained - m_qwSeenDrained);
    if (abandoned != m_qwSeenAbandoned) FactsWord::Add(&facts->qwBytesAbandoned, abandoned - m_qwSeenAbandoned);
    if (skipped != m_qwSeenSkipped) {
        FactsWord::Add(&facts->qwBytesSkipped, skipped - m_qwSeenSkipped);
        facts->dwLastSkipBytes = m_pLogFile->GetLastSkipBytes();
        facts->dwLastSkipTime = static_cast<uint32_t>(std::time(nullptr));
    }
    if (drained > m_qwSeenDrained) m_qwSeenDrained = drained;
    m_qwSeenSkipped = skipped;
    m_qwSeenAbandoned = abandoned;
}

void CKXLogMonitor::DropCurrentFile() {
    AccountFile();
    m_pLogFile.reset();
    m_qwSeenDrained = m_qwSeenSkipped = m_qwSeenAbandoned = 0;
}

void CKXLogMonitor::PublishFacts() {
    CShareLogFile& share = m_pLogger->ShareFile();
    ShareLogMonitorFacts* facts = share.GetMonitorFacts();
    if (!m_hMonitorRight || !MonitorFactsValid(facts)) return;
    AccountFile();
    ShareLogResumePoint point{};
    const uint32_t end = share.GetLogEnd();
    uint32_t pending = 0;
    if (m_pLogFile) {
        point.dwFileId = m_pLogFile->GetFileId();
        point.dwReadPos = m_pLogFile->GetDiskPos();
        point.dwSaveSize = m_pLogFile->GetSaveSize();
        point.dwRollSize = m_pLogFile->GetRollSize();
        point.dwMaxSize = m_pLogFile->GetMaxSize();
        point.dwFlags = kResumeValid | kResumeFileOpen;
        pending = end - point.dwReadPos;
    } else if (m_bSeriesContinues) {
        point.dwReadPos = m_dwSeriesReadStart;
        point.dwFlags = kResumeValid;
        pending = end - point.dwReadPos;
    }
    if (pending > share.GetLogSize()) pending = share.GetLogSize();
    ShareLogResumePoint current{};
    const bool had = ReadResumePoint(facts, &current);
    if (!had || std::memcmp(&current, &point, sizeof(point)) != 0) PublishResumePoint(facts, point);
    facts->dwCurrentFileId = m_pLogFile ? m_pLogFile->GetFileId() : 0;
    facts->dwBytesPending = pending;
    facts->dwUpdateTime = static_cast<uint32_t>(std::time(nullptr));
    // Where this monitor writes, for kxlog status and show of any user.
    PublishMonitorPlace(m_pLogger->Ctrl().GetParamBlock(),
                        plat::Utf16ToUtf8(CKXLogFileManager::Instance()->GetLogDir()),
                        m_pLogFile ? plat::Utf16ToUtf8(m_pLogFile->GetFilePath()) : std::string());
    SaveRecord(false);
}

void CKXLogMonitor::SaveRecord(bool bNow) {
    ShareLogMonitorFacts* facts = m_pLogger->ShareFile().GetMonitorFacts();
    CKXLogFileManager* files = CKXLogFileManager::Instance();
    if (!m_hMonitorRight || !MonitorFactsValid(facts) || !files) return;
    ResumeRecord record;
    record.dwFileId = m_pLogFile ? m_pLogFile->GetFileId() : 0;
    record.qwDrained = FactsWord::Load(&facts->qwBytesDrained);
    record.qwSkipped = FactsWord::Load(&facts->qwBytesSkipped);
    record.qwAbandoned = FactsWord::Load(&facts->qwBytesAbandoned);
    record.dwFilesWritten = FactsWord::Load(&facts->dwFilesWritten);
    if (record == m_LastRecord) return;
    const uint32_t now = plat::GetTickCount();
    if (!bNow && record.dwFileId == m_LastRecord.dwFileId && now - m_dwRecordTick < 200) return;
    if (m_ResumeFile.Save(files->HeldFolder().get(), record)) {
        m_LastRecord = record;
        m_dwRecordTick = now;
    }
}

void CKXLogMonitor::CountFileWritten() {
    ShareLogMonitorFacts* facts = m_pLogger->ShareFile().GetMonitorFacts();
    if (m_hMonitorRight && MonitorFactsValid(facts)) FactsWord::Add(&facts->dwFilesWritten, 1u);
}

}  // namespace KXLOGEX
