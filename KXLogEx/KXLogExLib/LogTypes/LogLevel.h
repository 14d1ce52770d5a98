// Level numbers of log statements: smaller is more severe. A statement is
// wanted when its level is positive and not above a configured threshold.
#ifndef KXLOGEX_LOGTYPES_LOGLEVEL_H
#define KXLOGEX_LOGTYPES_LOGLEVEL_H

namespace KXLOGEX {

enum LogLevel : int {
    LOG_LEVEL_DISABLE = 0,
    LOG_LEVEL_FATAL = 1,
    LOG_LEVEL_ERROR = 2,
    LOG_LEVEL_WARN = 3,
    LOG_LEVEL_INFO = 4,
    LOG_LEVEL_TRACE = 5,  // TRACE ranks before DEBUG
    LOG_LEVEL_DEBUG = 6,
};

// The text shown for a level in log lines and the diagnostic log; any number
// outside 0..6 shows as "DISABLE".
inline const char16_t* GetLevelName(int nLevel) {
    static const char16_t* const kNames[] = {u"DISABLE", u"FATAL", u"ERROR", u"WARN",
                                             u"INFO",    u"TRACE", u"DEBUG"};
    return (nLevel >= LOG_LEVEL_DISABLE && nLevel <= LOG_LEVEL_DEBUG) ? kNames[nLevel] : kNames[0];
}

}  // namespace KXLOGEX

#endif
