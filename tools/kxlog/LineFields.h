// The fields of a log line's header, as the fleet's rulebase names them
// (level, key, param, time, exe, pid, tid, module, file, line, function,
// msg), and kxlog show --json's rendering of a line: one JSON object with a
// full RFC 3339 time and numbers as numbers.
#ifndef TOOLS_KXLOG_LINEFIELDS_H
#define TOOLS_KXLOG_LINEFIELDS_H

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kxlog {

struct LineFields {
    std::string level;  // "FATAL" .. "DEBUG", "DISABLE" or "Unknown"
    int levelNumber = -1;
    std::optional<std::string> key;  // the long header's statement key (hex)
    std::optional<uint64_t> param;
    int secondOfDay = 0;
    int millisecond = 0;
    std::string exe;
    uint32_t pid = 0;
    uint32_t tid = 0;
    std::string module;
    std::string file;
    std::optional<uint64_t> line;
    std::optional<std::string> function;
    std::string msg;
};

// The fields of a line (without its CR LF), or nothing when it has no header.
std::optional<LineFields> ParseLineFields(std::string_view line);

// "2025-03-07T14:05:09.001+01:00": the local day starting at dayStart plus
// the line's time of day, with the zone in effect then.
std::string Rfc3339Time(std::time_t dayStart, int secondOfDay, int millisecond);

// One line of kxlog show --json (ends with '\n'): the fields, the time as
// Rfc3339Time, and "source": the file's name.
std::string LineFieldsToJson(const LineFields& fields, const std::string& time, const std::string& source);

}  // namespace kxlog

#endif
