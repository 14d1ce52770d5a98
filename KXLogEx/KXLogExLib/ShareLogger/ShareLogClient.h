// The process-wide log client: the only thing logging code touches. It finds
// the process-wide logger, initialises it once with the global logger name
// and the product directory, asks it whether a level is wanted and hands it
// one record per statement. Each call into the logger runs under the crash
// guard: a fault inside the logger is passed on at most once in twelve hours
// or swallowed, and a swallowed fault silences the client for good.
#ifndef KXLOGEX_SHARELOGCLIENT_H
#define KXLOGEX_SHARELOGCLIENT_H

#include <cstdint>

#include "LogTypes/LogLevel.h"

namespace KXLOGEX {

struct IKXLogEx;

// The logger name every module of the product shares.
inline constexpr const char16_t* kGlobalLoggerName = u"Global\\Ondrevel{A70D9820-8CAC-4a7d-BE89-93C635017BBC}";
// Where the product directory is read from.
inline constexpr const char16_t* kInstallDirValue = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvarn\\Wendrix\\InstallDir";

class CShareLogClient {
public:
    CShareLogClient();

    // Non-zero when the logger wants statements of that level; 0 without a
    // logger, when disabled, or when a fault was swallowed. Once the shared
    // control block is mapped this is two loads and compares in the caller:
    // the block is a System V segment that stays attached to this process
    // with its size fixed until the logger is torn down (no other process
    // can shrink or detach it), so the read cannot fault and needs no guard.
    int IsNeedDispose(int nLevel) {
        const int32_t* levels = __atomic_load_n(&m_pLevels, __ATOMIC_ACQUIRE);
        if (__builtin_expect(levels != nullptr, 1)) {
            if (m_bDisabled) return 0;
            // nLogLevel, then nStatsLevel: wanted when 0 < level <= either.
            const int32_t log = __atomic_load_n(&levels[0], __ATOMIC_RELAXED);
            const int32_t stats = __atomic_load_n(&levels[1], __ATOMIC_RELAXED);
            return nLevel > 0 && (nLevel <= log || nLevel <= stats);
        }
        return IsNeedDisposeSlow(nLevel);
    }

    // Hands one statement to the logger: 1 when its line went into the
    // shared log (or the registered extension took it); 0 when the line was
    // dropped (level not wanted, shared log not mapped or full), without a
    // logger, when disabled, or when a fault was swallowed.
    int Log(uint32_t* pdwCrcKey, int nLevel, uint32_t dwParam, const char16_t* pszFile, int nLine,
            const char16_t* pszFunction, const char* pszFormat, ...) __attribute__((format(printf, 8, 9)));

    const char16_t* GetDir() const { return m_szDir; }
    const char16_t* GetModule() const { return m_szModule; }
    bool IsDisabled() const { return m_bDisabled != 0; }

    // The logger is going: level tests stop reading its control block and
    // answer 0 from here on.
    void LoggerGone();

private:
    friend CShareLogClient* GetShareLogClientSlow();
    void Build();
    int IsNeedDisposeSlow(int nLevel);

    IKXLogEx* m_pLogger;
    // nLogLevel and nStatsLevel in the mapped control block; null until the
    // logger has mapped it.
    const int32_t* m_pLevels = nullptr;
    volatile int32_t m_bDisabled;
    char16_t m_szModule[32];
    char16_t m_szDir[260];
};

// The process-wide client once built (null before).
extern CShareLogClient* g_pShareLogClient;
CShareLogClient* GetShareLogClientSlow();

// The process-wide client, built on first use. Never fails; the calling
// thread's last-error code is the same afterwards.
inline CShareLogClient* GetShareLogClient() {
    CShareLogClient* client = __atomic_load_n(&g_pShareLogClient, __ATOMIC_ACQUIRE);
    return __builtin_expect(client != nullptr, 1) ? client : GetShareLogClientSlow();
}

}  // namespace KXLOGEX

// Source file of a statement as wide text (the full build path).
#define KXLOG_WIDE_(s) u"" s
#define KXLOG_WFILE KXLOG_WIDE_(__FILE__)

// One statement: nothing but IsNeedDispose is evaluated when the level is not
// wanted. keyCell is the site's cell for its statement key, or nullptr.
#define KXLOG_STATEMENT(keyCell, level, param, line, function, ...)                                        \
    do {                                                                                                   \
        ::KXLOGEX::CShareLogClient* kxlog_client_ = ::KXLOGEX::GetShareLogClient();                         \
        if (__builtin_expect(kxlog_client_->IsNeedDispose(level), 0))                                       \
            ::KXLOGEX::GetShareLogClient()->Log((keyCell), (level), (param), KXLOG_WFILE, (line), (function), \
                                                __VA_ARGS__);                                              \
    } while (0)

// A statement with a key cell of its own at this site.
#define KXLOG(level, function, ...)                                                  \
    do {                                                                             \
        static uint32_t kxlog_key_cell_ = 0;                                         \
        KXLOG_STATEMENT(&kxlog_key_cell_, level, 0, __LINE__, function, __VA_ARGS__); \
    } while (0)

// A statement without a key cell.
#define KXLOG_NOKEY(level, function, ...) KXLOG_STATEMENT(nullptr, level, 0, __LINE__, function, __VA_ARGS__)

#endif
