// Draining the shared log buffer into the writer's file: one pass at a time
// from the monitor's loop, or up to a given position for a triggered save.
// While more than half of the ring is unread the chunks go to the memory
// cache, so the reader catches up at memory speed; they reach the file in
// the order they were read. Reads are sized so that every file write ends
// on a 32 KiB boundary of the file (the first one right after the byte order
// mark), which is how the file system takes them fastest.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "DiagLog.h"
#include "LogFile/KXLogFile.h"
#include "LogFile/LineSinks.h"
#include "ShareLogFile/ShareLogFile.h"
#include "platform/Time.h"

namespace KXLOGEX {

namespace {
// Positions this close to the top of the 32-bit counter are about to wrap.
constexpr uint64_t kWrapZone = kShareLogRebaseFrom;
}  // namespace

uint32_t CKXLogFile::Write(uint32_t cbLeftSize, uint32_t cbReadSize, const void* pData) {
    {
        const uint32_t dwLogical = m_dwSaveSize + m_dwCachedBytes;
        const uint32_t dwInRing = m_dwRollSize ? dwLogical % m_dwRollSize : dwLogical;
        m_bBlockStart = (kBomSize + uint64_t{dwInRing}) % kWriteAlign == 0 || dwInRing == 0;
    }
    if (m_dwCacheCount != 0) {
        const uint32_t cbTaken = WriteToBuffer(pData, cbReadSize);
        if (cbLeftSize < m_dwCacheThreshold / 3) {
            BufferToFile(1);
            if (m_dwCacheCount == 0)
                KXDIAG(4, u"CKXLogFile::Write Change to File Mode, LeftSize = %u, readSize=%u", cbLeftSize,
                       cbReadSize);
        }
        return cbTaken;
    }
    if (cbLeftSize > m_dwCacheThreshold) {
        KXDIAG(4, u"CKXLogFile::Write Change to Cache Mode, LeftSize = %u, readSize=%u", cbLeftSize, cbReadSize);
        return WriteToBuffer(pData, cbReadSize);
    }
    const uint32_t dwBefore = m_dwSaveSize;
    const uint32_t dwWritten = WriteToFile(pData, cbReadSize);
    m_qwDrained += m_dwSaveSize - dwBefore;
    m_dwDiskPos = m_dwChunkEndPos;
    m_bDiskPosKnown = true;
    return dwWritten;
}

uint32_t CKXLogFile::NextReadSize() const {
    const uint32_t dwLogical = m_dwSaveSize + m_dwCachedBytes;
    const uint32_t dwInRing = m_dwRollSize ? dwLogical % m_dwRollSize : dwLogical;
    const uint64_t qwFileOff = kBomSize + uint64_t{dwInRing};
    uint32_t cb = kWriteAlign - static_cast<uint32_t>(qwFileOff % kWriteAlign);
    if (m_dwRollSize && m_dwRollSize - dwInRing < cb) cb = m_dwRollSize - dwInRing;
    if (m_dwMaxSize != 0xFFFFFFFFu) {
        const uint32_t cbRoom = m_dwMaxSize > dwLogical ? m_dwMaxSize - dwLogical : 0;
        if (cbRoom < cb) cb = cbRoom;
    }
    return cb;
}

void CKXLogFile::NoteRead(const ShareLogReadNote& note) {
    m_qwAbandoned += note.cbAbandoned;
    m_qwAbandoned -= note.cbRecovered < m_qwAbandoned ? note.cbRecovered : m_qwAbandoned;
    if (note.cbSkipped == 0) return;
    m_qwSkipped += note.cbSkipped;
    m_dwLastSkipBytes = note.cbSkipped;
    WriteLossLine(note.cbSkipped, "the writers overtook the monitor");
}

void CKXLogFile::WriteLossLine(uint32_t cbLost, const char* pszWhy) {
    const std::time_t now = std::time(nullptr);
    std::tm tmNow{};
    localtime_r(&now, &tmNow);
    char szLine[160];
    const int n = std::snprintf(szLine, sizeof(szLine),
                                "%04d-%02d-%02d %02d:%02d:%02d KXLogMonitor: %u bytes of log text lost (%s)\r\n",
                                tmNow.tm_year + 1900, tmNow.tm_mon + 1, tmNow.tm_mday, tmNow.tm_hour, tmNow.tm_min,
                                tmNow.tm_sec, cbLost, pszWhy);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(szLine)) return;
    KXDIAG(2, u"CKXLogFile::WriteLossLine %u bytes of the shared log lost", cbLost);
    // The line takes room of its own: a capped file keeps room for its text.
    if (m_dwMaxSize != 0xFFFFFFFFu && m_dwMaxSize <= 0xFFFFFFFFu - 0x1000u) m_dwMaxSize += static_cast<uint32_t>(n);
    Write(0, static_cast<uint32_t>(n), szLine);
}

