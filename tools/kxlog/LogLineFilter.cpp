/*
 * Recognises the header of a log line, reads the time given to --since, and decides whether a line
 * passes the filter. ParseLogLineHeader moves one position through the line with Expect and
 * ReadNumber, then leaves the process group to ReadProcessGroup, which searches backwards from
 * each closing bracket. LinePasses takes the parsed header together with the line's absolute time,
 * which the caller supplies because the header holds only a time of day. The functions keep no
 * state between calls.
 */
#include "LogLineFilter.h"

#include <cstdlib>
#include <cstring>

namespace kxlog {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of 1..maxDigits decimal digits at pos.
bool ReadNumber(std::string_view s, size_t& pos, size_t maxDigits, uint64_t& value) {
    // Digits beyond maxDigits are left unread, and the caller's next Expect fails on them: of
    // "123:" with a limit of 2, "12" is read and '3' is not the expected ':'.
    size_t n = 0;
    value = 0;
    while (pos < s.size() && IsDigit(s[pos]) && n < maxDigits) {
        value = value * 10 + static_cast<uint64_t>(s[pos] - '0');
        ++pos;
        ++n;
    }
    return n > 0;
}

bool Expect(std::string_view s, size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

// "[exe pid.tid]" starting at open: the process id. The executable's name may
// hold spaces and brackets, so the group ends at the first ']' before which
// stand a space, the pid (right-aligned), '.', the thread id and padding.
bool ReadProcessGroup(std::string_view s, size_t open, uint32_t& pid, size_t& after) {
    // For "[my app 12.34  ]" the scan steps back over the padding, then over "34" to the '.', then
    // over "12" to the space. A ']' inside the name fails one of these tests and the next one is
    // tried.
    for (size_t close = s.find(']', open + 1); close != std::string_view::npos; close = s.find(']', close + 1)) {
        size_t e = close;
        while (e > open + 1 && s[e - 1] == ' ') --e;
        size_t b = e;
        while (b > open + 1 && IsDigit(s[b - 1])) --b;
        if (b == e || b <= open + 1 || s[b - 1] != '.') continue;
        size_t pe = b - 1;
        size_t pb = pe;
        while (pb > open + 1 && IsDigit(s[pb - 1])) --pb;
        if (pb == pe || pb <= open + 1 || s[pb - 1] != ' ') continue;
        // Ten digits are enough for 4294967295, and no ten-digit number overflows strtoull; the
        // range test below refuses the rest.
        if (pe - pb > 10) continue;
        const uint64_t v = std::strtoull(std::string(s.substr(pb, pe - pb)).c_str(), nullptr, 10);
        if (v > 0xFFFFFFFFull) continue;
        pid = static_cast<uint32_t>(v);
        after = close + 1;
        return true;
    }
    return false;
}

}  // namespace

int LevelFromName(std::string_view name) {
    // The index in this table is the level number, so the order matters.
    static const char* const kNames[] = {"DISABLE", "FATAL", "ERROR", "WARN", "INFO", "TRACE", "DEBUG"};
    for (int i = 0; i < 7; ++i)
        if (name == kNames[i]) return i;
    return -1;
}

std::optional<LogLineHeader> ParseLogLineHeader(std::string_view s) {
    LogLineHeader h;
    size_t pos = 0;
    if (!Expect(s, pos, '[')) return std::nullopt;
    // Level name, right-aligned in 5 columns; the long form adds ".key.param".
    const size_t levelEnd = s.find_first_of(".]", pos);
    // The limits on the length here and on the key part below keep text that merely starts with
    // '[' from passing as a header.
    if (levelEnd == std::string_view::npos || levelEnd - pos > 16) return std::nullopt;
    std::string_view name = s.substr(pos, levelEnd - pos);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    // Tested before the table, since LevelFromName's -1 means "no such name" and would refuse the
    // line. "[SYSTEM_CRC]" is refused that way.
    if (name == "Unknown") h.level = -1;
    else if ((h.level = LevelFromName(name)) < 0) return std::nullopt;
    // In the short form levelEnd is this ']' already and the distance is 0; in the long form it
    // covers ".key.param".
    pos = s.find(']', levelEnd);
    if (pos == std::string_view::npos || pos - levelEnd > 24) return std::nullopt;
    ++pos;
    uint64_t hh, mm, ss, ms;
    if (!Expect(s, pos, '[') || !ReadNumber(s, pos, 2, hh) || !Expect(s, pos, ':') || !ReadNumber(s, pos, 2, mm) ||
        !Expect(s, pos, ':') || !ReadNumber(s, pos, 2, ss) || !Expect(s, pos, '.') || !ReadNumber(s, pos, 3, ms) ||
        !Expect(s, pos, ']'))
        return std::nullopt;
    // A second of 60 is allowed, as in a leap second, so secondOfDay can reach 86400.
    if (hh > 23 || mm > 59 || ss > 60) return std::nullopt;
    h.secondOfDay = static_cast<int>(hh * 3600 + mm * 60 + ss);
    h.millisecond = static_cast<int>(ms);
    if (pos >= s.size() || s[pos] != '[') return std::nullopt;
    size_t after = 0;
    if (!ReadProcessGroup(s, pos, h.pid, after)) return std::nullopt;
    return h;
}

bool ParseSinceTime(const std::string& text, std::time_t now, std::time_t& since) {
    if (text.empty()) return false;
    // An age: N followed by a unit.
    const char unit = text.back();
    const std::string digits = text.substr(0, text.size() - 1);
    // "10m" splits into "10" and 'm' and means 600 seconds before now. At most 9 digits keep the
    // product with 86400 well inside a long long.
    if (!digits.empty() && digits.size() <= 9 && std::strchr("smhd", unit) &&
        digits.find_first_not_of("0123456789") == std::string::npos) {
        const long long n = std::atoll(digits.c_str());
        const long long scale = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : 86400;
        since = now - static_cast<std::time_t>(n * scale);
        return true;
    }
    std::tm today{};
    localtime_r(&now, &today);
    static const char* const kForms[] = {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M",
                                         "%Y-%m-%dT%H:%M",    "%H:%M:%S",          "%H:%M"};
    for (const char* form : kForms) {
        // Each form starts from a fresh copy, because a failed strptime may have filled in some
        // fields already.
        std::tm parsed = today;  // a time of day alone means today
        // The forms without seconds would otherwise keep the seconds of now.
        parsed.tm_sec = 0;
        const char* rest = strptime(text.c_str(), form, &parsed);
        // A form counts only when it uses up the whole text: "2025-03-07 14:05" fails the first
        // form for want of seconds and matches the third.
        if (!rest || *rest != 0) continue;
        parsed.tm_isdst = -1;
        const std::time_t t = std::mktime(&parsed);
        if (t == static_cast<std::time_t>(-1)) return false;
        since = t;
        return true;
    }
    return false;
}

bool LinePasses(const ShowFilter& f, const LogLineHeader& h, std::time_t when, std::string_view line) {
    // With a level limit, DISABLE (0) and "Unknown" (-1) lines are dropped too; without one they
    // pass.
    if (f.maxLevel && (h.level < 1 || h.level > *f.maxLevel)) return false;
    if (f.pid && h.pid != *f.pid) return false;
    if (f.since && when < *f.since) return false;
    if (!f.grep.empty() && line.find(f.grep) == std::string_view::npos) return false;
    return true;
}

}  // namespace kxlog
