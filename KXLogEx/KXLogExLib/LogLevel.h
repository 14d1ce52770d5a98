// Level numbers of log statements: smaller is more severe. A statement is
// wanted when its level is positive and not above a configured threshold.
#ifndef KXLOGEX_LOGLEVEL_H
#define KXLOGEX_LOGLEVEL_H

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

}  // namespace KXLOGEX

#endif
