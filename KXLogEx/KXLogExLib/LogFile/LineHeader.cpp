/*
 * Takes one log line apart into level, time, process, source and message, and maps level numbers
 * to syslog severities. ParseLineHeader walks the line from left to right, each group's closing
 * bracket giving the place where the next must open, and the first mismatch ends the parse. Fields
 * gather in a local view that reaches the caller only on success, so a failed parse leaves *pView
 * as it was.
 */
#include "LogFile/LineHeader.h"

namespace KXLOGEX {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An empty string fails. The callers' limit of ten digits also keeps the sum in ToU32 far from
// overflowing its 64 bits.
bool AllDigits(std::string_view s, size_t maxDigits) {
    if (s.empty() || s.size() > maxDigits) return false;
    for (char c : s)
        if (!IsDigit(c)) return false;
    return true;
}

// Expects digits only, as checked by AllDigits. Values too large are clamped: "4294967296" gives
// 4294967295.
uint32_t ToU32(std::string_view s) {
    uint64_t v = 0;
    for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
    return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// The index in the table is the level number. "Unknown" gives -1, which the parser accepts; -2
// makes it refuse the line.
int LevelNumber(std::string_view name) {
    static const char* const kNames[] = {"DISABLE", "FATAL", "ERROR", "WARN", "INFO", "TRACE", "DEBUG"};
    for (int i = 0; i < 7; ++i)
        if (name == kNames[i]) return i;
    return name == "Unknown" ? -1 : -2;
}

// Reads s[at + 1] unchecked, so the caller must have tested the length. Only digits are required,
// not a range: 99 passes.
bool TwoDigits(std::string_view s, size_t at, int* v) {
    if (!IsDigit(s[at]) || !IsDigit(s[at + 1])) return false;
    *v = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return true;
}

// "exe pid.tid   ": the last word is "pid.tid" (the name may hold spaces).
bool ProcessGroup(std::string_view group, LineHeaderView* v) {
    // Trailing padding has to go first, or rfind would stop at it: "my app 12.34  " gives exe "my
    // app", pid 12 and tid 34.
    group = Trim(group);
    const size_t space = group.rfind(' ');
    if (space == std::string_view::npos) return false;
    const std::string_view ids = group.substr(space + 1);
    const size_t dot = ids.find('.');
    if (dot == std::string_view::npos || !AllDigits(ids.substr(0, dot), 10) || !AllDigits(ids.substr(dot + 1), 10))
        return false;
    v->exe = Trim(group.substr(0, space));
    v->dwPid = ToU32(ids.substr(0, dot));
    v->dwTid = ToU32(ids.substr(dot + 1));
    return true;
}

// "mod->a.cpp@12@Run" gives module "mod", file "a.cpp", line "12" and function "Run"; line and
// function may be absent.
bool SourceGroup(std::string_view group, LineHeaderView* v) {
    const size_t arrow = group.find("->");
    if (arrow == std::string_view::npos) return false;
    v->module = group.substr(0, arrow);
    std::string_view rest = group.substr(arrow + 2);
    const size_t at = rest.find('@');
    v->file = rest.substr(0, at);
    if (at == std::string_view::npos) return true;
    rest = rest.substr(at + 1);
    const size_t at2 = rest.find('@');
    v->line = rest.substr(0, at2);
    if (!AllDigits(v->line, 10)) return false;
    if (at2 != std::string_view::npos) v->function = rest.substr(at2 + 1);
    return true;
}

}  // namespace

bool ParseLineHeader(std::string_view s, LineHeaderView* pView) {
    LineHeaderView v;
    if (s.size() < 2 || s[0] != '[') return false;
    const size_t levelClose = s.find(']');
    if (levelClose == std::string_view::npos || levelClose > 40) return false;
    std::string_view level = s.substr(1, levelClose - 1);
    const size_t dot = level.find('.');
    if (dot != std::string_view::npos) {
        const std::string_view keyParam = level.substr(dot + 1);
        const size_t dot2 = keyParam.find('.');
        if (dot2 == std::string_view::npos || !AllDigits(keyParam.substr(dot2 + 1), 10)) return false;
        v.key = keyParam.substr(0, dot2);
        v.param = keyParam.substr(dot2 + 1);
        level = level.substr(0, dot);
    }
    v.level = Trim(level);
    v.nLevel = LevelNumber(v.level);
    if (v.nLevel < -1) return false;
    // "[hh:mm:ss.mmm]"
    size_t pos = levelClose + 1;
    // The length test comes first because the fixed offsets rely on it; 15 also covers the next
    // group's '[' at pos + 14.
    if (s.size() < pos + 15 || s[pos] != '[' || s[pos + 3] != ':' || s[pos + 6] != ':' || s[pos + 9] != '.' ||
        s[pos + 13] != ']' || !TwoDigits(s, pos + 1, &v.nHour) || !TwoDigits(s, pos + 4, &v.nMinute) ||
        !TwoDigits(s, pos + 7, &v.nSecond) || !AllDigits(s.substr(pos + 10, 3), 3))
        return false;
    v.nMillisecond = static_cast<int>(ToU32(s.substr(pos + 10, 3)));
    pos += 14;
    if (s[pos] != '[') return false;
    // "[exe pid.tid]" ends at the first ']' that leaves a valid group.
    size_t close = pos;
    // An exe name may itself contain ']': for "[a]b.exe 12.34]" the group "a" fails, and the next
    // try, "a]b.exe 12.34", succeeds.
    bool found = false;
    while (!found && (close = s.find(']', close + 1)) != std::string_view::npos)
        found = ProcessGroup(s.substr(pos + 1, close - pos - 1), &v);
    if (!found || close + 1 >= s.size() || s[close + 1] != '[') return false;
    const size_t srcOpen = close + 1;
    // The first "]:" ends the source group, so a later one stays in the message.
    const size_t srcClose = s.find("]:", srcOpen);
    if (srcClose == std::string_view::npos || !SourceGroup(s.substr(srcOpen + 1, srcClose - srcOpen - 1), &v))
        return false;
    std::string_view msg = s.substr(srcClose + 2);
    while (!msg.empty() && msg.front() == ' ') msg.remove_prefix(1);
    v.message = msg;
    *pView = v;
    return true;
}

// Syslog counts downwards in urgency: FATAL becomes critical (2), while DISABLE and unknown levels
// become notice (5).
int SyslogSeverity(int nLevel) {
    switch (nLevel) {
        case 1: return 2;
        case 2: return 3;
        case 3: return 4;
        case 4: return 6;
        case 5:
        case 6: return 7;
        default: return 5;
    }
}

}  // namespace KXLOGEX
