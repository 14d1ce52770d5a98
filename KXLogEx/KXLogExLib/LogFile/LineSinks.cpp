#include "LogFile/LineSinks.h"

#include "ShareLogFile/ShareLogFile.h"

namespace KXLOGEX {

namespace {

// A line the loggers write is at most 12288 bytes; a longer one is cut.
constexpr size_t kMaxLineBytes = 65536;

}  // namespace

bool CLineSinks::s_bActive = false;

CLineSinks& CLineSinks::Instance() {
    static CLineSinks sinks;
    return sinks;
}

bool CLineSinks::EnableJournal(const char* pszSocket) {
    if (!m_journal.Open(pszSocket)) return false;
    __atomic_store_n(&s_bActive, true, __ATOMIC_RELEASE);
    return true;
}

bool CLineSinks::EnableSyslog(const char* pszSocket) {
    if (!m_syslog.Open(pszSocket)) return false;
    __atomic_store_n(&s_bActive, true, __ATOMIC_RELEASE);
    return true;
}

void CLineSinks::Chunk(uint32_t dwEndPos, const void* pData, uint32_t cbData) {
    const char* p = static_cast<const char*>(pData);
    if (m_bSentEnd) {
        // Text up to m_dwSentEnd went out already (a triggered save reads a
        // window of older text again). A position far behind is the ring's
        // counter re-based near its wrap: new text.
        const uint32_t behind = m_dwSentEnd - dwEndPos;
        if (behind < 2 * kShareLogMaxLogSize) return;
        const uint32_t overlap = m_dwSentEnd - (dwEndPos - cbData);
        if (overlap < cbData) {
            p += overlap;
            cbData -= overlap;
        }
    }
    m_dwSentEnd = dwEndPos;
    m_bSentEnd = true;
    std::string_view text(p, cbData);
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        if (nl == std::string_view::npos) {
            if (m_partial.size() + text.size() <= kMaxLineBytes) m_partial.append(text.data(), text.size());
            break;
        }
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        if (!m_partial.empty()) {
            if (m_partial.size() + line.size() <= kMaxLineBytes) m_partial.append(line.data(), line.size());
            std::string whole;
            whole.swap(m_partial);
            Line(whole);
        } else {
            Line(line);
        }
    }
    // The lines that go with a line come in the same write: the record is
    // complete at the end of the chunk.
    Flush();
}

void CLineSinks::Line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    LineHeaderView view;
    if (ParseLineHeader(line, &view)) {
        Flush();
        m_headerLine.assign(line.data(), line.size());
        ParseLineHeader(m_headerLine, &m_header);
        m_message.assign(m_header.message.data(), m_header.message.size());
        m_bRecord = true;
        m_bHaveHeader = true;
        return;
    }
    // A continuation line (marked with a tab) or a trigger's CMD line.
    if (!line.empty() && line.front() == '\t') line.remove_prefix(1);
    if (m_bRecord) {
        m_message += '\n';
        m_message.append(line.data(), line.size());
    } else if (m_bHaveHeader) {
        // Its line went out with an earlier chunk: sent with that line's fields.
        m_message.assign(line.data(), line.size());
        m_bRecord = true;
    }
}

void CLineSinks::Flush() {
    if (!m_bRecord) return;
    m_bRecord = false;
    if (m_journal.IsOpen()) m_journal.Send(m_header, m_message);
    if (m_syslog.IsOpen()) m_syslog.Send(m_header, m_message);
    ++m_dwSent;
}

}  // namespace KXLOGEX
