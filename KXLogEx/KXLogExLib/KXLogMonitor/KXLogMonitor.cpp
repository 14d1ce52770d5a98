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

void CopyCut(char16_t* dst, size_t units, const char16_t* src) {
    size_t n = plat::WStrLen(src);
    if (n > units - 1) n = units - 1;
    if (n) std::memcpy(dst, src, n * sizeof(char16_t));
    dst[n] = 0;
}

constexpr uint32_t kAnyKey = 0xFFFFFFFFu;
constexpr uint32_t kRightPollMs = 20;   // a waiting monitor's look at the right
constexpr uint32_t kWaitNoteMs = 60000;  // how often a wait for the right is noted
constexpr uint32_t kReloadSpacingMs = 125;   // at most 8 configuration reloads a second
constexpr uint32_t kIdleWakesBeforePause = 16;  // wakes in a row that found nothing new in the ring
constexpr uint32_t kIdleWakePauseMs = 10;

// Whether h holds an event, getting the named one first when it holds none.
bool HoldNamedEvent(plat::UniqueHandle& h, const char16_t* pszName, const char16_t* pszPrefix) {
    if (!h) h.reset(GetNamedEvent(pszName, pszPrefix));
    return static_cast<bool>(h);
}

}  // namespace

CKXLogMonitor::CKXLogMonitor(CShareLogger* pLogger)
    : m_dwMsgCursor(0),
      m_dwOwnerToken(0),
      m_pConfig(nullptr),
      m_dwTimeout(kIdleTimeoutMs),
      m_dwTickCount(0),
      m_dwShortCount(0),
      m_pLogger(pLogger),
      m_pLogFile(nullptr),
      m_dwSeriesReadStart(0),
      m_bSeriesContinues(false),
      m_bSeriesLineOpen(false),
      m_qwSeenDrained(0),
      m_qwSeenSkipped(0),
      m_qwSeenAbandoned(0),
      m_dwMaintainTick(0),
      m_dwStartReadPos(0),
      m_bStartReadPos(false),
      m_bIdleWarned(false),
      m_dwRecordFileId(0),
      m_dwRecordTick(0),
      m_nCreateFailCause(-1) {
    m_cs.Init(4000);
    m_szName[0] = 0;
    m_szDir[0] = 0;
    m_szRightName[0] = 0;
}

CKXLogMonitor::~CKXLogMonitor() {
    CloseAll();
    m_cs.Delete();
}

void CKXLogMonitor::SetNameAndDir(const char16_t* pszName, const char16_t* pszDir) {
    plat::CriticalSectionGuard guard(m_cs);
    if (m_szName[0] != 0) return;
    CopyCut(m_szName, kObjectNameChars, pszName ? pszName : u"");
    CopyCut(m_szDir, 260, pszDir ? pszDir : u"");
}

int CKXLogMonitor::Start(uint32_t dwToken) {
    plat::CriticalSectionGuard guard(m_cs);
    if (m_hThread) return 0;
    if (!HoldNamedEvent(m_hChangeEvent, u"LogChange", m_szName)) {
        KXDIAG(2, u"CKXLogMonitor::Start Get Change Event error: %u%s", plat::GetLastError(),
               plat::LastErrorCause().c_str());
        return -2;
    }
    if (!HoldNamedEvent(m_hMessageEvent, u"LogMessage", m_szName)) {
        KXDIAG(2, u"CKXLogMonitor::Start Get Message Event error: %u%s", plat::GetLastError(),
               plat::LastErrorCause().c_str());
        return -6;
    }
    if (!HoldNamedEvent(m_hUpdateConfigEvent, u"LogConfigUpdate", m_szName)) {
        KXDIAG(2, u"CKXLogMonitor::Start Get m_hUpdateConfigEvent error: %u%s", plat::GetLastError(),
               plat::LastErrorCause().c_str());
        return -6;
    }
    if (!HoldNamedEvent(m_hOpenFailEvent, u"LogOpenFail", m_szName)) {
        KXDIAG(2, u"CKXLogMonitor::Start Get OpenFail Event error: %u%s", plat::GetLastError(),
               plat::LastErrorCause().c_str());
        return -5;
    }
    if (!m_hStopEvent) m_hStopEvent.reset(plat::CreateEvent(nullptr, true, false, nullptr));
    if (!m_hStopEvent) {
        KXDIAG(2, u"CKXLogMonitor::Start Get Stop Event error: %u%s", plat::GetLastError(),
               plat::LastErrorCause().c_str());
        return -4;
    }
    if (m_szRightName[0] == 0) BuildObjectName(m_szRightName, m_szName, u"MonitorRight");
    std::string why;
    if (!MayTakeMonitorRight(m_szName, &why)) {
        std::fprintf(stderr, "kxlogex: ERROR: %s\n", why.c_str());
        KXDIAG(2, u"CKXLogMonitor::Start refused: %s", plat::Utf8ToUtf16(why).c_str());
        plat::SetLastError(plat::KX_ERROR_ACCESS_DENIED);
        return -7;
    }
    if (!StartThread()) {
        KXDIAG(2, u"CKXLogMonitor::Start StartThread error: %u%s", plat::GetLastError(),
               plat::LastErrorCause().c_str());
        return -5;
    }
    m_dwOwnerToken = dwToken;
    KXDIAG(4, u"CKXLogMonitor::Start success");
    return 1;
}

