// The parts of a log line that kxlog show filters on, and the filter.
//
// A line starts with the header the logger writes:
//   [LEVEL(.key.param)][hh:mm:ss.mmm][exe pid.tid][module->file(@line(@function))]: message
// Lines without such a header (a "[SYSTEM_CRC]CMD:" line after a trigger,
// the tail of a message that holds a line break, a line cut where a rolling
// file wrapped) belong to the line before them.
#ifndef TOOLS_KXLOG_LOGLINEFILTER_H
#define TOOLS_KXLOG_LOGLINEFILTER_H

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kxlog {

struct LogLineHeader {
    int level = -1;  // 0 DISABLE .. 6 DEBUG; -1 for "Unknown"
    uint32_t pid = 0;
    int secondOfDay = 0;  // local time of day of the line
    int millisecond = 0;
};

// The header of a line (without its CR LF), or nothing when the line has none.
std::optional<LogLineHeader> ParseLogLineHeader(std::string_view line);

// The level number of a level name as the header shows it ("FATAL" 1 ..
// "DEBUG" 6, "DISABLE" 0), or -1.
int LevelFromName(std::string_view name);

// A TIME for --since, as local time: "YYYY-MM-DD hh:mm[:ss]" (or with 'T'),
// "hh:mm[:ss]" (today), or an age "N" followed by s, m, h or d. False when
// the text is none of these.
bool ParseSinceTime(const std::string& text, std::time_t now, std::time_t& since);

struct ShowFilter {
    std::optional<int> maxLevel;  // --level N: levels 1..N
    std::optional<uint32_t> pid;
    std::optional<std::time_t> since;
    std::string grep;  // empty: every line
};

// Whether a line with this header, written at `when`, passes the filter.
// grep is tested on the whole line.
bool LinePasses(const ShowFilter& filter, const LogLineHeader& header, std::time_t when, std::string_view line);

}  // namespace kxlog

#endif
