// The monitor's events and requests: the drain rounds, timeouts, triggered
// saves and dumps, configuration reloads and the stop.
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

#include <ctime>

namespace KXLOGEX {

namespace {

constexpr uint32_t kAnyKey = 0xFFFFFFFFu;

}  // namespace

void CKXLogMonitor::OnEvent_Timeout() {
    if (m_dwTimeout == kIdleTimeoutMs) {
        ++m_dwTickCount;
    } else {
        m_dwTimeout = kIdleTimeoutMs;
        if (++m_dwShortCount >= kShortTimeoutsPerTick) {
            ++m_dwTickCount;
            m_dwShortCount = 0;
        }
    }
    if (m_dwTickCount == kCleanupTick) {
        if (CKXLogFileManager* files = CKXLogFileManager::Instance())
            files->DeleteTimeoutLogFiles(m_pConfig ? m_pConfig->m_dwFileTimeout : 0);
    }
    if (m_dwTickCount % kConfigCheckTicks == kConfigCheckTicks - 1) CheckActiveConfig();
    if (m_pLogFile || m_bSeriesContinues) OnEvent_LogChange();
    Maintain();
    PublishFacts();
}

void CKXLogMonitor::Maintain() {
    const uint32_t now = plat::GetTickCount();
    if (m_dwMaintainTick != 0 && now - m_dwMaintainTick < 500) return;
    m_dwMaintainTick = now ? now : 1;
    CShareLogFile& share = m_pLogger->ShareFile();
    if (!m_hMonitorRight || !share.IsMapped()) return;
    share.RepairHeader();
    share.ClearAhead();
    if (!MonitorFactsValid(share.GetMonitorFacts())) {
        KXDIAG(2, u"CKXLogMonitor::Maintain the monitor facts were overwritten, written again");
        InitMonitorFacts(share.GetMonitorFacts(), plat::GetCurrentProcessId());
    }
    OnEvent_Message();
}

std::unique_ptr<CKXLogFile> CKXLogMonitor::CreateLogFile() {
    char16_t path[260];
    CKXLogFileManager* files = CKXLogFileManager::Instance();
    if (!files) return nullptr;
    const FileId id = files->CreateLogFileName(u"log", path);
    if (id == 0) return nullptr;
    std::unique_ptr<CKXLogFile> file(new (std::nothrow) CKXLogFile());
    if (!file) return nullptr;
    if (!file->CreateFile(path)) {
        // What the ring loses meanwhile is the folder's doing.
        const uint32_t error = plat::GetLastError();
        m_nCreateFailCause = static_cast<int>(error == plat::KX_ERROR_DISK_FULL       ? LossCause::kDiskFull
                                              : error == plat::KX_ERROR_ACCESS_DENIED ? LossCause::kFolderReadOnly
                                                                                      : LossCause::kFolderGone);
        return nullptr;
    }
    file->SetFileId(id);
    if (m_nCreateFailCause >= 0) file->SetJumpCause(static_cast<LossCause>(m_nCreateFailCause));
    m_nCreateFailCause = -1;
    return file;
}

int CKXLogMonitor::OnEvent_LogChange() {
    // A continuous file that completes with text still in the ring is
    // followed at once by the next one, a few files per round.
    int result = 0;
    for (uint32_t files = 0; files < kFilesPerRound; ++files) {
        bool fileDone = false;
        result = LogChangeRound(&fileDone);
        if (!fileDone || (m_pLogger->ShareFile().GetLogEnd() == m_dwSeriesReadStart && m_Carry.empty())) break;
        if (files + 1 == kFilesPerRound) m_dwTimeout = kBacklogTimeoutMs;
    }
    Maintain();
    PublishFacts();
    return result;
}

int CKXLogMonitor::LogChangeRound(bool* pbFileDone) {
    *pbFileDone = false;
    CShareLogFile& share = m_pLogger->ShareFile();
    if (!share.IsMapped() && !share.TryCreate()) return -1;
    CKXLogTaskConfig* config = m_pConfig ? m_pConfig->GetActiveConfig() : nullptr;
    if (!config || config->m_dwFileSize == 0) {
        // Said once for each spell without a series, not at every wake-up.
        if (!m_bIdleWarned)
            KXDIAG(3, u"CKXLogMonitor::OnEvent_LogChange nothing to drain: FileSize of the active configuration is 0, "
                      u"no log file is written");
        m_bIdleWarned = true;
        return -2;
    }
    m_bIdleWarned = false;
    if (!m_pLogFile) {
        m_pLogFile = CreateLogFile();
        if (!m_pLogFile) return -4;
        m_qwSeenDrained = m_qwSeenSkipped = m_qwSeenAbandoned = 0;
        if (m_bSeriesContinues) {
            // The next file of a series (or the first after a triggered save
            // or a monitor that died between files) takes up exactly where
            // the text before it ended, so every line is written once.
            m_pLogFile->SetReadStart(m_dwSeriesReadStart);
            // A carried part line (written first, below) or a file that
            // ended inside a line: the ring text goes on with that line.
            m_pLogFile->SetLineOpen(m_bSeriesLineOpen);
        } else if (m_bStartReadPos &&
                   share.GetLogEnd() - m_dwStartReadPos <= ShareLogReadWindow(share.GetLogSize())) {
            m_pLogFile->SetReadStart(m_dwStartReadPos);
        } else if (m_pLogFile->GetReadStart() == 0) {
            const uint32_t end = share.GetLogEnd();
            if (end > kNewFileBacklog) m_pLogFile->SetReadStart(end - kNewFileBacklog);
        }
        m_bSeriesContinues = false;
        m_bSeriesLineOpen = false;
        m_bStartReadPos = false;
        // Known as the file to continue before anything is written into it: a
        // successor never starts another file with the same text.
        PublishFacts();
    }
    const uint32_t limit = config->m_dwFileSize * 1024u;
    if (config->IsNeedShareLog()) {
        m_pLogFile->SetRollSize(limit);
        m_pLogFile->SetMaxSize(0xFFFFFFFFu);
        m_pLogFile->SetWholeLines(false);
    } else {
        m_pLogFile->SetMaxSize(limit);
        m_pLogFile->SetRollSize(limit);
        // A series file ends at its last line end; the next starts whole.
        m_pLogFile->SetWholeLines(config->IsNeedLog());
    }
    if (!m_Carry.empty()) {
        m_pLogFile->WriteCarried(m_Carry);
        m_Carry.clear();
    }
    if (ReplaceGoneFile()) return 0;
    const uint32_t pending = m_pLogFile->SaveShareLog_Stepwise(&share);
    if (config->IsNeedLog() && CheckLogComplete() > 0) {
        KXDIAG(5, u"CKXLogMonitor::OnEvent_LogChange, Log completed, change to default timeout: %u ms", m_dwTimeout);
        *pbFileDone = true;
        return 0;
    }
    if (pending) m_dwTimeout = kBacklogTimeoutMs;
    return 0;
}

bool CKXLogMonitor::ReplaceGoneFile() {
    // A few times a second: a file deleted with its folder, or a folder
    // renamed or replaced, would swallow everything written from now on.
    const uint32_t now = plat::GetTickCount();
    if (!m_pLogFile || (m_dwGoneCheckTick != 0 && now - m_dwGoneCheckTick < kGoneCheckMs)) return false;
    m_dwGoneCheckTick = now ? now : 1;
    if (!m_pLogFile->IsFileGone()) return false;
    // What reached the file is gone with it; the text still cached is read
    // again from the ring where it can be, for the new file.
    CKXLogFile* file = m_pLogFile.get();
    const uint64_t lost = file->GetSaveSize();
    m_dwSeriesReadStart = file->GetDiskPos();
    m_bSeriesContinues = true;
    file->ClearBuffer();
    file->Close();
    DropCurrentFile();
    PublishFacts();
    m_pLogFile = CreateLogFile();
    if (!m_pLogFile) return true;
    m_qwSeenDrained = m_qwSeenSkipped = m_qwSeenAbandoned = 0;
    m_pLogFile->SetReadStart(m_dwSeriesReadStart);
    m_bSeriesContinues = false;
    m_pLogFile->NoteFileLoss(CKXLogFile::kLossFileGone, lost);
    KXDIAG(2, u"CKXLogMonitor::ReplaceGoneFile the log file was deleted or replaced, %llu bytes gone, going on in %s",
           static_cast<unsigned long long>(lost), m_pLogFile->GetFilePath());
    PublishFacts();
    return true;
}

int CKXLogMonitor::CheckLogComplete() {
    if (!m_pLogFile) return -1;
    if (m_pLogFile->GetSaveSize() < m_pLogFile->GetMaxSize()) return 0;
    // Reads stop at the size cap, so the next file starts reading where this
    // one's text ends.
    CKXLogFile* file = m_pLogFile.get();
    // Bytes of a line start the check still holds are in neither the file
    // nor the carry: the next file reads them again. The carry (the part
    // line after this file's last line end) lies just before that position
    // and starts the next file.
    const uint32_t readStart = file->GetReadPos();
    // Losses this file saw are said in it: at its end when it was cut at its
    // last line end, even though the line goes on in the carry.
    file->WriteLossLines(true, file->HasCarry());
    // The check's state is that at the end of the carry (or of the file).
    m_bSeriesLineOpen = file->IsLineOpen();
    file->TakeCarry(m_Carry);
    file->Close();
    m_dwSeriesReadStart = readStart;
    m_bSeriesContinues = true;
    CountFileWritten();
    m_pLogger->NotifyFileReady(LOG_FILE_KIND_LOG, file->GetFilePath(), 0, 0, 0);
    DropCurrentFile();
    PublishFacts();
    MarkTaskComplete(COMPLETE_LOG);
    return 1;
}

int CKXLogMonitor::OnEvent_Message() {
    ShareLogMessage msg{};
    CShareLogFile& share = m_pLogger->ShareFile();
    while (share.GetMessage(&msg, &m_dwMsgCursor)) {
        if (msg.dwType == SHARELOG_MSG_DISPOSE_LOG) {
            DisposeLogFile(msg);
        } else if (msg.dwType == SHARELOG_MSG_DISPOSE_DUMP) {
            DisposeDumpFile(msg);
        }
    }
    return 0;
}

int CKXLogMonitor::DisposeLogFile(const ShareLogMessage& msg) {
    KXDIAG(4, u"CKXLogMonitor::DisposeLogFile Begin");
    const uint32_t key = msg.dwParam1;
    const uint32_t param = msg.dwParam2;
    LogParamBlock* block = m_pLogger->Ctrl().GetParamBlock();
    const uint32_t logCrc = block ? BlockLoad(block->dwLogCrc) : 0;
    const uint32_t logParam = block ? BlockLoad(block->dwLogParam) : 0;
    const bool exact = block && key != 0 && key == logCrc && (logParam == param || logParam == 0);
    if (!exact && !(block && logCrc == kAnyKey && logParam == kAnyKey)) {
        if (block) plat::InterlockedExchange(&block->lLogLatch, 0);
        KXDIAG(3, u"CKXLogMonitor::DisposeLogFile failed, CrcKey not match");
        return -1;
    }
    CKXLogFile* file = m_pLogFile.get();
    std::unique_ptr<CKXLogFile> created;  // a file for this save alone
    if (!file) {
        created = CreateLogFile();
        if (!created) {
            KXDIAG(3, u"CKXLogMonitor::DisposeLogFile CreateLogFile failed");
            return -3;
        }
        file = created.get();
    }
    if (file->SaveShareLog(msg.dwParam3, &m_pLogger->ShareFile())) {
        // The next file goes on from the saved position: nothing twice.
        const uint32_t savedEnd = file->GetReadStart();
        file->WriteLossLines(true, file->HasCarry());
        m_bSeriesLineOpen = false;  // saved up to the end of the triggering line
        // A series file cut at its last line end: the rest starts the next.
        if (file == m_pLogFile.get()) {
            file->TakeCarry(m_Carry);
            if (!m_Carry.empty()) m_bSeriesLineOpen = file->IsLineOpen();
        }
        file->Close();
        m_dwSeriesReadStart = savedEnd;
        m_bSeriesContinues = true;
        CountFileWritten();
        m_pLogger->NotifyFileReady(LOG_FILE_KIND_LOG, file->GetFilePath(), key, param, exact ? 2 : 1);
        KXDIAG(4, u"CKXLogMonitor::DisposeLogFile success: %s", file->GetFilePath());
        if (file == m_pLogFile.get()) {
            DropCurrentFile();
        } else {
            created.reset();
        }
        PublishFacts();
        MarkTaskComplete(COMPLETE_SHARELOG);
        return 1;
    }
    if (block) plat::InterlockedExchange(&block->lLogLatch, 0);
    if (created) {
        file->ClearBuffer();
        created.reset();
    }
    KXDIAG(2, u"CKXLogMonitor::DisposeLogFile SaveShareLog failed, maybe log lost");
    return -4;
}

int CKXLogMonitor::DisposeDumpFile(const ShareLogMessage& msg) {
    const uint32_t key = msg.dwParam2;
    LogParamBlock* block = m_pLogger->Ctrl().GetParamBlock();
    const uint32_t logCrc = block ? BlockLoad(block->dwLogCrc) : 0;
    // Key 0 is no trigger: with none configured, a request with key 0 (such
    // as bytes another user scribbled into the message area) matches nothing.
    if (key != logCrc || key == 0) {
        if (block) plat::InterlockedExchange(&block->lDumpLatch, 0);
        KXDIAG(3, u"CKXLogMonitor::DisposeDumpFile failed, CrcKey not match");
        return -1;
    }
    char16_t path[260];
    CKXLogFileManager* files = CKXLogFileManager::Instance();
    if (!files || !files->GetLogFileName(msg.dwParam1, u"dmp", path)) return -2;
    m_pLogger->NotifyFileReady(LOG_FILE_KIND_DUMP, path, key, msg.dwParam3, m_pLogger->Ctrl().GetDumpType());
    MarkTaskComplete(COMPLETE_DUMP);
    return 1;
}

int CKXLogMonitor::OnEvent_UpdateConfig() {
    if (!m_pConfig) return 1;
    m_pConfig->Load();
    m_pConfig->CheckActiveConfig();
    m_pLogger->Ctrl().ApplyConfig(m_pConfig.get());
    m_pLogger->LogInternal(u"KXLogMonitor", u"OnEvent_UpdateConfig: %u", m_pConfig->m_dwActiveConfig);
    return 1;
}

int CKXLogMonitor::OnEvent_LogOpenFail() {
    KXDIAG(4, u"CKXLogMonitor::OnEvent_LogOpenFail, Maybe Safe mem cause it, Try Create it for another process to Open it");
    CShareLogFile& share = m_pLogger->ShareFile();
    if (!share.IsMapped()) share.TryCreate();
    return 0;
}

int CKXLogMonitor::OnEvent_Stop() {
    KXDIAG(4, u"CKXLogMonitor::OnEvent_Stop");
    if (!m_pLogFile && m_hMonitorRight && (m_bSeriesContinues || m_bStartReadPos)) {
        // Text logged since this monitor began (or since the last file) and
        // no file yet: one is made for it rather than leaving it behind (it
        // starts with a carried part line, if any).
        CShareLogFile& share = m_pLogger->ShareFile();
        const uint32_t from = m_bSeriesContinues ? m_dwSeriesReadStart : m_dwStartReadPos;
        if (share.IsMapped() && share.GetLogEnd() != from) OnEvent_LogChange();
    }
    if (!m_pLogFile && !m_Carry.empty() && m_hMonitorRight) {
        // The head of a line that did not fit into the last full file: it
        // goes into a file of its own rather than being lost.
        m_pLogFile = CreateLogFile();
        if (m_pLogFile) {
            m_qwSeenDrained = m_qwSeenSkipped = m_qwSeenAbandoned = 0;
            m_pLogFile->SetReadStart(m_dwSeriesReadStart);
            m_pLogFile->SetLineOpen(m_bSeriesLineOpen);
            m_pLogFile->WriteCarried(m_Carry);
            m_bSeriesContinues = false;
            m_bSeriesLineOpen = false;
        }
        m_Carry.clear();
    }
    if (m_pLogFile) m_pLogFile->RestoreCarry();
    if (m_pLogFile) {
        // What is in the ring goes into the file before it is handed on, for
        // a bounded time (writers may be in a burst).
        CShareLogFile& share = m_pLogger->ShareFile();
        if (m_hMonitorRight && share.IsMapped()) {
            const uint32_t start = plat::GetTickCount();
            for (;;) {
                const uint32_t before = m_pLogFile->GetReadStart();
                const uint32_t pending = m_pLogFile->SaveShareLog_Stepwise(&share);
                if (m_pLogFile->GetSaveSize() + m_pLogFile->GetCachedBytes() >= m_pLogFile->GetMaxSize()) break;
                if (pending == 0 && m_pLogFile->GetCachedBytes() == 0) break;
                if (plat::GetTickCount() - start > kStopDrainMs) break;
                if (m_pLogFile->GetReadStart() == before) plat::Sleep(5);
            }
        }
        // A file the drain just cut at its last line end is handed on with
        // its carry put back: the successor goes on behind it.
        m_pLogFile->RestoreCarry();
        // Held bytes of a line start are read again by the successor.
        const uint32_t readStart = m_pLogFile->GetReadPos();
        m_pLogFile->WriteLossLines(true);
        m_pLogFile->Close();  // writes the cache out
        // Everything read is in the file: all of it goes back to the writers,
        // who may have the ring to themselves for a while.
        if (share.IsMapped()) share.ReleaseUpTo(readStart, readStart, true);
        ShareLogMessage msg{SHARELOG_MSG_RESUME_LOG, m_pLogFile->GetFileId(), readStart, 0};
        share.PostMessage(&msg);
        if (m_hMonitorRight) {
            if (ShareLogMonitorFacts* facts = share.GetMonitorFacts()) {
                if (MonitorFactsValid(facts)) {
                    AccountFile();
                    ShareLogResumePoint point{m_pLogFile->GetFileId(), readStart, m_pLogFile->GetSaveSize(),
                                              m_pLogFile->GetRollSize(), m_pLogFile->GetMaxSize(),
                                              kResumeValid | kResumeFileOpen};
                    PublishResumePoint(facts, point);
                    facts->dwCurrentFileId = 0;
                    facts->dwBytesPending = share.GetLogEnd() - readStart;
                }
            }
        }
        SaveRecord(true);  // the file to go on with, should the buffer end with this process
        DropCurrentFile();
    }
    return 0;
}

int CKXLogMonitor::MarkTaskComplete(uint32_t dwBit) {
    CKXLogTaskConfig* config = m_pConfig ? m_pConfig->GetActiveConfig() : nullptr;
    if (!config) return -1;
    config->m_dwCompleteFlag |= dwBit;
    config->UpdateCompleteTime();
    config->Save();
    return CheckActiveConfig();
}

int CKXLogMonitor::CheckActiveConfig() {
    if (!m_pConfig) return 0;
    const uint32_t before = m_pConfig->m_dwActiveConfig;
    m_pConfig->CheckActiveConfig();
    const uint32_t after = m_pConfig->m_dwActiveConfig;
    if (after == before) return 0;
    m_pLogger->Ctrl().ApplyConfig(m_pConfig.get());
    KXDIAG(4, u"CKXLogMonitor::CheckActiveConfig Active Config Changed from %d to %d", static_cast<int>(before),
           static_cast<int>(after));
    return 1;
}

}  // namespace KXLOGEX
