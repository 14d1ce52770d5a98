// The process-wide log client: the only thing logging code touches. It finds
// the process-wide logger, asks it whether a level is wanted and hands it one
// record per statement.
//
// Until a logger is connected the client holds none, and every call answers
// 0 without side effects.
#ifndef KXLOGEX_SHARELOGCLIENT_H
#define KXLOGEX_SHARELOGCLIENT_H

#include <cstdint>

#include "LogLevel.h"

namespace KXLOGEX {

struct IKXLogEx;

class CShareLogClient {
public:
    CShareLogClient();

    // Non-zero when the logger wants statements of that level.
    int IsNeedDispose(int nLevel);

    // Hands one statement to the logger: 1 when handed over, 0 when there is
    // no logger or the client is disabled.
    int Log(uint32_t* pdwCrcKey, int nLevel, uint32_t dwParam, const char16_t* pszFile, int nLine,
            const char16_t* pszFunction, const char* pszFormat, ...) __attribute__((format(printf, 8, 9)));

private:
    IKXLogEx* m_pLogger;
    volatile int32_t m_bDisabled;
};

// The process-wide client, built on first use. Never fails.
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