bool CKXLogMonitor::StartThread() {
    m_hThread.reset(plat::BeginThread(&CKXLogMonitor::ThreadProc, this));
    return static_cast<bool>(m_hThread);
}

uint32_t CKXLogMonitor::ThreadProc(void* pThis) {
    return static_cast<uint32_t>(static_cast<CKXLogMonitor*>(pThis)->Run());
}

int CKXLogMonitor::Stop(uint32_t dwToken) {
    if (dwToken == 0) return 0;
    plat::CriticalSectionGuard guard(m_cs);
    if (dwToken != m_dwOwnerToken) return -1;
    if (m_hThread) {
        plat::SetEvent(m_hStopEvent.get());
        if (!plat::WaitThread(m_hThread.get(), nullptr)) return 0;
        m_hThread.reset();
    }
    CloseAll();
    return 0;
}

void CKXLogMonitor::Shutdown() {
    {
        plat::CriticalSectionGuard guard(m_cs);
        if (m_hThread && !plat::IsCurrentThread(m_hThread.get())) {
            plat::SetEvent(m_hStopEvent.get());
            if (plat::WaitThread(m_hThread.get(), nullptr)) m_hThread.reset();
        }
    }
    CloseAll();
}

void CKXLogMonitor::CloseAll() {
    m_hThread.reset();
    m_hMonitorRight.reset();
    m_hStopEvent.reset();
    m_hChangeEvent.reset();
    m_hMessageEvent.reset();
    m_hUpdateConfigEvent.reset();
    m_hOpenFailEvent.reset();
    delete m_pLogFile;
    m_pLogFile = nullptr;
    delete m_pConfig;
    m_pConfig = nullptr;
    m_dwOwnerToken = 0;
}

bool CKXLogMonitor::GetMonitorRight() {
    if (m_hMonitorRight) return true;
    // The right is an object only one holder can have at a time; it is given
    // back by closing the handle, or by the holder's process ending.
    plat::UniqueHandle right(plat::AcquireRight(m_szRightName));
    if (!right) {
        const uint32_t error = plat::GetLastError();
        // Said at most once a minute while the wait goes on (one monitor per process).
        static uint32_t s_dwSaidTick = 0;
        const uint32_t now = plat::GetTickCount();
        if (s_dwSaidTick != 0 && now - s_dwSaidTick < kWaitNoteMs) return false;
        s_dwSaidTick = now ? now : 1;
        if (error == plat::KX_ERROR_ALREADY_EXISTS) {
            KXDIAG(4, u"CKXLogMonitor::GetMonitorRight another process get right, wait");
        } else {
            KXDIAG(2, u"CKXLogMonitor::GetMonitorRight failed: %u%s", error, plat::LastErrorCause().c_str());
        }
        return false;
    }
    m_hMonitorRight = std::move(right);
    KXDIAG(4, u"CKXLogMonitor::GetMonitorRight Success");
    return true;
}

