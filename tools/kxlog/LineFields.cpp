/*
 * Splits a log line into named fields and renders them as a JSON line. ParseLineFields first lets
 * ParseLogLineHeader check the level and the time, then walks the bracketed groups from left to
 * right, with ProcessGroup and SourceGroup filling the same LineFields; a group that does not fit
 * makes the whole result empty. Rfc3339Time builds the time text separately, because a line holds
 * only a time of day, and LineFieldsToJson takes that text ready-made.
 */
#include "LineFields.h"

#include <json/json.h>

#include <cstdio>
#include <cstdlib>

#include "LogLineFilter.h"

namespace kxlog {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool Number(std::string_view s, uint64_t& value) {
    // The largest 19-digit number, 9999999999999999999, is below 2^64, so the loop cannot overflow
    // and needs no check of its own.
    if (s.empty() || s.size() > 19) return false;
    value = 0;
    for (char c : s) {
        if (!IsDigit(c)) return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// "exe pid.tid   " (the executable's name may hold spaces): the last word
// is "pid.tid".
bool ProcessGroup(std::string_view group, LineFields& f) {
    group = Trim(group);
    // In "my app   12.34" the last space stands before "12.34"; trimming what precedes it gives
    // "my app".
    const size_t space = group.rfind(' ');
    if (space == std::string_view::npos) return false;
    const std::string_view ids = group.substr(space + 1);
    const size_t dot = ids.find('.');
    uint64_t pid = 0, tid = 0;
    if (dot == std::string_view::npos || !Number(ids.substr(0, dot), pid) || !Number(ids.substr(dot + 1), tid) ||
        pid > 0xFFFFFFFFu || tid > 0xFFFFFFFFu)
        return false;
    // Fields are written only after both ids proved valid, so a failed try at an earlier ']'
    // leaves no trace in f.
    f.exe = std::string(Trim(group.substr(0, space)));
    f.pid = static_cast<uint32_t>(pid);
    f.tid = static_cast<uint32_t>(tid);
    return true;
}

// "module->file@line@function".
bool SourceGroup(std::string_view group, LineFields& f) {
    const size_t arrow = group.find("->");
    if (arrow == std::string_view::npos) return false;
    f.module = std::string(group.substr(0, arrow));
    std::string_view rest = group.substr(arrow + 2);
    const size_t at = rest.find('@');
    // Without an '@', at is npos and substr takes all that is left: the file alone, with line and
    // function unset.
    f.file = std::string(rest.substr(0, at));
    if (at == std::string_view::npos) return true;
    rest = rest.substr(at + 1);
    const size_t at2 = rest.find('@');
    uint64_t line = 0;
    if (!Number(rest.substr(0, at2), line)) return false;
    f.line = line;
    if (at2 != std::string_view::npos) f.function = std::string(rest.substr(at2 + 1));
    return true;
}

}  // namespace

std::optional<LineFields> ParseLineFields(std::string_view s) {
    // Success here guarantees the '[' at the start and a ']' after the level, which the searches
    // and substr calls below rely on.
    const std::optional<LogLineHeader> h = ParseLogLineHeader(s);
    if (!h) return std::nullopt;
    LineFields f;
    f.levelNumber = h->level;
    f.secondOfDay = h->secondOfDay;
    f.millisecond = h->millisecond;
    // [LEVEL] or [LEVEL.key.param]
    const size_t levelClose = s.find(']');
    std::string_view level = s.substr(1, levelClose - 1);
    const size_t dot = level.find('.');
    if (dot != std::string_view::npos) {
        const std::string_view keyParam = level.substr(dot + 1);
        const size_t dot2 = keyParam.find('.');
        uint64_t param = 0;
        // The long form needs both parts: "[ INFO.1A2B.7]" gives level "INFO", key "1A2B" and
        // param 7, while a key without a param is refused.
        if (dot2 == std::string_view::npos || !Number(keyParam.substr(dot2 + 1), param)) return std::nullopt;
        f.key = std::string(keyParam.substr(0, dot2));
        f.param = param;
        level = level.substr(0, dot);
    }
    f.level = std::string(Trim(level));
    // [hh:mm:ss.mmm] is 14 bytes; then "[exe pid.tid]": it ends at the first
    // ']' that leaves a valid group (the name may hold brackets).
    size_t pos = levelClose + 1 + 14;
    // In "[ INFO][14:05:09.001][app 12.34]" the first ']' is at 6, so the process group opens at 6
    // + 1 + 14 = 21.
    if (pos >= s.size() || s[pos] != '[') return std::nullopt;
    size_t close = pos;
    bool found = false;
    // For "[a]b 12.34]" the first ']' leaves "a", which has no ids; the second leaves "a]b 12.34"
    // and is taken.
    while ((close = s.find(']', close + 1)) != std::string_view::npos)
        if (ProcessGroup(s.substr(pos + 1, close - pos - 1), f)) {
            found = true;
            break;
        }
    if (!found || close + 1 >= s.size() || s[close + 1] != '[') return std::nullopt;
    // [module->file@line@function]: ends at the "]:" before the message.
    const size_t srcOpen = close + 1;
    const size_t srcClose = s.find("]:", srcOpen);
    if (srcClose == std::string_view::npos || !SourceGroup(s.substr(srcOpen + 1, srcClose - srcOpen - 1), f))
        return std::nullopt;
    std::string_view msg = s.substr(srcClose + 2);
    while (!msg.empty() && msg.front() == ' ') msg.remove_prefix(1);
    f.msg = std::string(msg);
    return f;
}

std::string Rfc3339Time(std::time_t dayStart, int secondOfDay, int millisecond) {
    // Through the calendar: a day with a change of the clocks has 23 or 25 hours.
    std::tm day{};
    localtime_r(&dayStart, &day);
    // 50709 seconds, for example, split into 14:05:09.
    day.tm_hour = secondOfDay / 3600;
    day.tm_min = secondOfDay / 60 % 60;
    day.tm_sec = secondOfDay % 60;
    // Lets mktime work out whether summer time holds at this hour; the flag from midnight may be
    // wrong after a change of the clocks.
    day.tm_isdst = -1;
    const std::time_t when = std::mktime(&day);
    std::tm tm{};
    // Converted back to get the offset in force at that moment and the date and time as mktime
    // normalised them.
    localtime_r(&when, &tm);
    const int offset = static_cast<int>(tm.tm_gmtoff % 86400);
    // The sign is printed once, apart from the digits: an offset of -12600 seconds gives "-03:30".
    const int abs = offset < 0 ? -offset : offset;
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millisecond, offset < 0 ? '-' : '+',
                  abs / 3600, abs / 60 % 60);
    return text;
}

std::string LineFieldsToJson(const LineFields& f, const std::string& time, const std::string& source) {
    Json::Value v(Json::objectValue);
    v["time"] = time;
    v["level"] = f.level;
    v["severity"] = f.levelNumber;
    // Optional fields that are not set are left out of the object, not written as null.
    if (f.key) v["key"] = *f.key;
    if (f.param) v["param"] = static_cast<Json::UInt64>(*f.param);
    v["exe"] = f.exe;
    v["pid"] = f.pid;
    v["tid"] = f.tid;
    v["module"] = f.module;
    v["file"] = f.file;
    if (f.line) v["line"] = static_cast<Json::UInt64>(*f.line);
    if (f.function) v["function"] = *f.function;
    v["msg"] = f.msg;
    v["source"] = source;
    Json::StreamWriterBuilder builder;
    // No indentation keeps the object on one line; a line break inside msg is escaped by the
    // writer.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, v) + "\n";
}

}  // namespace kxlog
