// The monitor's syslog output: every line it drains as one RFC 5424 message
// on a local datagram socket (/dev/log unless another is given), with the
// severity from the line's level (facility user), the executable as
// APP-NAME, the process as PROCID and the header's fields as structured
// data [kxlog@32473 level= tid= module= file= line= func= key= param=].
// The time stamp is the header's time of day on the monitor's date, with its
// zone. Never blocks: a full socket drops the message (counted).
#ifndef KXLOGEX_LOGFILE_SYSLOGSINK_H
#define KXLOGEX_LOGFILE_SYSLOGSINK_H

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "LogFile/LineHeader.h"
#include "platform/UnixDatagram.h"

namespace KXLOGEX {

constexpr char kSyslogSocket[] = "/dev/log";
// The SD-ID of the fields (32473: the enterprise number kept for examples).
constexpr char kSyslogSdId[] = "kxlog@32473";

class CSyslogSink {
public:
    bool Open(const char* pszSocket);
    bool IsOpen() const { return m_socket.IsOpen(); }
    bool Send(const LineHeaderView& header, std::string_view message);
    uint32_t GetDropped() const { return m_dwDropped; }

    // The message Send would write for a line seen at `now` (for tests).
    std::string Format(const LineHeaderView& header, std::string_view message, std::time_t now);

private:
    plat::UnixDatagram m_socket;
    std::string m_host;
    std::string m_message;
    uint32_t m_dwDropped = 0;
};

}  // namespace KXLOGEX

#endif