void CKXLogMonitor::ReleaseMonitorRight() {
    if (!m_hMonitorRight) return;
    m_hMonitorRight.reset();
    KXDIAG(4, u"CKXLogMonitor::ReleaseMonitorRight");
}

int CKXLogMonitor::Run() {
    KXDIAG(4, u"CKXLogMonitor::Run Start");
    // Looked at often enough that a waiting monitor takes over within a few
    // tens of milliseconds of the holder's end (a look is a few system calls).
    while (!GetMonitorRight()) {
        if (plat::WaitForSingleObject(m_hStopEvent.get(), kRightPollMs) != plat::WAIT_TIMEOUT) break;
    }
    if (!InitConfig()) {
        ReleaseMonitorRight();
        return -1;
    }
    if (m_hMonitorRight) {
        // Old files go on a thread of their own, off the drain's path.
        if (CKXLogFileManager* files = CKXLogFileManager::Instance()) files->StartRetentionThread();
        CShareLogFile& share = m_pLogger->ShareFile();
        if (!share.IsMapped()) share.TryCreate();
        ShareLogMonitorFacts* facts = share.GetMonitorFacts();
        // A buffer without facts was made anew: the last monitor's file and
        // totals are taken up from its record in the log folder.
        const bool fresh = facts && !MonitorFactsValid(facts);
        InitMonitorFacts(facts, plat::GetCurrentProcessId());
        ResumeRecord record;
        CKXLogFileManager* files = CKXLogFileManager::Instance();
        if (fresh && files && LoadResumeRecord(files->HeldFolder().get(), &record)) {
            facts->qwBytesDrained = record.qwDrained;
            facts->qwBytesSkipped = record.qwSkipped;
            facts->qwBytesAbandoned = record.qwAbandoned;
            facts->dwFilesWritten = record.dwFilesWritten;
            m_dwRecordFileId = record.dwFileId;
            m_LastRecord = record;
            KXDIAG(4, u"CKXLogMonitor::Run the shared log buffer is new, going on with file %u", record.dwFileId);
        }
    }
    ResumeLogFile();
    if (m_hMonitorRight && !m_pLogFile && !m_bSeriesContinues) {
        const uint32_t end = m_pLogger->ShareFile().GetLogEnd();
        m_dwStartReadPos = end > kNewFileBacklog ? end - kNewFileBacklog : 0;
        m_bStartReadPos = true;
    }
    PublishFacts();

    plat::HANDLE handles[5] = {m_hStopEvent.get(), m_hMessageEvent.get(), m_hChangeEvent.get(),
                               m_hUpdateConfigEvent.get(), m_hOpenFailEvent.get()};
    uint32_t count = 5;
    // Anyone may set the events: a reload runs at most every kReloadSpacingMs
    // (one asked for sooner runs at a later wake), and wakes that find the
    // ring where it was are work for nobody, so a run of them is followed by
    // a short pause.
    uint32_t dwReloadTick = 0, dwIdleWakes = 0;
    bool bReloadPending = false;
    uint32_t dwLastEnd = m_pLogger->ShareFile().IsMapped() ? m_pLogger->ShareFile().GetLogEnd() : 0;
    for (;;) {
        // Holding the right, the wait looks at the ring itself, so writers
        // signal "LogChange" only when this monitor asks for it.
        const uint32_t r = m_hMonitorRight ? m_pLogger->ShareFile().WaitForChange(count, handles, 2, m_dwTimeout)
                                           : plat::WaitForMultipleObjects(count, handles, m_dwTimeout);
        m_pLogger->Ctrl().KeepApplied();  // the control block is anyone's to write
        if (r == plat::WAIT_OBJECT_0 + 3) bReloadPending = true;
        if (bReloadPending && r != plat::WAIT_OBJECT_0) {
            const uint32_t now = plat::GetTickCount();
            if (dwReloadTick == 0 || now - dwReloadTick >= kReloadSpacingMs) {
                bReloadPending = false;
                dwReloadTick = now ? now : 1;
                OnEvent_UpdateConfig();
            }
        }
        if (r > plat::WAIT_OBJECT_0 && r < plat::WAIT_OBJECT_0 + count) {
            const uint32_t end = m_pLogger->ShareFile().IsMapped() ? m_pLogger->ShareFile().GetLogEnd() : 0;
            if (end != dwLastEnd) {
                dwLastEnd = end;
                dwIdleWakes = 0;
            } else if (++dwIdleWakes >= kIdleWakesBeforePause) {
                dwIdleWakes = 0;
                if (plat::WaitForSingleObject(m_hStopEvent.get(), kIdleWakePauseMs) != plat::WAIT_TIMEOUT) break;
            }
        }
        if (r == plat::WAIT_OBJECT_0 + 1) {
            OnEvent_Message();
        } else if (r == plat::WAIT_OBJECT_0 + 2) {
            OnEvent_LogChange();
        } else if (r == plat::WAIT_OBJECT_0 + 3) {
            // (reloaded above, or pending)
        } else if (r == plat::WAIT_OBJECT_0 + 4) {
            OnEvent_LogOpenFail();
            count = 4;
        } else if (r == plat::WAIT_TIMEOUT) {
            OnEvent_Timeout();
        } else {
            break;
        }
    }
    OnEvent_Stop();
    if (m_hMonitorRight) {
        if (ShareLogMonitorFacts* facts = m_pLogger->ShareFile().GetMonitorFacts())
            if (MonitorFactsValid(facts)) __atomic_store_n(&facts->dwPid, 0u, __ATOMIC_RELEASE);
        ClearMonitorPlace(m_pLogger->Ctrl().GetParamBlock());
    }
    ReleaseMonitorRight();
    KXDIAG(4, u"CKXLogMonitor::Run End");
    return 0;
}

