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
    // logger, when disabled, or when a fault was swallowed.
    int IsNeedDispose(int nLevel);

    // Hands one statement to the logger: 1 when its line went into the
    // shared log (or the registered extension took it); 0 when the line was
    // dropped (level not wanted, shared log not mapped or full), without a
    // logger, when disabled, or when a fault was swallowed.
    int Log(uint32_t* pdwCrcKey, int nLevel, uint32_t dwParam, const char16_t* pszFile, int nLine,
            const char16_t* pszFunction, const char* pszFormat, ...) __attribute__((format(printf, 8, 9)));

    const char16_t* GetDir() const { return m_szDir; }
    const char16_t* GetModule() const { return m_szModule; }
    bool IsDisabled() const { return m_bDisabled != 0; }

private:
    friend CShareLogClient* GetShareLogClient();
    void Build();

    IKXLogEx* m_pLogger;
    volatile int32_t m_bDisabled;
    char16_t m_szModule[32];
    char16_t m_szDir[260];
};

// The process-wide client, built on first use. Never fails; the calling
// thread's last-error code is the same afterwards.
CShareLogClient* GetShareLogClient();

}  // namespace KXLOGEX

// Source file of a statement as wide text (the full build path).
#define KXLOG_WIDE_(s) u"" s
#define KXLOG_WFILE KXLOG_WIDE_(__FILE__)

// One statement: nothing but IsNeedDispose is evaluated when the level is not
// wanted. keyCell is the site's cell for its statement key, or nullptr.
#define KXLOG_STATEMENT(keyCell, level, param, line, function, ...)                                        \
    do {                                                                                                   \
        if (::KXLOGEX::GetShareLogClient()->IsNeedDispose(level))                                          \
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
