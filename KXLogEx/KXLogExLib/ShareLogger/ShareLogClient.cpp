#include "ShareLogger/ShareLogClient.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "LogTypes/IKXLogEx.h"
#include "LogCtrl/LogParamBlock.h"
#include "LogTypes/LogRecord.h"
#include "LogUtils/Singleton.h"
#include "ShareLogger/CrashGuard.h"
#include "ShareLogger/ShareLogger.h"
#include "platform/LastError.h"
#include "platform/Path.h"
#include "platform/Registry.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "platform/Time.h"

namespace KXLOGEX {

namespace {

// Any address inside the module that holds the client code.
void ClientAnchor() {}

}  // namespace

CShareLogClient::CShareLogClient() : m_pLogger(nullptr), m_bDisabled(0) {
    m_szModule[0] = 0;
    m_szDir[0] = 0;
}

void CShareLogClient::Build() {
    // The executable's directory, without its trailing separator.
    const plat::WString exe = plat::GetExecutablePath();
    const size_t cut = exe.find_last_of(u"/\\");
    plat::CopyWString(m_szDir, 260, cut == plat::WString::npos ? plat::WStringView(exe) : plat::WStringView(exe).substr(0, cut));

    const plat::WString module = plat::GetModuleFileNameOf(reinterpret_cast<const void*>(&ClientAnchor));
    plat::CopyWString(m_szModule, 32, plat::PathFindFileName(module));

    m_pLogger = CShareLogger::Instance();

    char16_t installDir[260];
    if (plat::RegistryReadValuePath(kInstallDirValue, installDir, 260)) {
        installDir[259] = 0;
        plat::CopyWString(m_szDir, 260, installDir);
    }

    if (m_pLogger && !m_bDisabled) {
        IKXLogEx* logger = m_pLogger;
        const char16_t* dir = m_szDir;
        CrashGuardInvoke(m_szDir, &m_bDisabled, [logger, dir] { return logger->Init(kGlobalLoggerName, dir); });
    }
}

int CShareLogClient::IsNeedDisposeSlow(int nLevel) {
    if (!m_pLogger || m_bDisabled) return 0;
    IKXLogEx* logger = m_pLogger;
    const int wanted =
        CrashGuardInvoke(m_szDir, &m_bDisabled, [logger, nLevel] { return logger->IsNeedDispose(nLevel); });
    // Mapped now: later tests read its two level words in the caller.
    if (!m_bDisabled) {
        if (const LogParamBlock* block = static_cast<CShareLogger*>(m_pLogger)->Ctrl().GetParamBlock()) {
            const int32_t* levels = const_cast<const int32_t*>(&block->nLogLevel);
            const int32_t* expected = nullptr;
            __atomic_compare_exchange_n(&m_pLevels, &expected, levels, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
        }
    }
    return wanted;
}

void CShareLogClient::LoggerGone() {
    // Both levels 0: nothing is wanted any more, and nothing reads the
    // block that is about to be detached.
    static const int32_t kNoLevels[2] = {0, 0};
    __atomic_store_n(&m_pLevels, static_cast<const int32_t*>(kNoLevels), __ATOMIC_RELEASE);
}

int CShareLogClient::Log(uint32_t* pdwCrcKey, int nLevel, uint32_t dwParam, const char16_t* pszFile, int nLine,
                         const char16_t* pszFunction, const char* pszFormat, ...) {
    if (!m_pLogger || m_bDisabled) return 0;
    va_list args;
    va_start(args, pszFormat);
    LogRecord record =
        MakeLogRecord(pdwCrcKey, nLevel, dwParam, m_szModule, pszFile, nLine, pszFunction, pszFormat, nullptr, &args);
    IKXLogEx* logger = m_pLogger;
    LogRecord* rec = &record;
    // 1 only when the logger put the line into the shared log (or an
    // extension took it): a statement dropped on the way is not reported as
    // logged.
    const int handed = CrashGuardInvoke(m_szDir, &m_bDisabled, [logger, rec] { return logger->Log(rec) > 0 ? 1 : 0; });
    va_end(args);
    return handed;
}

CShareLogClient* g_pShareLogClient = nullptr;

CShareLogClient* GetShareLogClientSlow() {
    // Once-only construction; the client is never torn down (its exit hook
    // would have nothing to do), so statements made from other exit hooks
    // still find it.
    static int32_t s_state = 0;  // 0 not built, 1 building, 2 built
    static CShareLogClient* s_client = nullptr;
    if (__atomic_load_n(&s_state, __ATOMIC_ACQUIRE) == 2) return s_client;
    const uint32_t savedError = plat::GetLastError();
    const int savedErrno = errno;
    int32_t expected = 0;
    if (__atomic_compare_exchange_n(&s_state, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        static CShareLogClient s_object;
        s_object.Build();
        s_client = &s_object;
        __atomic_store_n(&s_state, 2, __ATOMIC_RELEASE);
        __atomic_store_n(&g_pShareLogClient, s_client, __ATOMIC_RELEASE);
    } else {
        while (__atomic_load_n(&s_state, __ATOMIC_ACQUIRE) != 2) plat::Sleep(0);
    }
    plat::SetLastError(savedError);
    errno = savedErrno;
    return s_client;
}

}  // namespace KXLOGEX