bool CKXLogMonitor::InitConfig() {
    if (!m_pConfig) {
        m_pConfig = new (std::nothrow) CKXLogConfig();
        if (!m_pConfig) return false;
        if (m_pConfig->SetPathFromDir(m_szDir)) m_pConfig->Load();
    }
    m_pConfig->CheckActiveConfig();
    m_pLogger->Ctrl().ApplyConfig(m_pConfig);
    // The ring this process creates, should it be the first to map it.
    const uint32_t kib = m_pConfig->m_dwShareLogSizeKiB;
    m_pLogger->ShareFile().SetCreateLogSize(kib > kShareLogMaxLogSize / 1024 ? kShareLogMaxLogSize : kib * 1024u);
    return true;
}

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
    } else if (m_dwRecordFileId != 0 && share.GetLogEnd() <= share.GetLogSize() - share.GetLogSize() / 32) {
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
    CKXLogFile* file = new (std::nothrow) CKXLogFile();
    if (!file) return -3;
    const int opened = exact ? file->Resume(path, point.dwSaveSize, point.dwRollSize) : file->Open(path);
    if (!opened) {
        delete file;
        return -3;
    }
    m_bSeriesContinues = false;
    file->SetReadStart(readStart);
    file->SetFileId(fileId);
    file->SetLineOpen(true);  // the file may end inside the line the ring goes on with
    delete m_pLogFile;
    m_pLogFile = file;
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
    if (drained > m_qwSeenDrained) __atomic_add_fetch(&facts->qwBytesDrained, drained - m_qwSeenDrained, __ATOMIC_RELAXED);
    if (abandoned != m_qwSeenAbandoned) __atomic_add_fetch(&facts->qwBytesAbandoned, abandoned - m_qwSeenAbandoned, __ATOMIC_RELAXED);
    if (skipped != m_qwSeenSkipped) {
        __atomic_add_fetch(&facts->qwBytesSkipped, skipped - m_qwSeenSkipped, __ATOMIC_RELAXED);
        facts->dwLastSkipBytes = m_pLogFile->GetLastSkipBytes();
        facts->dwLastSkipTime = static_cast<uint32_t>(std::time(nullptr));
    }
    if (drained > m_qwSeenDrained) m_qwSeenDrained = drained;
    m_qwSeenSkipped = skipped;
    m_qwSeenAbandoned = abandoned;
}

