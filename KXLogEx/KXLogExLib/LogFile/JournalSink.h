// The monitor's journald output: every line it drains as one entry of the
// systemd journal, through the journal's native protocol (one datagram of
// "FIELD=value" lines to /run/systemd/journal/socket), with the line's
// header as fields: PRIORITY from the level, SYSLOG_IDENTIFIER the
// executable, KX_PID and KX_TID, CODE_FILE, CODE_LINE, CODE_FUNC, KX_MODULE,
// KX_LEVEL, KX_KEY and KX_PARAM of the long header, KX_TIME the header's
// time. Never blocks: a full socket drops the entry (counted).
#ifndef KXLOGEX_LOGFILE_JOURNALSINK_H
#define KXLOGEX_LOGFILE_JOURNALSINK_H

#include <cstdint>
#include <string>
#include <string_view>

#include "LogFile/LineHeader.h"
#include "platform/UnixDatagram.h"

namespace KXLOGEX {

constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

class CJournalSink {
public:
    // A datagram socket for the journal's socket at the path; false when no
    // socket can be made or the path does not fit.
    bool Open(const char* pszSocket);
    bool IsOpen() const { return m_socket.IsOpen(); }
    // One entry: the header's fields and the message (with the lines that
    // go with it, joined by line feeds).
    bool Send(const LineHeaderView& header, std::string_view message);
    uint32_t GetDropped() const { return m_dwDropped; }

private:
    plat::UnixDatagram m_socket;
    std::string m_entry;
    uint32_t m_dwDropped = 0;
};

}  // namespace KXLOGEX

#endif
