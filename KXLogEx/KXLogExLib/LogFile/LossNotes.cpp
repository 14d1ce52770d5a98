/*
 * Adds up lost log text per cause and turns a cause's total into one finished WARN line at a
 * limited rate. Add feeds a slot indexed by the cause, Due tells whether some slot may speak, and
 * Take formats one such slot through FormatLossLine and empties it. Take gives at most one line
 * per call, lowest cause value first, so a caller repeats it until it returns 0. Due and Take test
 * the same condition and must change together.
 */
#include "LogFile/LossNotes.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "LogUtils/TextUtils.h"
#include "ShareLogger/LogLineFormat.h"
#include "platform/Time.h"

namespace KXLOGEX {

const char* LossCauseText(LossCause eCause) {
    switch (eCause) {
        case LossCause::kOvertaken: return "overtaken by the writers";
        case LossCause::kDiskFull: return "disk full";
        case LossCause::kFolderGone: return "log folder gone";
        case LossCause::kFolderReadOnly: return "log folder read-only";
        case LossCause::kWriterTooSlow: return "a writer did not finish its line in time";
        case LossCause::kStoppedBacklog: return "the monitor stopped with a backlog";
        case LossCause::kInvalidText: return "invalid text dropped";
        default: return "unknown cause";
    }
}

uint32_t FormatLossLine(char* pLine, uint64_t cbLost, LossCause eCause, uint32_t dwSuppressed) {
    plat::SYSTEMTIME t{};
    plat::GetLocalTime(&t);
    // The executable's name in UTF-8, cut so the line stays short.
    char szExe[64];
    int cbExe = KXLogUtils::ToUtf8(ExeFileName(), -1, szExe, static_cast<int>(sizeof(szExe)) - 1);
    if (cbExe < 0) cbExe = 0;
    szExe[cbExe] = 0;
    // The short header form without function and line, padded to 80.
    int n = std::snprintf(pLine, CLossNotes::kMaxLine, "[%5s][%02u:%02u:%02u.%03u][%s %5u.%-5u][%s->%s]: ", "WARN",
                          unsigned{t.wHour}, unsigned{t.wMinute}, unsigned{t.wSecond}, unsigned{t.wMilliseconds}, szExe,
                          plat::GetCurrentProcessId(), plat::GetCurrentThreadId(), "KXLogMonitor", "ShareLogDrain.cpp");
    // snprintf returns the length it wanted, so kMaxLine or more means the text was cut; 0 goes
    // back rather than a line without its CR LF.
    if (n <= 0 || n >= static_cast<int>(CLossNotes::kMaxLine)) return 0;
    while (n < 80) pLine[n++] = ' ';
    // The padding overwrote the terminator; this call goes on at n and sets it again. A five-byte
    // name with ids of up to five digits makes a 75-byte header, so five spaces came before.
    const int m = dwSuppressed
                      ? std::snprintf(pLine + n, CLossNotes::kMaxLine - n,
                                      "%" PRIu64 " bytes of log text lost (%s), %u more suppressed\r\n", cbLost,
                                      LossCauseText(eCause), dwSuppressed)
                      : std::snprintf(pLine + n, CLossNotes::kMaxLine - n, "%" PRIu64 " bytes of log text lost (%s)\r\n",
                                      cbLost, LossCauseText(eCause));
    if (m <= 0 || m >= static_cast<int>(CLossNotes::kMaxLine) - n) return 0;
    return static_cast<uint32_t>(n + m);
}

CLossNotes::CLossNotes() : m_aCauses{} {}

void CLossNotes::Add(LossCause eCause, uint64_t cb) {
    const uint32_t i = static_cast<uint32_t>(eCause);
    // kCount is the array's size, not a slot: it and larger values would index past the end.
    if (cb == 0 || i >= static_cast<uint32_t>(LossCause::kCount)) return;
    m_aCauses[i].qwBytes += cb;
    ++m_aCauses[i].dwEvents;
}

bool CLossNotes::Due(uint32_t dwNow, bool bAll) const {
    // The unsigned difference holds across the tick counter's wrap: last tick 0xFFFFFF38 and now
    // 200 give 400 ms, not yet due.
    for (const Cause& c : m_aCauses)
        if (c.dwEvents && (bAll || !c.bSaid || dwNow - c.dwLastTick >= kIntervalMs)) return true;
    return false;
}

uint32_t CLossNotes::Take(uint32_t dwNow, bool bAll, char* pLine) {
    for (uint32_t i = 0; i < static_cast<uint32_t>(LossCause::kCount); ++i) {
        Cause& c = m_aCauses[i];
        if (!c.dwEvents || !(bAll || !c.bSaid || dwNow - c.dwLastTick >= kIntervalMs)) continue;
        // The line itself stands for one loss: four events give 3 suppressed, a single one gives 0
        // and the shorter wording.
        const uint32_t n = FormatLossLine(pLine, c.qwBytes, static_cast<LossCause>(i), c.dwEvents - 1);
        c.qwBytes = 0;
        c.dwEvents = 0;
        c.dwLastTick = dwNow;
        c.bSaid = true;
        if (n) return n;
    }
    return 0;
}

uint64_t CLossNotes::PendingBytes() const {
    uint64_t cb = 0;
    for (const Cause& c : m_aCauses) cb += c.qwBytes;
    return cb;
}

}  // namespace KXLOGEX
