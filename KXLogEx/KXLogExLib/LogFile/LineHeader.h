// The fields of a log line's header, read back from the text the loggers
// wrote (the journald and syslog outputs of the monitor send them as
// fields):
//   [LEVEL(.key.param)][hh:mm:ss.mmm][exe pid.tid][module->file(@line(@function))]: message
// The views point into the line; nothing is allocated.
#ifndef KXLOGEX_LOGFILE_LINEHEADER_H
#define KXLOGEX_LOGFILE_LINEHEADER_H

#include <cstdint>
#include <string_view>

namespace KXLOGEX {

struct LineHeaderView {
    std::string_view level;  // "FATAL" .. "DEBUG", "DISABLE" or "Unknown"
    int nLevel = -1;         // 0 .. 6, -1 for "Unknown"
    std::string_view key;    // the long header's key (hex), empty without
    std::string_view param;  // its parameter (decimal), empty without
    int nHour = 0, nMinute = 0, nSecond = 0, nMillisecond = 0;
    std::string_view exe;
    uint32_t dwPid = 0;
    uint32_t dwTid = 0;
    std::string_view module;
    std::string_view file;
    std::string_view line;      // decimal, empty without
    std::string_view function;  // empty without
    std::string_view message;   // after ": " and the padding
};

// True when the line (without its CR LF) starts with a header.
bool ParseLineHeader(std::string_view line, LineHeaderView* pView);

// The syslog severity of a level: FATAL 2 (crit), ERROR 3 (err), WARN 4
// (warning), INFO 6 (info), TRACE and DEBUG 7 (debug); anything else 5.
int SyslogSeverity(int nLevel);

}  // namespace KXLOGEX

#endif
