// Draining the shared log buffer into the writer's file: one pass at a time
// from the monitor's loop, or up to a given position for a triggered save.
// While more than half of the ring is unread the chunks go to the memory
// cache, so the reader catches up at memory speed; they reach the file in
// the order they were read, and once a ring's worth is cached one buffer
// goes to the file for each chunk read. Reads are sized so that every file
// write ends on a 32 KiB boundary of the file (the first one right after the
// byte order mark), which is how the file system takes them fastest.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "DiagLog.h"
#include "LogFile/KXLogFile.h"
#include "LogFile/LineSinks.h"
#include "ShareLogFile/ShareLogFile.h"
#include "platform/LogFileIo.h"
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
        } else if (m_dwCachedBytes > 2 * m_dwCacheThreshold) {
            // Writers that go on faster than the file takes their text never
            // leave the reader a small backlog: with a ring's worth cached,
            // each chunk read sends one buffer to the file, so the file keeps
            // up at its own speed instead of waiting while the cache drops
            // its oldest text.
            BufferToFile(1);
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

void CKXLogFile::EndJumpedLine(const unsigned char* pNext, uint32_t cbNext) {
    // The text jumped (lost to the writers): held bytes of a line start are
    // gone with it, and a line the file ends in is ended. The jump may also
    // lie behind the chunk, which then goes on from the held bytes or the
    // open line: told apart by whether the chunk starts a line.
    if (m_LineCheck.LineOpen()) {
        if (cbNext && pNext[0] != '\t' && CLineCheck::CheckHeader(pNext, cbNext) == CLineCheck::Verdict::kNo) return;
    } else if (cbNext && m_LineCheck.Held()) {
        unsigned char ab[CLineCheck::kMaxHeld];
        uint32_t n = m_LineCheck.Held();
        std::memcpy(ab, m_LineCheck.HeldData(), n);
        for (uint32_t i = 0; i < cbNext && n < CLineCheck::kMaxHeld; ++i) ab[n++] = pNext[i];
        if (CLineCheck::CheckHeader(ab, n) != CLineCheck::Verdict::kNo) return;
    }
    const bool bOpen = m_LineCheck.LineOpen();
    const uint32_t cbHeld = m_LineCheck.DropHeld();
    if (cbHeld) {
        m_qwSkipped += cbHeld;
        NoteLoss(LossCause::kOvertaken, cbHeld);
    }
    m_LineCheck.Reset(false);
    if (!bOpen) return;
    static const char kLineEnd[2] = {'\r', '\n'};
    // Counted as written, like the line ends the reader adds to a dead
    // writer's line.
    if (m_dwCacheCount != 0) {
        WriteToBuffer(kLineEnd, 2);
    } else {
        const uint32_t dwBefore = m_dwSaveSize;
        WriteToFile(kLineEnd, 2);
        m_qwDrained += m_dwSaveSize - dwBefore;
    }
}

void CKXLogFile::TakeBackLappedCarry(CShareLogFile* pShareLog) {
    const uint32_t cb = m_cbCarriedOnly;
    if (m_dwCacheCount != 0 || m_dwSaveSize != cb || m_qwWritePos != kBomSize + cb || !m_LineCheck.LineOpen()) {
        m_cbCarriedOnly = 0;  // more text followed it
        return;
    }
    // Lapped as the reader tells it (ShareLogReader::PlaceStart): the end
    // only moves on, so the next read surely jumps past the rest of the line.
    const uint32_t dwEnd = pShareLog->GetLogEnd();
    if (!(m_dwReadStart < dwEnd && dwEnd - m_dwReadStart > ShareLogReadWindow(pShareLog->GetLogSize()))) return;
    if (!plat::SetLogFileLength(m_hFile.get(), kBomSize)) return;
    m_cbCarriedOnly = 0;
    m_bCarryTakenBack = true;
    m_qwWritePos = kBomSize;
    m_qwLastLineEnd = 0;
    m_dwSaveSize = 0;
    m_qwDrained -= cb;
    m_qwSkipped += cb;
    // Lost with the text the jump passes over, and for the same cause (the
    // folder's, after a spell without a file).
    NoteLoss(m_eJumpCause, cb);
    KXDIAG(3, u"CKXLogFile::SaveShareLog_Stepwise the part line carried into %s was lapped: %u bytes taken back",
           m_szFilePath, cb);
}

uint32_t CKXLogFile::NextReadSize() const {
    // Held bytes of a line start go out in front of the next chunk.
    const uint32_t dwLogical = m_dwSaveSize + m_dwCachedBytes + m_LineCheck.Held();
    const uint32_t dwInRing = m_dwRollSize ? dwLogical % m_dwRollSize : dwLogical;
    const uint64_t qwFileOff = kBomSize + uint64_t{dwInRing};
    uint32_t cb = kWriteAlign - static_cast<uint32_t>(qwFileOff % kWriteAlign);
    // A few bytes short of a boundary (text was dropped or a line ended
    // with CR LF after a loss): reading only those would hand out less than
    // a line, which after a loss is skipped whole, and the read would never
    // reach the boundary. This read goes half a block beyond it; the next
    // one ends on a boundary again.
    if (cb < kMinAlignedRead) cb += kWriteAlign / 2;
    if (m_dwRollSize && m_dwRollSize - dwInRing < cb) cb = m_dwRollSize - dwInRing;
    if (m_dwMaxSize != 0xFFFFFFFFu) {
        const uint32_t cbRoom = m_dwMaxSize > dwLogical ? m_dwMaxSize - dwLogical : 0;
        if (cbRoom < cb) cb = cbRoom;
    }
    if (m_bStopAtPos) {
        const int32_t lRoom = static_cast<int32_t>(m_dwStopPos - m_dwReadStart);
        const uint32_t cbRoom = lRoom > 0 ? static_cast<uint32_t>(lRoom) : 0;
        if (cbRoom < cb) cb = cbRoom;
    }
    return cb;
}

void CKXLogFile::NoteRead(const ShareLogReadNote& note) {
    // A write given up and handed out later after all costs nothing; one
    // given up for good is a writer that died or took too long.
    m_qwAbandoned += note.cbAbandoned;
    m_qwAbandoned -= note.cbRecovered < m_qwAbandoned ? note.cbRecovered : m_qwAbandoned;
    if (note.cbAbandoned) NoteLoss(LossCause::kWriterTooSlow, note.cbAbandoned);
    if (note.cbSkipped == 0) return;
    m_qwSkipped += note.cbSkipped;
    m_dwLastSkipBytes = note.cbSkipped;
    NoteLoss(m_eJumpCause, note.cbSkipped);
    m_eJumpCause = LossCause::kOvertaken;
}

void CKXLogFile::NoteLoss(LossCause eCause, uint64_t cb) {
    if (cb == 0) return;
    KXDIAG(2, u"CKXLogFile::NoteLoss %u bytes of the shared log lost (%s)", static_cast<uint32_t>(cb),
           LossCauseText(eCause));
    m_LossNotes.Add(eCause, cb);
}

bool CKXLogFile::WriteLossLines(bool bAll, bool bAtLineEnd) {
    // Never inside a line: the note waits for the line's end.
    if (!bAtLineEnd && (m_LineCheck.LineOpen() || m_LineCheck.Held())) return !m_LossNotes.Due(0, true);
    const uint32_t dwNow = plat::GetTickCount();
    char szLine[CLossNotes::kMaxLine];
    // A loss line is a whole line: never cut at the size cap, and it leaves
    // a carry of the file's last line as it is.
    const bool bWholeLines = m_bWholeLines;
    m_bWholeLines = false;
    // Bounded: writing a line may itself lose cache text (a new note).
    uint32_t dwLines = 0;
    for (uint32_t n; dwLines < 2 * static_cast<uint32_t>(LossCause::kCount) &&
                     (n = m_LossNotes.Take(dwNow, bAll, szLine)) != 0;
         ++dwLines) {
        // The line takes room of its own: a capped file keeps room for its text.
        if (m_dwMaxSize != 0xFFFFFFFFu && m_dwMaxSize <= 0xFFFFFFFFu - 0x1000u) m_dwMaxSize += n;
        if (m_dwCacheCount != 0) {
            m_qwAddedCached += WriteToBuffer(szLine, n);
        } else {
            WriteToFile(szLine, n);
        }
    }
    m_bWholeLines = bWholeLines;
    return !m_LossNotes.Due(0, true);
}

void CKXLogFile::PlaceChunk(uint32_t cbLeftSize, const unsigned char* pData, uint32_t cb) {
    if (cb == 0) return;
    if (!m_LossNotes.Due(plat::GetTickCount(), false)) {
        Write(cbLeftSize, cb, pData);
        return;
    }
    // Loss lines go right after the chunk's last line end.
    uint32_t cbLines = 0;
    for (uint32_t i = cb; i > 0; --i)
        if (pData[i - 1] == '\n') {
            cbLines = i;
            break;
        }
    if (cbLines == 0 || cbLines == cb) {
        Write(cbLeftSize, cb, pData);
        WriteLossLines(false);
        return;
    }
    const uint32_t dwChunkEnd = m_dwChunkEndPos;
    m_dwChunkEndPos = dwChunkEnd - (cb - cbLines);
    Write(cbLeftSize, cbLines, pData);
    WriteLossLines(false, true);  // the file is at a line end here
    m_dwChunkEndPos = dwChunkEnd;
    Write(cbLeftSize, cb - cbLines, pData + cbLines);
}

uint32_t CKXLogFile::SaveShareLog_Stepwise(CShareLogFile* pShareLog) {
    if (!IsOpen() || !pShareLog) return 0;
    if (!AllocReadBuffer()) return 0;
    m_dwCacheThreshold = pShareLog->GetLogSize() >> 1;
    uint32_t cbLeft = 0;
    uint32_t cbRead = 0;
    uint32_t dwChunks = 0;
    if (m_cbCarriedOnly) TakeBackLappedCarry(pShareLog);
    while (m_dwSaveSize + m_dwCachedBytes < m_dwMaxSize) {
        const uint32_t dwOldStart = m_dwReadStart;
        cbRead = 0;
        ShareLogReadNote note{};
        const uint32_t cbMax = NextReadSize();
        if (cbMax == 0) {
            if (m_LineCheck.Held() && !m_LineCheck.LineOpen() && m_bWholeLines && !m_bStopAtPos) {
                // A file of whole lines full up to held bytes of a line
                // start: it ends at the line end before them, and the next
                // file reads them again (they lie before GetReadPos). In the
                // file they would open a line that a loss right after could
                // only end as a line of its own.
                m_dwMaxSize = m_dwSaveSize + m_dwCachedBytes;
                break;
            }
            // Full up to held bytes: the file ends with them, as with any
            // line the size cuts, and the next file goes on.
            if (m_LineCheck.Held()) {
                unsigned char ab[CLineCheck::kMaxHeld];
                const uint32_t n = m_LineCheck.TakeHeld(ab);
                m_dwChunkEndPos = m_dwReadStart;
                PlaceChunk(0, ab, n);
            }
            break;
        }
        const unsigned char* pDirect = nullptr;
        // Text is taken where it lies in the ring only while the writers are
        // far from coming round to it: bytes they overwrite while the check
        // and the write run would reach the file unchecked.
        const bool bDirect = pShareLog->GetLogEnd() - m_dwReadStart < m_dwCacheThreshold / 2;
        cbLeft = pShareLog->ReadEx(&m_dwReadStart, m_pReadBuffer, cbMax, &cbRead, &note, bDirect ? &pDirect : nullptr);
        if (m_dwReadStart != dwOldStart)
            KXDIAG(6, u"CKXLogFile::SaveShareLog_Stepwise Read data from %u to %u, readed=%u, left=%u", dwOldStart,
                   m_dwReadStart, cbRead, cbLeft);
        if (note.cbSkipped || note.cbAbandoned || note.cbRecovered) NoteRead(note);
        const unsigned char* pChunk = pDirect ? pDirect : m_pReadBuffer;
        // The read that jumps past a carried part line taken back: the CR LF
        // the reader ends that line with (it handed the part out) leaves the
        // file, which holds no part of the line; the line outputs get it.
        bool bDropLineEnd = false;
        if (m_bCarryTakenBack && note.cbSkipped && !note.cbRecovered) {
            m_bCarryTakenBack = false;
            bDropLineEnd = cbRead >= 2 && pChunk[0] == '\r' && pChunk[1] == '\n';
            if (!bDropLineEnd) m_LineCheck.Reset(false);
        }
        if (note.cbSkipped && !note.cbRecovered && (m_LineCheck.LineOpen() || m_LineCheck.Held()))
            EndJumpedLine(cbRead ? pChunk : nullptr, cbRead);
        if (cbRead != 0) {
            uint32_t cbOut = 0;
            uint32_t cbDropped = 0;
            const unsigned char* pOut = nullptr;
            if (note.cbRecovered) {
                // A write handed out late is whole lines of its own; inside an
                // open line of the file it has no place.
                CLineCheck late;
                pOut = m_LineCheck.LineOpen() ? pChunk : late.Filter(pChunk, cbRead, m_pCheckBuffer, &cbOut, &cbDropped);
                if (m_LineCheck.LineOpen()) {
                    cbDropped = 0;
                    NoteLoss(LossCause::kWriterTooSlow, cbRead);
                    m_qwSkipped += cbRead;
                } else {
                    // Only its whole lines: a part its writer did not finish
                    // (killed while copying) would leave the file inside a
                    // line that no later text goes on with.
                    uint32_t cbWhole = cbOut;
                    while (cbWhole != 0 && pOut[cbWhole - 1] != '\n') --cbWhole;
                    const uint32_t cbTail = (cbOut - cbWhole) + late.DropHeld();
                    cbOut = cbWhole;
                    if (cbTail) {
                        NoteLoss(LossCause::kWriterTooSlow, cbTail);
                        m_qwSkipped += cbTail;
                    }
                }
            } else {
                pOut = m_LineCheck.Filter(pChunk, cbRead, m_pCheckBuffer, &cbOut, &cbDropped);
                // The rest of a line whose start lay before a jump.
                const uint32_t cbJumped = m_LineCheck.TakeJumped();
                if (cbJumped) {
                    cbDropped -= cbJumped;
                    m_qwSkipped += cbJumped;
                    NoteLoss(LossCause::kOvertaken, cbJumped);
                }
            }
            if (cbDropped) {
                m_qwSkipped += cbDropped;
                m_dwLastSkipBytes = cbDropped;
                NoteLoss(LossCause::kInvalidText, cbDropped);
            }
            m_dwChunkEndPos = GetReadPos();
            // Straight from the ring when the text lies there in one piece
            // and passed the check unchanged (no copy); the ring's bytes stay
            // until released below. The other outputs get what the file gets.
            const uint32_t cbEnd = bDropLineEnd && cbOut >= 2 && pOut[0] == '\r' && pOut[1] == '\n' ? 2 : 0;
            PlaceChunk(cbLeft, pOut + cbEnd, cbOut - cbEnd);
            SinkChunk(m_dwChunkEndPos, pOut, cbOut);
            m_dwReadTotalSize += cbRead;
        } else if (m_dwCacheCount == 0 && m_dwReadStart != dwOldStart) {
            m_dwDiskPos = GetReadPos();  // only bytes given up were passed
            m_bDiskPosKnown = true;
        }
        // Consumed bytes that are in the file go back to the writers; held
        // bytes of a line start stay, as the next file may read them again.
        pShareLog->ReleaseUpTo(GetDiskPos(), GetReadPos());
        if (cbLeft == 0) {
            if (cbRead != 0) return m_dwCacheCount;  // everything available taken
            break;                                    // nothing to read
        }
        if (cbRead == 0 && m_dwReadStart == dwOldStart) return m_dwCacheCount + cbLeft;  // an unfinished write
        // (A late write handed out leaves the position where it was.)
        if (++dwChunks >= kPassChunks) return m_dwCacheCount + cbLeft;  // the rest in the next round
    }
    WriteLossLines(false);
    if (FlushBuffer_Stepwise() && m_dwCacheCount == 0)
        KXDIAG(4, u"CKXLogFile::Write Change to File Mode, LeftSize = %u, readSize=%u", cbLeft, cbRead);
    pShareLog->ReleaseUpTo(GetDiskPos(), GetReadPos());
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
        // Text older than the window has been overwritten by now; the file
        // goes on with the first whole line after it.
        if (dwStart != m_dwReadStart) m_LineCheck.Jumped();
        m_dwReadStart = dwStart;
        m_dwMaxSize = dwTaken + (dwEndPos - dwStart);
    } else if (dwEndPos > m_dwReadStart) {
        m_dwMaxSize = dwTaken + (dwEndPos - m_dwReadStart);
    } else {
        m_dwMaxSize = capBehindReadStart(dwEndPos);
        m_dwReadStart = dwEndPos;  // a following file goes on from here
        return 1;
    }
    // No further than the position, whatever the check dropped before it.
    m_dwStopPos = dwEndPos;
    m_bStopAtPos = true;
    uint32_t dwPending = SaveShareLog_Stepwise(pShareLog);
    // Bounded: bytes another user keeps scribbling into the ring must not
    // hold the monitor here for good.
    const uint32_t dwStartTick = plat::GetTickCount();
    while (dwPending != 0 && m_dwMaxSize > m_dwSaveSize && plat::GetTickCount() - dwStartTick < 5000) {
        plat::SwitchToThread();
        dwPending = SaveShareLog_Stepwise(pShareLog);
    }
    m_bStopAtPos = false;
    // Written up to the position, whatever was read on.
    m_LineCheck.DropHeld();
    WriteLossLines(true);
    m_dwReadStart = dwEndPos;
    return 1;
}

}  // namespace KXLOGEX