uint32_t CKXLogFile::SaveShareLog_Stepwise(CShareLogFile* pShareLog) {
    if (!IsOpen() || !pShareLog) return 0;
    if (!AllocReadBuffer()) return 0;
    m_dwCacheThreshold = pShareLog->GetLogSize() >> 1;
    uint32_t cbLeft = 0;
    uint32_t cbRead = 0;
    uint32_t dwChunks = 0;
    while (m_dwSaveSize + m_dwCachedBytes < m_dwMaxSize) {
        const uint32_t dwOldStart = m_dwReadStart;
        cbRead = 0;
        ShareLogReadNote note{};
        const uint32_t cbMax = NextReadSize();
        if (cbMax == 0) break;
        const unsigned char* pDirect = nullptr;
        cbLeft = pShareLog->ReadEx(&m_dwReadStart, m_pReadBuffer, cbMax, &cbRead, &note, &pDirect);
        if (m_dwReadStart != dwOldStart)
            KXDIAG(6, u"CKXLogFile::SaveShareLog_Stepwise Read data from %u to %u, readed=%u, left=%u", dwOldStart,
                   m_dwReadStart, cbRead, cbLeft);
        if (note.cbSkipped || note.cbAbandoned || note.cbRecovered) NoteRead(note);
        if (cbRead != 0) {
            m_dwChunkEndPos = m_dwReadStart;
            // Straight from the ring when the text lies there in one piece
            // (no copy); the ring's bytes stay until released below.
            Write(cbLeft, cbRead, pDirect ? pDirect : m_pReadBuffer);
            SinkChunk(m_dwReadStart, pDirect ? pDirect : m_pReadBuffer, cbRead);
            m_dwReadTotalSize += cbRead;
        } else if (m_dwCacheCount == 0 && m_dwReadStart != dwOldStart) {
            m_dwDiskPos = m_dwReadStart;  // only bytes given up were passed
            m_bDiskPosKnown = true;
        }
        // Consumed bytes that are in the file go back to the writers.
        pShareLog->ReleaseUpTo(GetDiskPos(), m_dwReadStart);
        if (cbLeft == 0) {
            if (cbRead != 0) return m_dwCacheCount;  // everything available taken
            break;                                    // nothing to read
        }
        if (cbRead == 0 && m_dwReadStart == dwOldStart) return m_dwCacheCount + cbLeft;  // an unfinished write
        // (A late write handed out leaves the position where it was.)
        if (++dwChunks >= kPassChunks) return m_dwCacheCount + cbLeft;  // the rest in the next round
    }
    if (FlushBuffer_Stepwise() && m_dwCacheCount == 0)
        KXDIAG(4, u"CKXLogFile::Write Change to File Mode, LeftSize = %u, readSize=%u", cbLeft, cbRead);
    pShareLog->ReleaseUpTo(GetDiskPos(), m_dwReadStart);
    return m_dwCacheCount;
}

int CKXLogFile::SaveShareLog(uint32_t dwEndPos, CShareLogFile* pShareLog) {
    if (!IsOpen() || !pShareLog) return 0;
    if (!AllocReadBuffer()) return 0;
    const uint32_t dwRing = pShareLog->GetLogSize();
    const uint32_t dwEnd = pShareLog->IsMapped() ? pShareLog->GetLogEnd() : 0;
    const uint32_t dwWindow = ShareLogReadWindow(dwRing);

    // The text taken so far: what is in the file and in the cache. MaxSize
    // is set in these terms, so the file ends exactly at the position.
    const uint32_t dwTaken = m_dwSaveSize + m_dwCachedBytes;
    // What MaxSize must be for the file to end at a position already read.
    auto capBehindReadStart = [this, dwTaken](uint32_t dwPos) {
        const uint32_t dwBack = m_dwReadStart - dwPos;
        return dwBack < dwTaken ? dwTaken - dwBack : dwTaken;
    };

    if (dwEndPos == 0) dwEndPos = dwEnd;
    if (dwEndPos > dwEnd) {
        if (dwRing != 0 && uint64_t{dwRing} + dwEndPos > kWrapZone) {
            // The writers' counter has been re-based since the position was taken.
            dwEndPos %= dwRing;
        } else {
            if (dwEndPos > m_dwReadStart) return 0;
            m_dwMaxSize = capBehindReadStart(dwEndPos);
            m_dwReadStart = dwEndPos;  // a following file goes on from here
            return 1;
        }
    }
    if (m_dwReadStart > dwEnd) {
        if (dwRing != 0 && uint64_t{m_dwReadStart} + dwRing > kWrapZone) m_dwReadStart %= dwRing;
        if (m_dwReadStart > dwEnd) m_dwReadStart = 0;
    }
    const uint32_t dwStart = dwEndPos >= dwWindow ? dwEndPos - dwWindow : 0;
    if (dwStart >= m_dwReadStart) {
        // Text older than the window has been overwritten by now.
        m_dwReadStart = dwStart;
        m_dwMaxSize = dwTaken + (dwEndPos - dwStart);
    } else if (dwEndPos > m_dwReadStart) {
        m_dwMaxSize = dwTaken + (dwEndPos - m_dwReadStart);
    } else {
        m_dwMaxSize = capBehindReadStart(dwEndPos);
        m_dwReadStart = dwEndPos;  // a following file goes on from here
        return 1;
    }
    uint32_t dwPending = SaveShareLog_Stepwise(pShareLog);
    // Bounded: bytes another user keeps scribbling into the ring must not
    // hold the monitor here for good.
    const uint32_t dwStartTick = plat::GetTickCount();
    while (dwPending != 0 && m_dwMaxSize > m_dwSaveSize && plat::GetTickCount() - dwStartTick < 5000) {
        plat::SwitchToThread();
        dwPending = SaveShareLog_Stepwise(pShareLog);
    }
    // Written up to the position, whatever was read on.
    m_dwReadStart = dwEndPos;
    return 1;
}

}  // namespace KXLOGEX