void CKXLogMonitor::DropCurrentFile() {
    AccountFile();
    delete m_pLogFile;
    m_pLogFile = nullptr;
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
    record.qwDrained = __atomic_load_n(&facts->qwBytesDrained, __ATOMIC_RELAXED);
    record.qwSkipped = __atomic_load_n(&facts->qwBytesSkipped, __ATOMIC_RELAXED);
    record.qwAbandoned = __atomic_load_n(&facts->qwBytesAbandoned, __ATOMIC_RELAXED);
    record.dwFilesWritten = __atomic_load_n(&facts->dwFilesWritten, __ATOMIC_RELAXED);
    if (record == m_LastRecord) return;
    const uint32_t now = plat::GetTickCount();
    if (!bNow && record.dwFileId == m_LastRecord.dwFileId && now - m_dwRecordTick < 200) return;
    if (SaveResumeRecord(files->HeldFolder().get(), record)) {
        m_LastRecord = record;
        m_dwRecordTick = now;
    }
}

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

CKXLogFile* CKXLogMonitor::CreateLogFile() {
    char16_t path[260];
    CKXLogFileManager* files = CKXLogFileManager::Instance();
    if (!files) return nullptr;
    const FileId id = files->CreateLogFileName(u"log", path);
    if (id == 0) return nullptr;
    CKXLogFile* file = new (std::nothrow) CKXLogFile();
    if (!file) return nullptr;
    if (!file->CreateFile(path)) {
        // What the ring loses meanwhile is the folder's doing.
        const uint32_t error = plat::GetLastError();
        m_nCreateFailCause = static_cast<int>(error == plat::KX_ERROR_DISK_FULL       ? LossCause::kDiskFull
                                              : error == plat::KX_ERROR_ACCESS_DENIED ? LossCause::kFolderReadOnly
                                                                                      : LossCause::kFolderGone);
        delete file;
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
    CKXLogFile* file = m_pLogFile;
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
    CKXLogFile* file = m_pLogFile;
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
    CKXLogFile* file = m_pLogFile;
    bool created = false;
    if (!file) {
        file = CreateLogFile();
        if (!file) {
            KXDIAG(3, u"CKXLogMonitor::DisposeLogFile CreateLogFile failed");
            return -3;
        }
        created = true;
    }
    if (file->SaveShareLog(msg.dwParam3, &m_pLogger->ShareFile())) {
        // The next file goes on from the saved position: nothing twice.
        const uint32_t savedEnd = file->GetReadStart();
        file->WriteLossLines(true, file->HasCarry());
        m_bSeriesLineOpen = false;  // saved up to the end of the triggering line
        // A series file cut at its last line end: the rest starts the next.
        if (file == m_pLogFile) {
            file->TakeCarry(m_Carry);
            if (!m_Carry.empty()) m_bSeriesLineOpen = file->IsLineOpen();
        }
        file->Close();
        m_dwSeriesReadStart = savedEnd;
        m_bSeriesContinues = true;
        CountFileWritten();
        m_pLogger->NotifyFileReady(LOG_FILE_KIND_LOG, file->GetFilePath(), key, param, exact ? 2 : 1);
        KXDIAG(4, u"CKXLogMonitor::DisposeLogFile success: %s", file->GetFilePath());
        if (file == m_pLogFile) {
            DropCurrentFile();
        } else {
            delete file;
        }
        PublishFacts();
        MarkTaskComplete(COMPLETE_SHARELOG);
        return 1;
    }
    if (block) plat::InterlockedExchange(&block->lLogLatch, 0);
    if (created) {
        file->ClearBuffer();
        delete file;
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
    m_pLogger->Ctrl().ApplyConfig(m_pConfig);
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

void CKXLogMonitor::CountFileWritten() {
    ShareLogMonitorFacts* facts = m_pLogger->ShareFile().GetMonitorFacts();
    if (m_hMonitorRight && MonitorFactsValid(facts)) __atomic_add_fetch(&facts->dwFilesWritten, 1u, __ATOMIC_RELAXED);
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
    m_pLogger->Ctrl().ApplyConfig(m_pConfig);
    KXDIAG(4, u"CKXLogMonitor::CheckActiveConfig Active Config Changed from %d to %d", static_cast<int>(before),
           static_cast<int>(after));
    return 1;
}

}  // namespace KXLOGEX
