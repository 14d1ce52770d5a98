// The lines in which the monitor says that log text was lost: one kind per
// cause, each in the loggers' own line header (level WARN, module
// KXLogMonitor) so every reader of the files parses them, for example
//   [ WARN][12:00:01.250][kxlog 1234.1240 ][KXLogMonitor->ShareLogDrain.cpp]: (padded to 80)
//   12345 bytes of log text lost (overtaken by the writers), 3 more suppressed
// (one line). At most one line a second per cause: losses in between are
// added up and said in the next line with how many were folded into it.
// Only the monitor's thread uses the notes; no lock.
#ifndef KXLOGEX_LOGFILE_LOSSNOTES_H
#define KXLOGEX_LOGFILE_LOSSNOTES_H

#include <cstdint>

namespace KXLOGEX {

enum class LossCause : uint32_t {
    kOvertaken = 0,    // the writers came round the ring before the monitor read it
    kDiskFull,         // the file system had no room for the text
    kFolderGone,       // the log folder was deleted or replaced
    kFolderReadOnly,   // the log folder or file refused the write
    kWriterTooSlow,    // a writer reserved room and did not finish its line in time
    kStoppedBacklog,   // a stopping monitor could neither write nor hand on its backlog
    kInvalidText,      // bytes that are not a logger's line (not UTF-8, no line header)
    kCount
};

// The cause as the loss line names it.
const char* LossCauseText(LossCause eCause);

class CLossNotes {
public:
    static constexpr uint32_t kIntervalMs = 1000;
    // Longest loss line.
    static constexpr uint32_t kMaxLine = 256;

    CLossNotes();
    // cb bytes lost for that cause (0 is ignored).
    void Add(LossCause eCause, uint64_t cb);
    // Whether a line is due at tick dwNow (bAll: every cause with a loss,
    // whatever the interval, as when the file is about to close).
    bool Due(uint32_t dwNow, bool bAll) const;
    // Formats the next due line into pLine (kMaxLine bytes) and marks it
    // said; its length, 0 when none is due.
    uint32_t Take(uint32_t dwNow, bool bAll, char* pLine);
    // Losses added and not yet said, in bytes.
    uint64_t PendingBytes() const;

private:
    struct Cause {
        uint64_t qwBytes;   // lost since the last line
        uint32_t dwEvents;  // losses folded into the next line
        uint32_t dwLastTick;
        bool bSaid;         // a line was written (dwLastTick valid)
    };
    Cause m_aCauses[static_cast<uint32_t>(LossCause::kCount)];
};

// One loss line in the loggers' header form, with CR LF, into pLine
// (CLossNotes::kMaxLine bytes); its length.
uint32_t FormatLossLine(char* pLine, uint64_t cbLost, LossCause eCause, uint32_t dwSuppressed);

}  // namespace KXLOGEX

#endif
