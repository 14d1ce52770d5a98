/*
 * Turns one log line into one journal entry and sends it as a single datagram. Open has to succeed
 * first, since Send returns false on a closed socket. Send rebuilds the member buffer m_entry on
 * each call, field by field through AppendField, with AppendNumber making the decimal text, so two
 * calls on one object must not overlap.
 */
#include "LogFile/JournalSink.h"


#include <cerrno>
#include <cstdio>
#include <cstring>

#include "DiagLog.h"

namespace KXLOGEX {

namespace {

// "NAME=value\n", or for a value holding a line feed the binary form:
// "NAME\n", its length as 64-bit little-endian, the value, "\n".
void AppendField(std::string& entry, const char* name, std::string_view value) {
    entry += name;
    if (value.find('\n') == std::string_view::npos) {
        entry += '=';
        entry.append(value.data(), value.size());
    } else {
        entry += '\n';
        uint64_t n = value.size();
        // Low byte first: a 300-byte value gives 0x2C, 0x01 and six zero bytes.
        for (int i = 0; i < 8; ++i, n >>= 8) entry += static_cast<char>(n & 0xFF);
        entry.append(value.data(), value.size());
    }
    entry += '\n';
}

void AppendNumber(std::string& entry, const char* name, uint64_t value) {
    char digits[24];
    int n = 0;
    // The body runs at least once, so 0 becomes "0"; 205 is stored as 5, 0, 2 and reversed below.
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    std::string text;
    while (n) text += digits[--n];
    AppendField(entry, name, text);
}

}  // namespace

bool CJournalSink::Open(const char* pszSocket) {
    const std::string path = pszSocket && *pszSocket ? pszSocket : kJournalSocket;
    return m_socket.Open(path);
}

bool CJournalSink::Send(const LineHeaderView& h, std::string_view message) {
    if (!m_socket.IsOpen()) return false;
    m_entry.clear();
    AppendField(m_entry, "MESSAGE", message);
    AppendNumber(m_entry, "PRIORITY", static_cast<uint64_t>(SyslogSeverity(h.nLevel)));
    AppendField(m_entry, "SYSLOG_IDENTIFIER", h.exe.empty() ? std::string_view("kxlog") : h.exe);
    AppendNumber(m_entry, "KX_PID", h.dwPid);
    AppendNumber(m_entry, "KX_TID", h.dwTid);
    AppendField(m_entry, "KX_LEVEL", h.level);
    AppendField(m_entry, "KX_MODULE", h.module);
    AppendField(m_entry, "CODE_FILE", h.file);
    // From here on an empty value leaves its field out; the fields above are sent even when empty.
    if (!h.line.empty()) AppendField(m_entry, "CODE_LINE", h.line);
    if (!h.function.empty()) AppendField(m_entry, "CODE_FUNC", h.function);
    if (!h.key.empty()) AppendField(m_entry, "KX_KEY", h.key);
    if (!h.param.empty()) AppendField(m_entry, "KX_PARAM", h.param);
    char time[16];
    const int n = std::snprintf(time, sizeof time, "%02d:%02d:%02d.%03d", h.nHour, h.nMinute, h.nSecond,
                                h.nMillisecond);
    // A result of 16 or more means the text was cut; the entry then goes out without this field.
    if (n > 0 && static_cast<size_t>(n) < sizeof time) AppendField(m_entry, "KX_TIME", std::string_view(time, n));
    if (!m_socket.Send(m_entry.data(), m_entry.size())) {
        // Only a refused send counts as a drop, not a closed socket; later drops raise the count
        // without another message.
        if (m_dwDropped++ == 0)
            KXDIAG(2, u"CJournalSink::Send the journal took no entry (errno %d); entries are dropped while it does not",
                   errno);
        return false;
    }
    return true;
}

}  // namespace KXLOGEX
