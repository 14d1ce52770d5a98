/*
 * Turns one drained log line into one syslog datagram. Open picks the socket path and stores the
 * host name that Format later writes. Send has Format build the whole text, keeps it in m_message
 * and hands it to the socket in a single call. The Append helpers extend the same string in place,
 * so the order of calls in Format is the field order of the message.
 */
#include "LogFile/SyslogSink.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "DiagLog.h"

namespace KXLOGEX {

namespace {

constexpr int kFacilityUser = 1;

// PRINTUSASCII without spaces, at most `max` characters; "-" for none.
void AppendToken(std::string& out, std::string_view text, size_t max) {
    if (text.empty()) {
        out += '-';
        return;
    }
    // Bytes outside 33..126 become '_', because a space would end the header field early: "my app"
    // is written as "my_app".
    for (size_t i = 0; i < text.size() && i < max; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out += c > 32 && c < 127 ? static_cast<char>(c) : '_';
    }
}

void AppendParam(std::string& out, const char* name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    for (char c : value) {
        // A bare quote would end the value and a bare ] the whole element, so a]b goes out as
        // a\]b.
        if (c == '"' || c == '\\' || c == ']') out += '\\';
        out += c;
    }
    out += '"';
}

void AppendParamNumber(std::string& out, const char* name, uint32_t value) {
    char digits[12];
    std::snprintf(digits, sizeof digits, "%u", value);
    AppendParam(out, name, digits);
}

// The header's time of day on the date it most likely has: today's, or
// yesterday's for a time more than an hour ahead of the clock (a line
// logged just before midnight and drained after it).
void AppendTimestamp(std::string& out, const LineHeaderView& h, std::time_t now) {
    std::tm tm{};
    localtime_r(&now, &tm);
    tm.tm_hour = h.nHour;
    tm.tm_min = h.nMinute;
    tm.tm_sec = h.nSecond;
    tm.tm_isdst = -1;
    std::time_t when = std::mktime(&tm);
    // With the clock at 00:00:05, a header time of 23:59:58 lands almost a day ahead on today's
    // date and so moves to yesterday.
    if (when > now + 3600) {
        localtime_r(&now, &tm);
        // On the first of a month this gives day 0, which mktime turns into the last day of the
        // month before.
        tm.tm_mday -= 1;
        tm.tm_hour = h.nHour;
        tm.tm_min = h.nMinute;
        tm.tm_sec = h.nSecond;
        tm.tm_isdst = -1;
        when = std::mktime(&tm);
    }
    localtime_r(&when, &tm);
    const int offset = static_cast<int>(tm.tm_gmtoff % 86400);
    // The sign is printed on its own, so the divisions need the magnitude: -12600 seconds gives
    // -03:30.
    const int abs = offset < 0 ? -offset : offset;
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, h.nMillisecond, offset < 0 ? '-' : '+', abs / 3600,
                  abs / 60 % 60);
    out += text;
}

}  // namespace

bool CSyslogSink::Open(const char* pszSocket) {
    const std::string path = pszSocket && *pszSocket ? pszSocket : kSyslogSocket;
    char host[256] = {};
    // The last byte stays zero, so a host name cut to fit is still terminated.
    if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) std::strcpy(host, "-");
    m_host = host;
    return m_socket.Open(path);
}

std::string CSyslogSink::Format(const LineHeaderView& h, std::string_view message, std::time_t now) {
    std::string out;
    out.reserve(256 + message.size());
    char pri[16];
    // A severity of 3 gives 1 * 8 + 3, written as <11>1, where the final 1 is the protocol
    // version.
    std::snprintf(pri, sizeof pri, "<%d>1 ", kFacilityUser * 8 + SyslogSeverity(h.nLevel));
    out += pri;
    AppendTimestamp(out, h, now);
    out += ' ';
    AppendToken(out, m_host, 255);
    out += ' ';
    AppendToken(out, h.exe, 48);
    out += ' ';
    char pid[12];
    std::snprintf(pid, sizeof pid, "%u", h.dwPid);
    out += pid;
    out += " - [";
    out += kSyslogSdId;
    AppendParam(out, "level", h.level);
    AppendParamNumber(out, "tid", h.dwTid);
    AppendParam(out, "module", h.module);
    AppendParam(out, "file", h.file);
    if (!h.line.empty()) AppendParam(out, "line", h.line);
    if (!h.function.empty()) AppendParam(out, "func", h.function);
    if (!h.key.empty()) AppendParam(out, "key", h.key);
    if (!h.param.empty()) AppendParam(out, "param", h.param);
    out += "] ";
    out.append(message.data(), message.size());
    return out;
}

bool CSyslogSink::Send(const LineHeaderView& h, std::string_view message) {
    if (!m_socket.IsOpen()) return false;
    m_message = Format(h, message, std::time(nullptr));
    if (!m_socket.Send(m_message.data(), m_message.size())) {
        // Only the first drop writes a diagnostic; later ones just raise the count. A send on a
        // closed socket returns earlier and is not counted.
        if (m_dwDropped++ == 0)
            KXDIAG(2, u"CSyslogSink::Send the syslog socket took no message (errno %d); messages are dropped while it "
                      u"does not",
                   errno);
        return false;
    }
    return true;
}

}  // namespace KXLOGEX
