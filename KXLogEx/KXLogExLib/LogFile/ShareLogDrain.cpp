// Draining the shared log buffer into the writer's file: one pass at a time
// from the monitor's loop, or up to a given position for a triggered save.
// While more than half of the ring is unread the chunks go to the memory
// cache, so the reader catches up at memory speed; they reach the file in
// the order they were read.
#include <cstdint>

#include "DiagLog.h"
#include "LogFile/KXLogFile.h"
#include "ShareLogFile/ShareLogFile.h"
#include "platform/Time.h"

namespace KXLOGEX {

namespace {
// Positions this close to the top of the 32-bit counter are about to wrap.
constexpr uint64_t kWrapZone = 0xFFFF0000u;
}  // namespace

uint32_t CKXLogFile::Write(uint32_t cbLeftSize, uint32_t cbReadSize, const void* pData) {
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
    return WriteToFile(pData, cbReadSize);
}

uint32_t CKXLogFile::SaveShareLog_Stepwise(CShareLogFile* pShareLog) {
    if (!IsOpen() || !pShareLog) return 0;
    if (!AllocReadBuffer()) return 0;
    m_dwCacheThreshold = pShareLog->GetLogSize() >> 1;
    uint32_t cbLeft = 0;
    uint32_t cbRead = 0;
    if (m_dwMaxSize > m_dwReadTotalSize) {
        for (;;) {
            const uint32_t dwOldStart = m_dwReadStart;
            cbRead = 0;
            cbLeft = pShareLog->Read(&m_dwReadStart, m_pReadBuffer, &cbRead);
            if (m_dwReadStart != dwOldStart)
                KXDIAG(6, u"CKXLogFile::SaveShareLog_Stepwise Read data from %u to %u, readed=%u, left=%u", dwOldStart,
                       m_dwReadStart, cbRead, cbLeft);
            if (cbRead != 0) {
                Write(cbLeft, cbRead, m_pReadBuffer);
                m_dwReadTotalSize += cbRead;
            }
            if (cbLeft == 0) {
                if (cbRead != 0) return m_dwCacheCount;  // everything available taken
                break;                                    // nothing to read
            }
            if (cbRead == 0) return m_dwCacheCount + cbLeft;  // unread data held back
            if (m_dwReadTotalSize >= m_dwMaxSize) break;
        }
    }
    if (FlushBuffer_Stepwise() && m_dwCacheCount == 0)
        KXDIAG(4, u"CKXLogFile::Write Change to File Mode, LeftSize = %u, readSize=%u", cbLeft, cbRead);
    return m_dwCacheCount;
}

int CKXLogFile::SaveShareLog(uint32_t dwEndPos, CShareLogFile* pShareLog) {
    if (!IsOpen() || !pShareLog) return 0;
    if (!AllocReadBuffer()) return 0;
    const uint32_t dwRing = pShareLog->GetLogSize();
    const uint32_t dwEnd = pShareLog->IsMapped() ? pShareLog->GetLogEnd() : 0;
    const uint32_t dwWindow = dwRing - dwRing / 32;

    // What MaxSize must be for the file to end at a position already read.
    auto capBehindReadStart = [this](uint32_t dwPos) {
        const uint32_t dwBack = m_dwReadStart - dwPos;
        return dwBack < m_dwReadTotalSize ? m_dwReadTotalSize - dwBack : m_dwReadTotalSize;
    };

    if (dwEndPos == 0) dwEndPos = dwEnd;
    if (dwEndPos > dwEnd) {
        if (dwRing != 0 && uint64_t{dwRing} + dwEndPos > kWrapZone) {
            // The writers' counter has been re-based since the position was taken.
            dwEndPos %= dwRing;
        } else {
            if (dwEndPos > m_dwReadStart) return 0;
            m_dwMaxSize = capBehindReadStart(dwEndPos);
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
        m_dwMaxSize = m_dwReadTotalSize + (dwEndPos - dwStart);
    } else if (dwEndPos > m_dwReadStart) {
        m_dwMaxSize = m_dwReadTotalSize + (dwEndPos - m_dwReadStart);
    } else {
        m_dwMaxSize = capBehindReadStart(dwEndPos);
        return 1;
    }
    uint32_t dwPending = SaveShareLog_Stepwise(pShareLog);
    while (dwPending != 0 && m_dwMaxSize > m_dwSaveSize) {
        plat::SwitchToThread();
        dwPending = SaveShareLog_Stepwise(pShareLog);
    }
    return 1;
}

}  // namespace KXLOGEX
