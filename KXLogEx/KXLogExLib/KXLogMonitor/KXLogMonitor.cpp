// The monitor's life cycle: start and stop, its thread, the right to drain
// the ring and the wait loop; resume and facts are in MonitorResume.cpp, the
// events and requests in MonitorEvents.cpp.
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

namespace {

void CopyCut(char16_t* dst, size_t units, const char16_t* src) {
    size_t n = plat::WStrLen(src);
    if (n > units - 1) n = units - 1;
    if (n) std::memcpy(dst, src, n * sizeof(char16_t));
    dst[n] = 0;
}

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
      m_dwTimeout(kIdleTimeoutMs),
      m_dwTickCount(0),
      m_dwShortCount(0),
      m_pLogger(pLogger),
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
    m_pLogFile.reset();
    m_pConfig.reset();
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
            if (MonitorFactsValid(facts)) FactsWord::Publish(&facts->dwPid, 0u);
        ClearMonitorPlace(m_pLogger->Ctrl().GetParamBlock());
    }
    ReleaseMonitorRight();
    KXDIAG(4, u"CKXLogMonitor::Run End");
    return 0;
}

bool CKXLogMonitor::InitConfig() {
    if (!m_pConfig) {
        m_pConfig.reset(new (std::nothrow) CKXLogConfig());
        if (!m_pConfig) return false;
        if (m_pConfig->SetPathFromDir(m_szDir)) m_pConfig->Load();
    }
    m_pConfig->CheckActiveConfig();
    m_pLogger->Ctrl().ApplyConfig(m_pConfig.get());
    // The ring this process creates, should it be the first to map it.
    const uint32_t kib = m_pConfig->m_dwShareLogSizeKiB;
    m_pLogger->ShareFile().SetCreateLogSize(kib > kShareLogMaxLogSize / 1024 ? kShareLogMaxLogSize : kib * 1024u);
    return true;
}

}  // namespace KXLOGEX
