// The monitor's outputs besides its log files, each off until turned on
// (kxlog monitor --journal, --syslog[=SOCKET]): the drain hands them the
// text it writes into the current file, chunk by chunk; they cut it into
// lines, take the header's fields, keep the lines without a header (a
// message's own line breaks, a trigger's CMD line) with their line, and send
// each line once. A save that reads older ring text again sends nothing
// twice. Only the monitor thread calls Chunk.
#ifndef KXLOGEX_LOGFILE_LINESINKS_H
#define KXLOGEX_LOGFILE_LINESINKS_H

#include <cstdint>
#include <string>
#include <string_view>

#include "LogFile/JournalSink.h"
#include "LogFile/LineHeader.h"
#include "LogFile/SyslogSink.h"

namespace KXLOGEX {

class CLineSinks {
public:
    static CLineSinks& Instance();

    // Before the monitor starts. False when the socket cannot be made.
    bool EnableJournal(const char* pszSocket);
    bool EnableSyslog(const char* pszSocket);

    // Whether any output is on (cheap: one load).
    static bool Active() { return __atomic_load_n(&s_bActive, __ATOMIC_ACQUIRE); }

    // The cbData bytes of ring text that end at ring position dwEndPos.
    void Chunk(uint32_t dwEndPos, const void* pData, uint32_t cbData);

    uint32_t GetSent() const { return m_dwSent; }

private:
    CLineSinks() = default;
    void Line(std::string_view line);
    void Flush();

    static bool s_bActive;
    CJournalSink m_journal;
    CSyslogSink m_syslog;
    std::string m_partial;     // the start of a line the chunk cut
    std::string m_headerLine;  // the record being collected: its header line
    std::string m_message;     // and its message with the lines that go with it
    LineHeaderView m_header;   // views into m_headerLine
    bool m_bRecord = false;
    bool m_bHaveHeader = false;  // m_header holds the last header seen
    uint32_t m_dwSentEnd = 0;    // ring position up to which text was handed on
    bool m_bSentEnd = false;
    uint32_t m_dwSent = 0;
};

// The drain's one call: hands a chunk on when an output is on.
inline void SinkChunk(uint32_t dwEndPos, const void* pData, uint32_t cbData) {
    if (CLineSinks::Active()) CLineSinks::Instance().Chunk(dwEndPos, pData, cbData);
}

}  // namespace KXLOGEX

#endif
