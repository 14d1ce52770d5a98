#include "ShareLogger/ShareLogger.h"

#include <cstdarg>
#include <cstring>
#include <new>

#include "DiagLog.h"
#include "KernelObjects/NamedEvent.h"
#include "LogFile/KXLogFileManager.h"
#include "LogUtils/LogUtils.h"
#include "ShareLogger/LogLineFormat.h"
#include "ShareLogger/ShareLogClient.h"
#include "ShareLogger/LogTrigger.h"
#include "platform/Format.h"
#include "platform/KernelObjects.h"
#include "platform/LastError.h"
#include "platform/Path.h"
#include "platform/System.h"
#include "platform/Time.h"

namespace KXLOGEX {

namespace {

constexpr uint32_t kBufferWatchMs = 500;

// The first statements of a process may find the ring still being made: by
// another thread of this process (which holds the ring's init lock) or by a
// process that made the section and has not yet written its header. For
// this long after the process's first attempt a statement waits for the
// ring instead of dropping its line; later attempts never wait.
constexpr uint32_t kRingStartWaitMs = 200;
constexpr int kRingStartSpins = 32;
// Tick of the process's first attempt to map the ring (0: none yet). One
// logger per process, so this is the logger's.
uint32_t g_dwFirstRingAttempt = 0;

// Maps the ring when it is due; whether it is mapped afterwards. Due: on
// every statement below level 4, at most once per 500 ms for the others,
// and on every statement of the start-up window.
bool MapRingWhenDue(CShareLogFile& ring, volatile uint32_t& lastCheck, int level) {
    if (ring.IsMapped()) return true;
    const uint32_t now = plat::GetTickCount();
    uint32_t first = __atomic_load_n(&g_dwFirstRingAttempt, __ATOMIC_RELAXED);
    if (first == 0) {
        const uint32_t mine = now ? now : 1;
        first = __atomic_compare_exchange_n(&g_dwFirstRingAttempt, &first, mine, false, __ATOMIC_RELAXED,
                                            __ATOMIC_RELAXED)
                    ? mine
                    : first;
    }
    const bool starting = now - first < kRingStartWaitMs;
    const uint32_t last = __atomic_load_n(&lastCheck, __ATOMIC_RELAXED);
    if (!starting && level >= 4 && now >= last && now - last <= kBufferWatchMs) return false;
    __atomic_store_n(&lastCheck, now, __ATOMIC_RELAXED);
    if (ring.TryCreate() || !starting) return ring.IsMapped();
    // Another thread is mapping it, or its creator is still writing it:
    // a short spin, then short sleeps, until the window closes.
    for (int i = 0; i < kRingStartSpins; ++i) {
        plat::SwitchToThread();
        if (ring.IsMapped() || ring.TryCreate()) return true;
    }
    while (plat::GetTickCount() - first < kRingStartWaitMs) {
        plat::Sleep(1);
        if (ring.IsMapped() || ring.TryCreate()) return true;
    }
    return ring.IsMapped();
}

// Points pszFile at the part after the last backslash, then after the last
// slash: in one pass, the part after whichever of the two comes last.
void ReduceFileName(LogRecord& r) {
    if (!r.pszFile) return;
    r.pszFile = AfterLastOf(r.pszFile, u'\\', u'/');
}

// The key in the site's cell, computed and stored there when the cell holds
// 0. Threads of one site may fill it at once; they store the same key, which
// depends on nothing else, so relaxed order is enough. A call of its own, so
// that race reports on the cell name it.
__attribute__((noinline)) uint32_t SiteKey(const LogRecord& r) {
    uint32_t key = __atomic_load_n(r.pdwCrcKey, __ATOMIC_RELAXED);
    if (key == 0) {
        key = StatementKey(r);
        __atomic_store_n(r.pdwCrcKey, key, __ATOMIC_RELAXED);
    }
    return key;
}

}  // namespace

CShareLogger::CShareLogger()
    : m_dwLastBufferCheck(0), m_monitor(this), m_pExtend(nullptr), m_pExtendRef(nullptr), m_hUpdateConfigEvent(nullptr) {
    m_szModule[0] = 0;
    m_szName[0] = 0;
    m_cs.Init(4000);
}

CShareLogger::~CShareLogger() {
    // The client's level tests read the control block in the caller: they
    // stop before the block is detached with m_ctrl.
    if (CShareLogClient* client = __atomic_load_n(&g_pShareLogClient, __ATOMIC_ACQUIRE)) client->LoggerGone();
    // A monitor still running at exit is stopped first: unlike on
    // Windows, where process exit ends every thread before the exit hooks
    // run, its thread would go on using what is torn down below.
    m_monitor.Shutdown();
    if (m_hUpdateConfigEvent) {
        plat::CloseHandle(m_hUpdateConfigEvent);
        m_hUpdateConfigEvent = nullptr;
    }
    ExtendRef held{m_pExtend, m_pExtendRef};
    m_pExtend = nullptr;
    m_pExtendRef = nullptr;
    if (held.pExtend && held.pRef) DropExtend(held);
    m_shareFile.Close();
    m_cs.Delete();
}

CShareLogger* CShareLogger::Instance() { return KXLogUtils::CSingletonEx<CShareLogger>::Instance(); }

HRESULT CShareLogger::QueryInterface(const IID& riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IKXLogEx) {
        *ppv = static_cast<IKXLogEx*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CShareLogger::AddRef() { return 1; }
ULONG CShareLogger::Release() { return 1; }

int32_t CShareLogger::Init(const char16_t* pszName, const char16_t* pszDir) {
    const char16_t* name = pszName ? pszName : u"";
    const char16_t* dir = pszDir ? pszDir : u"";
    m_ctrl.Init(name, dir);
    m_shareFile.Init(name);
    m_shareFile.SetConfigDir(dir);  // [Default] ShareLogSize, should this process create the ring
    m_monitor.SetNameAndDir(name, dir);
    if (CKXLogFileManager* files = CKXLogFileManager::Instance()) {
        if (!files->InitByLoggerDir(dir)) files->Init(name);
    }
    plat::CriticalSectionGuard guard(m_cs);
    if (m_szName[0] == 0) plat::CopyWString(m_szName, 128, name);
    return 1;
}

int32_t CShareLogger::StartMonitor(uint32_t dwToken) {
    if (!m_ctrl.IsMonitorStarted()) m_ctrl.SetMonitorStarted(true);
    if (dwToken) m_monitor.Start(dwToken);
    return 0;
}

int32_t CShareLogger::StopMonitor(uint32_t dwToken) {
    if (m_ctrl.IsMonitorStarted()) m_ctrl.SetMonitorStarted(false);
    m_monitor.Stop(dwToken);
    return 0;
}

plat::HANDLE CShareLogger::GetUpdateConfigEvent() {
    // Opened once and published lock-free; the destructor closes it.
    if (plat::HANDLE h = __atomic_load_n(&m_hUpdateConfigEvent, __ATOMIC_ACQUIRE)) return h;
    plat::CriticalSectionGuard guard(m_cs);
    if (plat::HANDLE h = __atomic_load_n(&m_hUpdateConfigEvent, __ATOMIC_ACQUIRE)) return h;
    if (m_szName[0] == 0) return nullptr;
    plat::HANDLE h = GetNamedEvent(u"LogConfigUpdate", m_szName);
    if (!h) {
        KXDIAG(2, u"CShareLogger::GetUpdateConfigEvent Error : %u%s", plat::GetLastError(),
               plat::LastErrorCause().c_str());
        return nullptr;
    }
    __atomic_store_n(&m_hUpdateConfigEvent, h, __ATOMIC_RELEASE);
    return h;
}

int32_t CShareLogger::NotifyConfigUpdate() {
    plat::HANDLE h = GetUpdateConfigEvent();
    return h ? (plat::SetEvent(h) ? 1 : 0) : 0;
}

int32_t CShareLogger::IsNeedDispose(int32_t nLevel) { return m_ctrl.IsNeedDispose(nLevel) ? 1 : 0; }

const char16_t* CShareLogger::ModuleName() {
    if (m_szModule[0] == 0) {
        static const int kAnchor = 0;
        const plat::WString file = plat::GetModuleFileNameOf(&kAnchor);
        plat::CopyWString(m_szModule, 64, plat::PathFindFileName(file));
    }
    return m_szModule;
}

int32_t CShareLogger::Log(LogRecord* pRecord) {
    if (!pRecord || pRecord->cbSize < sizeof(LogRecord)) return 0;
    LogContext ctx{};
    ctx.pRecord = pRecord;
    ReduceFileName(*pRecord);
    if (pRecord->pdwCrcKey) {
        ctx.dwCrcKey = SiteKey(*pRecord);
    } else {
        pRecord->pdwCrcKey = &ctx.dwCrcKey;
    }

    const LogParamBlock* block = m_ctrl.GetParamBlock();
    if (block && pRecord->nLevel > 0 && BlockLoad(block->nLogLevel) >= pRecord->nLevel) {
        MapRingWhenDue(m_shareFile, m_dwLastBufferCheck, pRecord->nLevel);
        uint32_t bits = LogTrigger::TriggerMatch(ctx, m_ctrl);
        // The ordinary line: no trigger, no extension to see the wide line
        // (nor its statistics), a narrow format: formatted straight into the
        // ring's UTF-8 bytes.
        if (bits == 0 && !__atomic_load_n(&m_pExtend, __ATOMIC_ACQUIRE)) {
            char bytes[kUtf8Bytes];
            const int n = FormatLineUtf8(ctx, m_ctrl, bytes);
            if (n > 0) return m_shareFile.Write(bytes, static_cast<uint32_t>(n)) ? 1 : 0;
        }
        char16_t line[kLineBufferChars];
        int32_t error = 0;
        int length = FormatLine(ctx, bits, m_ctrl, line, kLineCapacity, error);
        if (error != 0) {
            if (ctx.dwCrcKey == 0) {
                ctx.dwCrcKey = StatementKey(*pRecord);
                bits = LogTrigger::TriggerMatch(ctx, m_ctrl);
                pRecord->nLevel = 1;
                length = FormatLine(ctx, bits, m_ctrl, line, kLineCapacity, error);
            } else if (pRecord->nLevel != 1) {
                pRecord->nLevel = 1;
                length = FormatLine(ctx, bits, m_ctrl, line, kLineCapacity, error);
            }
        }
        if (pRecord->nLevel > 0 && BlockLoad(block->nStatsLevel) >= pRecord->nLevel && ctx.dwCrcKey != 0) NotifyStats(ctx, line);
        // 1 only when the line went into the ring (or an extension took it):
        // a dropped line is never reported as logged.
        return Dispatch(ctx, line, length, bits) ? 1 : 0;
    }
    if (block && pRecord->nLevel > 0 && BlockLoad(block->nStatsLevel) >= pRecord->nLevel && ctx.dwCrcKey != 0)
        NotifyStats(ctx, nullptr);
    return 0;
}

CShareLogger::ExtendRef CShareLogger::TakeExtend() {
    // Most processes register no extension: then a statement takes no lock.
    if (!__atomic_load_n(&m_pExtend, __ATOMIC_ACQUIRE)) return ExtendRef{};
    plat::CriticalSectionGuard guard(m_cs);
    ExtendRef ref{m_pExtend, m_pExtendRef};
    if (ref.pRef) plat::InterlockedIncrement(ref.pRef);
    return ref;
}

void CShareLogger::DropExtend(const ExtendRef& ref) {
    if (!ref.pRef) return;  // an extension kept without a count is never released
    const int32_t left = *ref.pRef > 0 ? plat::InterlockedDecrement(ref.pRef) : 0;
    if (left <= 0) {
        if (ref.pExtend) ref.pExtend->Release();
        delete ref.pRef;
    }
}

int CShareLogger::NotifyStats(const LogContext& ctx, const char16_t* line) {
    ExtendRef ref = TakeExtend();
    if (!ref.pExtend) {
        DropExtend(ref);
        return 0;
    }
    int result = 0;
    if (!m_ctrl.IsDiscardCrc(ctx.dwCrcKey)) {
        const LogRecord& r = *ctx.pRecord;
        char16_t converted[4097];
        const char16_t* text = line;
        if (!text && r.pszFormatW) text = r.pszFormatW;
        if (!text && r.pszFormatA) {
            KXLogUtils::Cp936PrefixToWide(r.pszFormatA, 4096, converted);
            text = converted;
        }
        if (text) result = ref.pExtend->OnStats(ctx.pRecord, text);
    }
    DropExtend(ref);
    return result;
}

int CShareLogger::Dispatch(const LogContext& ctx, const char16_t* line, int length, uint32_t triggerBits) {
    ExtendRef ref = TakeExtend();
    if (ref.pExtend) {
        const int kept = ref.pExtend->OnLogLine(ctx.pRecord, line);
        if (kept) {
            DropExtend(ref);
            return kept;
        }
    }
    DropExtend(ref);
    uint32_t written;
    if (triggerBits & TRIGGER_CAPTURE) {
        written = LogTrigger::WriteCaptureLine(m_shareFile, line, length);
        LogTrigger::PostDisposeLog(ctx, m_shareFile);
    } else {
        written = WriteLine(m_shareFile, line, length);
    }
    if (triggerBits & TRIGGER_DUMP) LogTrigger::RequestDump(ctx, m_ctrl, m_shareFile);
    return written ? 1 : 0;
}

int CShareLogger::NotifyFileReady(int kind, const char16_t* path, uint32_t crcKey, uint32_t param, uint32_t mode) {
    ExtendRef ref = TakeExtend();
    int result = 0;
    if (ref.pExtend) result = ref.pExtend->OnFileReady(kind, path, crcKey, param, mode);
    DropExtend(ref);
    return result;
}

void CShareLogger::LogInternal(const char16_t* file, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    LogRecord r = MakeLogRecord(nullptr, 4, 0, ModuleName(), file, 0, nullptr, nullptr, format, &args);
    Log(&r);
    va_end(args);
}

int32_t CShareLogger::AddExtend(ILogExtend* pExtend) {
    LogInternal(u"ShareLogger", u"AddExtend: %p", static_cast<void*>(pExtend));
    plat::CriticalSectionGuard guard(m_cs);
    if (m_pExtend || !pExtend) return 0;
    volatile int32_t* ref = new (std::nothrow) int32_t(1);
    if (!ref) return 0;  // refused rather than kept without a count
    pExtend->AddRef();
    m_pExtendRef = ref;
    __atomic_store_n(&m_pExtend, pExtend, __ATOMIC_RELEASE);
    return 1;
}

int32_t CShareLogger::RemoveExtend(ILogExtend* pExtend) {
    ExtendRef held;
    {
        plat::CriticalSectionGuard guard(m_cs);
        if (!pExtend || pExtend != m_pExtend) return 0;
        held = ExtendRef{m_pExtend, m_pExtendRef};
        __atomic_store_n(&m_pExtend, static_cast<ILogExtend*>(nullptr), __ATOMIC_RELEASE);
        m_pExtendRef = nullptr;
    }
    const uint32_t start = plat::GetTickCount();
    while (held.pRef && *held.pRef > 1 && plat::GetTickCount() - start <= 50) plat::SwitchToThread();
    DropExtend(held);
    return 1;
}

}  // namespace KXLOGEX
