// The ring's reader; the protocol it keeps is described in ShareLogReader.h.
#include "ShareLogFile/ShareLogReader.h"

#include <cstring>

#include "DiagLog.h"
#include "ShareLogFile/RingCopyCheck.h"
#include "platform/Time.h"

namespace KXLOGEX {

namespace {

bool Before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
bool After(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
uint32_t NonZeroTick(uint32_t dwNow) { return dwNow ? dwNow : 1; }
// The farthest the end can move between two reads of a reader that is still
// reading (the ring is at most 64 MiB); ClearStateNear uses the same bound.
constexpr uint32_t kFarJump = 0x40000000u;

// The length up to and including the last LF in p[from, to), 0 when none.
uint32_t LinesIn(const unsigned char* p, uint32_t from, uint32_t to) {
    for (uint32_t i = to; i > from; --i)
        if (p[i - 1] == '\n') return i - from;
    return 0;
}

}  // namespace

// One Read's arguments and what its phases found.
struct ShareLogReader::ReadCall {
    uint32_t* pdwReadStart;
    unsigned char* pOut;
    uint32_t cbMax;
    uint32_t* pcbRead;
    ShareLogReadNote* pNote;
    const unsigned char** ppDirect;
    ShareLogReadNote note;
    uint32_t result;  // bytes still unread, once a phase ended the read
    uint32_t dwEnd;
    uint32_t dwStart;
    bool bResync;
    uint32_t cbAvailable;  // from dwStart to the end
    uint32_t cb;           // looked at in this read
    uint32_t dwSkipTo;     // end of the untrusted run after the trusted bytes
    bool bSkipNow;         // whether that run is skipped in this read
    bool bLimited;         // cb stops at untrusted bytes
    uint32_t cbReadable;   // bytes that may be given up as a dead write's zeros
    bool bZero;            // the copy holds a byte not written yet
    uint32_t cbWritten;    // bytes before it
    uint32_t cbFrom;       // handed out from here (after a resync)
    uint32_t cbOut;
    uint32_t cbAdvance;
    bool bClose;      // a dead writer's line handed out in part ends here
    bool bCloseOpen;  // the line left open by the last read ends first (text skipped)
};

ShareLogReader::ShareLogReader(const CShareLogFile& ring)
    : m_Ring(ring),
      m_dwStallPos(0),
      m_dwStallEnd(0),
      m_dwStallTick(0),
      m_aEndHistory{},
      m_dwEndHistoryCount(0),
      m_aGivenUp{},
      m_dwGivenUpCount(0),
      m_dwGivenUpCheckTick(0),
      m_cbTooSlow(0),
      m_bResyncPending(false),
      m_bLineOpen(false),
      m_bClearKnown(false),
      m_dwClearPos(0),
      m_dwDirtyFrom(0),
      m_dwDirtyTo(0),
      m_dwDirtyWaitTick(0),
      m_dwTrustFrom(0),
      m_dwUnreadFrom(0),
      m_dwUnreadTo(0),
      m_dwLastPos(0),
      m_bPlaced(false),
      m_bWholeLineStart(false) {}

// ---- Reading ----

uint32_t ShareLogReader::Read(uint32_t* pdwReadStart, void* pDest, uint32_t cbMax, uint32_t* pcbRead,
                              ShareLogReadNote* pNote, const unsigned char** ppDirect) {
    *pcbRead = 0;
    if (ppDirect) *ppDirect = nullptr;
    if (pNote) *pNote = ShareLogReadNote{};
    if (!m_Ring.GetHeader() || !pDest) return 0;
    if (cbMax == 0 || cbMax > kShareLogMaxIo) cbMax = kShareLogMaxIo;
    ReadCall c{};
    c.pdwReadStart = pdwReadStart;
    c.pOut = static_cast<unsigned char*>(pDest);
    c.cbMax = cbMax;
    c.pcbRead = pcbRead;
    c.pNote = pNote;
    c.ppDirect = ppDirect;
    c.dwEnd = LoadEnd();
    c.dwStart = *pdwReadStart;
    StartAtLine(c);
    uint32_t cbLeft = 0;
    if (HandOutLate(c) || PlaceStart(c) || CheckTrust(c) || HandOutDirect(c)) {
        cbLeft = c.result;
    } else {
        CopyAndScan(c);
        if (c.bZero)
            StallOrGiveUp(c);
        else if (c.bLimited)
            LinesBeforeUntrusted(c);
        else {
            c.cbOut = c.cb - c.cbFrom;
            c.cbAdvance = c.cb;
            m_dwStallTick = 0;
        }
        cbLeft = Finish(c);
    }
    m_dwLastPos = *pdwReadStart;
    m_bPlaced = true;
    if (pNote && m_cbTooSlow) {
        pNote->cbTooSlow = m_cbTooSlow;
        m_cbTooSlow = 0;
    }
    return cbLeft;
}

// With SetWholeLineStart: a read that does not go on from where this
// reader's last read ended (its
// first read, or a jump of the caller's: a monitor starting on the ring's
// newest text) may start inside a line: when the byte before it is text, the
// rest of that line is dropped as lost. A caller going back over text it read
// already (a file that ends at an earlier line end) starts where it says.
void ShareLogReader::StartAtLine(ReadCall& c) {
    const uint32_t dwLogSize = RingSize();
    if (!m_bWholeLineStart) return;
    const bool bGoesOn = m_bPlaced && (c.dwStart == m_dwLastPos || (Before(c.dwStart, m_dwLastPos) &&
                                                                    m_dwLastPos - c.dwStart <= dwLogSize));
    if (bGoesOn || c.dwStart == 0 || !Before(c.dwStart, c.dwEnd) || c.dwEnd - c.dwStart > ShareLogReadWindow(dwLogSize))
        return;
    const unsigned char b = ShareWord::LoadByte(Ring() + (c.dwStart - 1) % dwLogSize);
    if (b == '\n' || b == 0) return;  // a line end, or bytes cleared or never written
    KXDIAG(3, u"CShareLogFile::Read the reader starts at %u inside a line: the rest of it is skipped", c.dwStart);
    m_bResyncPending = true;
    m_bLineOpen = false;
}

// A watched write that finished goes out first, on its own.
bool ShareLogReader::HandOutLate(ReadCall& c) {
    if (m_dwGivenUpCount == 0) return false;
    const uint32_t cbLate = TakeFinishedGivenUp(c.dwEnd, c.pOut, c.cbMax);
    if (cbLate == 0) return false;
    c.note.cbRecovered = cbLate;
    *c.pcbRead = cbLate;
    if (c.pNote) *c.pNote = c.note;
    const uint32_t cbLeft = c.dwEnd - c.dwStart;
    c.result = cbLeft < RingSize() ? cbLeft : 0;
    return true;
}

// A start ahead of the end restarts; one too far behind jumps to the window.
// A start ahead of the end: the counter wrapped or re-based, or the
// position is stale. True when that leaves nothing to read.
bool ShareLogReader::RestartAhead(ReadCall& c) {
    KXDIAG(3, u"CShareLogFile::Read ReadStart > dwLogEnd, %u > %u", c.dwStart, c.dwEnd);
    // Cleared positions are known again after the next release.
    m_bClearKnown = false;
    m_dwDirtyFrom = m_dwDirtyTo = 0;
    c.dwStart %= RingSize();
    if (c.dwStart > c.dwEnd || c.dwEnd < RingSize()) {
        c.dwStart = 0;
        KXDIAG(3, u"CShareLogFile::Read ReadStart > dwLogEnd, change start to 0");
    }
    // An end that wrapped exactly to 0 leaves nothing new to read; without
    // this the whole old ring would be read again.
    if (c.dwStart != c.dwEnd) return false;
    *c.pdwReadStart = c.dwStart;
    return true;
}

bool ShareLogReader::PlaceStart(ReadCall& c) {
    const uint32_t dwLogSize = RingSize();
    c.result = 0;
    if (c.dwStart == c.dwEnd) return true;
    c.bResync = m_bResyncPending;
    if (c.dwStart > c.dwEnd && RestartAhead(c)) return true;
    const uint32_t dwWindow = ShareLogReadWindow(dwLogSize);
    if (c.dwStart < c.dwEnd && c.dwEnd - c.dwStart > dwWindow) {
        // Older data has been overwritten; the first bytes from here on may
        // be the rest of a line, which is skipped too.
        KXDIAG(3, u"CShareLogFile::Read dwReadStart too small, change it form %u to %u", c.dwStart,
               c.dwEnd - dwWindow);
        c.note.cbSkipped = c.dwEnd - dwWindow - c.dwStart;
        // Writers never get a quarter of the counter ahead between two reads:
        // an end moved that far is another user's, and no more than one ring
        // of text can have been lost to it.
        if (c.dwEnd - c.dwStart > kFarJump) {
            KXDIAG(2, u"CShareLogFile::Read the end moved too far (%u to %u): counted as one ring lost", c.dwStart,
                   c.dwEnd);
            c.note.cbSkipped = dwLogSize;
        }
        // Never handed out: old text of these positions showing through a
        // write a ring later repeats nothing.
        m_dwUnreadFrom = c.dwStart;
        m_dwUnreadTo = c.dwEnd - dwWindow;
        c.dwStart = c.dwEnd - dwWindow;
        c.bResync = true;
        c.bCloseOpen = m_bLineOpen;
    }
    const uint32_t s = c.dwStart % dwLogSize;
    const uint32_t e = c.dwEnd % dwLogSize;
    c.cbAvailable = e > s ? e - s : dwLogSize - s + e;
    c.cb = c.cbAvailable < c.cbMax ? c.cbAvailable : c.cbMax;
    if (c.bCloseOpen && c.cbMax > 2 && c.cb > c.cbMax - 2) c.cb = c.cbMax - 2;  // room for the CR LF
    return false;
}

// Bytes the writers took before this reader cleared what lay there a ring
// earlier cannot tell an unfinished write from old text: they are never
// handed out (that would repeat old lines), but skipped as text lost, up to
// the next line end after them.
bool ShareLogReader::CheckTrust(ReadCall& c) {
    if (m_dwDirtyFrom != m_dwDirtyTo && !Before(c.dwStart, m_dwDirtyTo)) m_dwDirtyFrom = m_dwDirtyTo = 0;  // passed
    // Positions moved far (another user's end): the clearing state says
    // nothing about these bytes; it starts again at the next release.
    if (m_bClearKnown && !ClearStateNear(c.dwStart)) {
        m_bClearKnown = false;
        m_dwDirtyFrom = m_dwDirtyTo = 0;
    }
    c.dwSkipTo = c.dwStart;
    const uint32_t cbTrusted = TrustedBytes(c.dwStart, c.cb, c.dwEnd, &c.dwSkipTo);
    // Untrusted bytes that reach the end go on in the writes still to come:
    // skipped about every kShareLogDeadWriteMs rather than write by write, so
    // a long overrun costs a few loss notes, not one per line.
    c.bSkipNow = true;
    if (cbTrusted < c.cb && c.dwSkipTo == c.dwEnd) {
        const uint32_t dwNow = plat::GetTickCount();
        if (m_dwDirtyWaitTick == 0) {
            m_dwDirtyWaitTick = NonZeroTick(dwNow);
            c.bSkipNow = false;
        } else if (dwNow - m_dwDirtyWaitTick <= kShareLogDeadWriteMs) {
            c.bSkipNow = false;
        } else {
            m_dwDirtyWaitTick = 0;
        }
    }
    if (cbTrusted == 0 && !c.bSkipNow) {
        c.result = c.cbAvailable;
        return true;
    }
    if (cbTrusted == 0) {
        SkipUntrusted(c);
        return true;
    }
    c.bLimited = cbTrusted < c.cb;
    c.cb = cbTrusted;
    c.cbReadable = c.bLimited ? c.cb : c.cbAvailable;
    return false;
}

// Nothing trusted at the start: the untrusted run is skipped as lost.
void ShareLogReader::SkipUntrusted(ReadCall& c) {
    uint32_t cbSkip = c.dwSkipTo - c.dwStart;
    if (cbSkip == 0 || cbSkip > c.cbAvailable) cbSkip = c.cbAvailable;
    KXDIAG(3, u"CShareLogFile::Read %u bytes at %u were reused before they were cleared, skipped", cbSkip,
           c.dwStart);
    c.note.cbSkipped += cbSkip;
    // The end is where a write starts; elsewhere the next line end is.
    m_bResyncPending = c.dwStart + cbSkip != c.dwEnd;
    if (m_bLineOpen && c.cbMax >= 2) {
        // The line handed out in part loses its rest: it ends here.
        c.pOut[0] = '\r';
        c.pOut[1] = '\n';
        *c.pcbRead = 2;
    }
    m_bLineOpen = false;
    m_dwStallTick = 0;
    *c.pdwReadStart = c.dwStart + cbSkip;
    if (c.pNote) *c.pNote = c.note;
    c.result = c.cbAvailable - cbSkip;
}

// Bytes before the first zero are final until this reader clears them, so
// finished text that does not wrap can be handed out where it lies.
bool ShareLogReader::HandOutDirect(ReadCall& c) {
    const uint32_t s = c.dwStart % RingSize();
    if (!c.ppDirect || c.bResync || c.bLimited || RingSize() - s < c.cb) return false;
    const unsigned char* pRing = Ring();
    KX_RING_COPY_BEGIN();
    const bool bAllWritten = std::memchr(pRing + s, 0, c.cb) == nullptr;
    const bool bLineEnd = pRing[s + c.cb - 1] == '\n';
    KX_RING_COPY_END();
    if (!bAllWritten) return false;
    m_dwStallTick = 0;
    m_bLineOpen = !bLineEnd;
    *c.ppDirect = pRing + s;
    *c.pdwReadStart = c.dwStart + c.cb;
    *c.pcbRead = c.cb;
    if (c.pNote) *c.pNote = c.note;
    c.result = c.cbAvailable - c.cb;
    return true;
}

// Copies the bytes out; the first byte not written yet, if any, bounds what
// is handed out, and after a jump the text up to the next line end is not.
void ShareLogReader::CopyAndScan(ReadCall& c) {
    CopyOut(c.pOut, c.dwStart, c.cb);
    const unsigned char* pZero = static_cast<const unsigned char*>(std::memchr(c.pOut, 0, c.cb));
    c.bZero = pZero != nullptr;
    c.cbWritten = pZero ? static_cast<uint32_t>(pZero - c.pOut) : c.cb;
    c.cbFrom = 0;
    if (c.bResync) {
        const void* pNl = std::memchr(c.pOut, '\n', c.cbWritten);
        c.cbFrom = pNl ? static_cast<uint32_t>(static_cast<const unsigned char*>(pNl) - c.pOut) + 1 : c.cbWritten;
        c.note.cbSkipped += c.cbFrom;
        // Found no line end yet: the next read goes on skipping.
        m_bResyncPending = !pNl;
    }
}

// Whole lines up to the untrusted bytes; the line running into them is
// skipped with them.
void ShareLogReader::LinesBeforeUntrusted(ReadCall& c) {
    const uint32_t cbLines = LinesIn(c.pOut, c.cbFrom, c.cb);
    c.cbOut = cbLines;
    c.cbAdvance = c.cbFrom + cbLines;
    uint32_t cbTo = c.dwSkipTo - c.dwStart;
    if (cbTo <= c.cbAdvance || cbTo > c.cbAvailable) cbTo = c.cbAvailable;
    if (c.bSkipNow) {
        KXDIAG(3, u"CShareLogFile::Read %u bytes at %u were reused before they were cleared, skipped",
               cbTo - c.cbAdvance, c.dwStart + c.cbAdvance);
        c.note.cbSkipped += cbTo - c.cbAdvance;
        c.cbAdvance = cbTo;
        m_bResyncPending = cbTo != c.cbAvailable;
        if (cbLines == 0 && m_bLineOpen) c.bCloseOpen = true;
    }
    m_dwStallTick = 0;
}

// Only whole lines before an unfinished write; a write unfinished for the
// dead-writer wait is given up, with the zero run after it, and watched.
void ShareLogReader::StallOrGiveUp(ReadCall& c) {
    const uint32_t dwZeroPos = c.dwStart + c.cbWritten;
    const uint32_t dwNow = plat::GetTickCount();
    bool bDead = false;
    bool bByAge = false;
    uint32_t dwOldEnd = 0;
    if (OldEnd(dwNow, c.dwEnd, &dwOldEnd) && After(dwOldEnd, dwZeroPos) && c.dwEnd - dwOldEnd <= RingSize()) {
        // Reserved more than the dead-writer wait ago and still not copied.
        bDead = bByAge = true;
    } else if (m_dwStallTick == 0 || dwZeroPos != m_dwStallPos) {
        m_dwStallPos = dwZeroPos;
        m_dwStallEnd = c.dwEnd;
        m_dwStallTick = NonZeroTick(dwNow);
    } else {
        bDead = dwNow - m_dwStallTick > kShareLogDeadWriteMs;
    }
    const uint32_t cbLines = LinesIn(c.pOut, c.cbFrom, c.cbWritten);
    c.cbOut = cbLines;
    c.cbAdvance = c.cbFrom + cbLines;
    if (!bDead) return;
    uint32_t cbRun = ZeroRun(dwZeroPos, c.cbReadable - c.cbWritten);
    // Zeros past the end of 100 ms ago may be fresh reservations of live
    // writers: never given up with the old ones.
    if (bByAge && cbRun > dwOldEnd - dwZeroPos) cbRun = dwOldEnd - dwZeroPos;
    // Zeros right up to an end that moved meanwhile may be other writers'
    // fresh reservations: wait for them to show.
    if (!bByAge && c.cbWritten + cbRun >= c.cbReadable && c.dwEnd != m_dwStallEnd) return;
    c.note.cbAbandoned = c.cbWritten - c.cbAdvance + cbRun;
    // Watched in case its writer was only slow.
    if (cbLines != 0 || !m_bLineOpen || c.bResync)
        WatchGivenUp(c.dwStart + c.cbAdvance, dwZeroPos + cbRun, dwNow);
    else if (m_dwGivenUpCount == kGivenUpSlots)
        DropGivenUp(0, true);  // the slot is made as for a watched write
    c.cbAdvance = c.cbWritten + cbRun;
    c.bClose = cbLines == 0 && m_bLineOpen && !c.bResync;
    m_dwStallTick = 0;
    KXDIAG(3, u"CShareLogFile::Read unfinished write at %u given up, %u bytes", dwZeroPos, c.note.cbAbandoned);
}

// Watched from now; the oldest watch ends when all slots are taken.
void ShareLogReader::WatchGivenUp(uint32_t dwStart, uint32_t dwEnd, uint32_t dwNow) {
    if (m_dwGivenUpCount == kGivenUpSlots) DropGivenUp(0, true);
    m_aGivenUp[m_dwGivenUpCount++] = GivenUp{dwStart, dwEnd, dwNow};
}

uint32_t ShareLogReader::Finish(ReadCall& c) {
    if (c.cbFrom && c.cbOut) std::memmove(c.pOut, c.pOut + c.cbFrom, c.cbOut);
    if (c.bCloseOpen && c.cbOut + 2 <= c.cbMax) {
        // The line handed out in part before the skipped text ends first.
        std::memmove(c.pOut + 2, c.pOut, c.cbOut);
        c.pOut[0] = '\r';
        c.pOut[1] = '\n';
        c.cbOut += 2;
    }
    if (c.bCloseOpen) m_bLineOpen = false;
    if (c.cbOut) m_bLineOpen = c.pOut[c.cbOut - 1] != '\n';
    if (c.bClose) {
        // The dead writer's line was partly handed out already: end it.
        c.pOut[0] = '\r';
        c.pOut[1] = '\n';
        c.cbOut = 2;
        m_bLineOpen = false;
    }
    *c.pdwReadStart = c.dwStart + c.cbAdvance;
    *c.pcbRead = c.cbOut;
    if (c.pNote) *c.pNote = c.note;
    return c.cbAvailable - c.cbAdvance;
}

// ---- Slow and dead writers ----

bool ShareLogReader::OldEnd(uint32_t dwNow, uint32_t dwEnd, uint32_t* pdwOldEnd) {
    const uint32_t n = kEndSamples;
    if (m_dwEndHistoryCount == 0 || dwNow - m_aEndHistory[(m_dwEndHistoryCount - 1) % n].dwTick >= kEndSampleMs) {
        m_aEndHistory[m_dwEndHistoryCount % n] = EndSample{dwNow, dwEnd};
        ++m_dwEndHistoryCount;
    }
    // The newest sample that is old enough.
    const uint32_t kept = m_dwEndHistoryCount < n ? m_dwEndHistoryCount : n;
    for (uint32_t i = 0; i < kept; ++i) {
        const EndSample& e = m_aEndHistory[(m_dwEndHistoryCount - 1 - i) % n];
        const uint32_t age = dwNow - e.dwTick;
        if (age > kShareLogDeadWriteMs && age < 10 * kShareLogDeadWriteMs) {
            *pdwOldEnd = e.dwEnd;
            return true;
        }
    }
    return false;
}

uint32_t ShareLogReader::TakeFinishedGivenUp(uint32_t dwEnd, unsigned char* pOut, uint32_t cbMax) {
    const uint32_t dwNow = plat::GetTickCount();
    // Looked at every few milliseconds, not on every read.
    if (dwNow - m_dwGivenUpCheckTick < kGivenUpCheckMs) return 0;
    m_dwGivenUpCheckTick = dwNow;
    for (uint32_t i = 0; i < m_dwGivenUpCount;) {
        const GivenUp g = m_aGivenUp[i];
        const uint32_t cb = g.dwEnd - g.dwStart;
        const bool bExpired = dwNow - g.dwTick > kGivenUpWatchMs || dwEnd - g.dwStart > ShareLogFarAhead(RingSize()) ||
                              cb == 0 || cb > kShareLogMaxIo;
        if (bExpired) {
            KXDIAG(3, u"CShareLogFile::Read write at %u given up earlier did not finish while watched, %u bytes lost",
                   g.dwStart, cb);
            DropGivenUp(i, true);
            continue;
        }
        if (cb > cbMax) {
            ++i;
            continue;  // handed out by a later, larger read
        }
        bool bDrop = false;
        const uint32_t cbOut = TakeFromGivenUp(i, pOut, &bDrop);
        if (cbOut && LoadEnd() - g.dwStart > ShareLogFarAhead(RingSize())) {
            // The writers came round to these bytes while they were copied:
            // the copy may hold their newer text, which is read in its place.
            m_aGivenUp[i] = g;
            DropGivenUp(i, true);
            return 0;
        }
        if (bDrop) DropGivenUp(i, false);
        if (cbOut) return cbOut;
        if (!bDrop) ++i;
    }
    return 0;
}

uint32_t ShareLogReader::TakeFromGivenUp(uint32_t i, unsigned char* pOut, bool* pbDrop) {
    const uint32_t dwLogSize = RingSize();
    const GivenUp g = m_aGivenUp[i];
    const uint32_t cb = g.dwEnd - g.dwStart;
    const unsigned char* pRing = Ring();
    // The last byte not written yet, looked for from the end down: a written
    // byte seen before an unwritten one just below it means they belong to
    // different writes (each is copied forward).
    uint32_t cbHead = 0;
    KX_RING_COPY_BEGIN();
    for (uint32_t k = cb; k > 0; --k) {
        if (ShareWord::LoadByteAcquire(pRing + (g.dwStart + k - 1) % dwLogSize) == 0) {
            cbHead = k;
            break;
        }
    }
    KX_RING_COPY_END();
    if (cbHead != 0) {
        // Writes after the last unfinished one that are done (lines of live
        // writers given up together with a dead one) are handed out now; the
        // unfinished part stays watched.
        const uint32_t cbTail = cb - cbHead;
        if (cbTail == 0) return 0;
        CopyOut(pOut, g.dwStart + cbHead, cbTail);
        if (std::memchr(pOut, 0, cbTail) || pOut[cbTail - 1] != '\n') return 0;
        m_aGivenUp[i].dwEnd = g.dwStart + cbHead;
        KXDIAG(3, u"CShareLogFile::Read writes at %u given up with an unfinished one have finished, %u bytes",
               g.dwStart + cbHead, cbTail);
        return cbTail;
    }
    CopyOut(pOut, g.dwStart, cb);
    // Finished: no zero left, and it ends a line.
    if (std::memchr(pOut, 0, cb) || pOut[cb - 1] != '\n') return 0;
    *pbDrop = true;
    KXDIAG(3, u"CShareLogFile::Read write at %u given up earlier has finished, %u bytes", g.dwStart, cb);
    return cb;
}

void ShareLogReader::DropGivenUp(uint32_t i, bool bLost) {
    if (bLost) {
        // Bounded whatever the positions: a watch lies within one ring.
        const uint32_t cb = m_aGivenUp[i].dwEnd - m_aGivenUp[i].dwStart;
        const uint32_t cbLost = cb <= RingSize() ? cb : 0;
        m_cbTooSlow = cbLost > ~m_cbTooSlow ? ~0u : m_cbTooSlow + cbLost;
    }
    for (uint32_t j = i + 1; j < m_dwGivenUpCount; ++j) m_aGivenUp[j - 1] = m_aGivenUp[j];
    --m_dwGivenUpCount;
}

void ShareLogReader::CopyOut(unsigned char* pOut, uint32_t dwPos, uint32_t cb) const {
    const uint32_t dwLogSize = RingSize();
    const unsigned char* pRing = Ring();
    const uint32_t off = dwPos % dwLogSize;
    const uint32_t cbFirst = dwLogSize - off < cb ? dwLogSize - off : cb;
    KX_RING_COPY_BEGIN();
    std::memcpy(pOut, pRing + off, cbFirst);
    if (cbFirst < cb) std::memcpy(pOut + cbFirst, pRing, cb - cbFirst);
    KX_RING_COPY_END();
}

uint32_t ShareLogReader::ZeroRun(uint32_t dwPos, uint32_t cbMax) const {
    const uint32_t dwLogSize = RingSize();
    const unsigned char* pRing = Ring();
    uint32_t off = dwPos % dwLogSize;
    uint32_t n = 0;
    KX_RING_COPY_BEGIN();
    while (n < cbMax && ShareWord::LoadByte(pRing + off) == 0) {
        ++n;
        if (++off == dwLogSize) off = 0;
    }
    KX_RING_COPY_END();
    return n;
}

// ---- Clearing ----

void ShareLogReader::ReleaseUpTo(uint32_t dwDonePos, uint32_t dwReadPos, bool bAll) {
    if (!m_Ring.GetHeader()) return;
    const uint32_t dwLogSize = RingSize();
    const uint32_t dwEnd = LoadEnd();
    if (m_bClearKnown && !ClearStateNear(dwReadPos)) {
        KXDIAG(2, u"CShareLogFile::ReleaseUpTo the positions moved far (read %u, cleared %u): clearing starts again",
               dwReadPos, m_dwClearPos);
        m_bClearKnown = false;
    }
    if (!m_bClearKnown) {
        // A new reader: what lies just behind it may not have been cleared
        // by the reader before it. (A reader of its own that fell more than a
        // ring behind its clearing is handled by ClearBehind, which knows
        // which bytes the writers took uncleared.) A done position more than
        // a ring behind the read position predates a jump of the positions:
        // the read position is where this reader stands.
        if (dwReadPos - dwDonePos > dwLogSize) dwDonePos = dwReadPos;
        m_dwClearPos = dwDonePos - ShareLogNewReaderBackfill(dwLogSize);
        m_bClearKnown = true;
        m_dwDirtyFrom = m_dwDirtyTo = 0;
        m_dwUnreadFrom = m_dwUnreadTo = 0;
        // What lay before the position it took over is taken as cleared by
        // the reader before it (or never written).
        m_dwTrustFrom = dwDonePos;
    }
    // None kept when the writers are far ahead, or when the reader stops.
    const uint32_t cbLag = bAll || dwEnd - dwReadPos > ShareLogFarAhead(dwLogSize) ? 0 : ShareLogClearLag(dwLogSize);
    uint32_t dwTarget = dwDonePos - cbLag;
    // Text still only in the monitor's cache is kept for a successor, unless
    // the writers are about to need its bytes.
    if (dwEnd - m_dwClearPos > ShareLogFarAhead(dwLogSize) && After(dwReadPos, dwTarget)) dwTarget = dwReadPos;
    // Writes given up but still watched keep their bytes.
    for (uint32_t i = 0; i < m_dwGivenUpCount; ++i)
        if (dwEnd - m_aGivenUp[i].dwStart <= ShareLogFarAhead(dwLogSize) && After(dwTarget, m_aGivenUp[i].dwStart))
            dwTarget = m_aGivenUp[i].dwStart;
    ClearBehind(dwTarget);
}

void ShareLogReader::ClearBehind(uint32_t dwTarget) {
    const uint32_t dwLogSize = RingSize();
    if (!After(dwTarget, m_dwClearPos)) return;
    // More than a ring behind (positions another user moved): one ring's
    // worth of clearing is all there is.
    if (dwTarget - m_dwClearPos > dwLogSize) m_dwClearPos = dwTarget - dwLogSize;
    unsigned char* pRing = Ring();
    // Positions p and p + ring share their bytes; writers reach p + ring only
    // when the end passes it. Bytes whose next-lap positions the writers have
    // already reserved are not cleared (that could wipe a write): text
    // written there lies on old text, and those positions are remembered as
    // untrusted. The end is looked at again after each block, for writers
    // that reserved it while it was being cleared.
    auto taken = [&](uint32_t dwNowEnd, uint32_t n) {
        const uint32_t d = dwNowEnd - (m_dwClearPos + dwLogSize);
        if (static_cast<int32_t>(d) <= 0) return 0u;
        return d < n ? d : n;
    };
    while (After(dwTarget, m_dwClearPos)) {
        const uint32_t off = m_dwClearPos % dwLogSize;
        uint32_t n = dwTarget - m_dwClearPos;
        if (n > kShareLogMaxIo) n = kShareLogMaxIo;
        if (n > dwLogSize - off) n = dwLogSize - off;
        const uint32_t cbTaken = taken(LoadEnd(), n);
        if (cbTaken) {
            MarkTaken(cbTaken);
            m_dwClearPos += cbTaken;
            continue;
        }
        KX_RING_COPY_BEGIN();
        std::memset(pRing + off, 0, n);
        KX_RING_COPY_END();
        ShareWord::FullFence();
        const uint32_t cbLate = taken(LoadEnd(), n);
        if (cbLate) {
            KXDIAG(3, u"CShareLogFile::ClearBehind writers reserved bytes while they were cleared");
            MarkTaken(cbLate);
        }
        m_dwClearPos += n;
    }
}

// The cb bytes from the clear position were reserved again by writers
// before they were cleared: their next-lap positions are dirty.
void ShareLogReader::MarkTaken(uint32_t cb) {
    const uint32_t dwLogSize = RingSize();
    uint32_t from = m_dwClearPos;
    uint32_t to = m_dwClearPos + cb;
    if (After(m_dwTrustFrom, from)) from = m_dwTrustFrom;
    // Text that was never handed out (the writers overtook the reader)
    // repeats nothing when it shows through: only consumed text counts.
    if (IsUnread(from)) from = m_dwUnreadTo;
    if (IsUnread(to - 1)) to = m_dwUnreadFrom;
    if (After(to, from)) MarkDirty(from + dwLogSize, to + dwLogSize);
}

void ShareLogReader::MarkDirty(uint32_t dwFrom, uint32_t dwTo) {
    if (!After(dwTo, dwFrom)) return;
    if (m_dwDirtyFrom == m_dwDirtyTo) {
        m_dwDirtyFrom = dwFrom;
        m_dwDirtyTo = dwTo;
    } else {
        if (Before(dwFrom, m_dwDirtyFrom)) m_dwDirtyFrom = dwFrom;
        if (After(dwTo, m_dwDirtyTo)) m_dwDirtyTo = dwTo;
    }
    // Bounded whatever the positions (another user may move the end).
    const uint32_t cbMax = 2 * RingSize();
    if (m_dwDirtyTo - m_dwDirtyFrom > cbMax) m_dwDirtyFrom = m_dwDirtyTo - cbMax;
    KXDIAG(3, u"CShareLogFile::ClearBehind bytes %u to %u were taken by writers before they were cleared",
           m_dwDirtyFrom, m_dwDirtyTo);
}

uint32_t ShareLogReader::ClearAhead() {
    if (!m_Ring.GetHeader() || !m_bClearKnown) return 0;
    const uint32_t dwLogSize = RingSize();
    unsigned char* pRing = Ring();
    const uint32_t cbMargin = ShareLogAheadMargin(dwLogSize);
    uint32_t dwEnd = LoadEnd();
    // Positions from the end up to a ring past what was cleared map to bytes
    // this reader consumed and cleared; keep well clear of the writers.
    uint32_t p = dwEnd + cbMargin;
    const uint32_t to = m_dwClearPos + dwLogSize - ShareLogClearLag(dwLogSize);
    if (!After(to, p) || to - p > dwLogSize) return 0;  // nothing, or positions gone wrong
    uint32_t cbCleared = 0;
    constexpr uint32_t kBlock = 4096;
    while (After(to, p)) {
        const uint32_t off = p % dwLogSize;
        uint32_t n = to - p;
        if (n > kBlock) n = kBlock;
        if (n > dwLogSize - off) n = dwLogSize - off;
        bool bDirty = false;
        KX_RING_COPY_BEGIN();
        for (uint32_t i = 0; i < n && !bDirty; ++i) bDirty = ShareWord::LoadByte(pRing + off + i) != 0;
        KX_RING_COPY_END();
        if (bDirty) {
            dwEnd = LoadEnd();
            if (Before(p, dwEnd + cbMargin)) break;  // the writers came close
            KX_RING_COPY_BEGIN();
            std::memset(pRing + off, 0, n);
            KX_RING_COPY_END();
            cbCleared += n;
        }
        p += n;
    }
    if (cbCleared) KXDIAG(2, u"CShareLogFile::ClearAhead %u bytes ahead of the writers were not clear", cbCleared);
    return cbCleared;
}

// ---- Trust ----

bool ShareLogReader::ClearStateNear(uint32_t dwPos) const {
    // The state lies behind the read position, or at most a ring or so
    // ahead of it; writers that overtake a starved reader leave it behind by
    // any number of rings, but never by a quarter of the counter between two
    // reads. Anything else is positions another user moved. (The ring is at
    // most 64 MiB, so the bounds fit a signed distance.)
    const int32_t cbRing = static_cast<int32_t>(RingSize());
    auto near = [&](uint32_t p) {
        const int32_t d = static_cast<int32_t>(dwPos - p);
        return d >= -2 * cbRing && d <= static_cast<int32_t>(kFarJump);
    };
    if (!near(m_dwClearPos) || !near(m_dwTrustFrom)) return false;
    if (m_dwDirtyFrom != m_dwDirtyTo && (!near(m_dwDirtyFrom) || !near(m_dwDirtyTo))) return false;
    if (m_dwUnreadFrom != m_dwUnreadTo && (!near(m_dwUnreadFrom) || !near(m_dwUnreadTo))) return false;
    return true;
}

bool ShareLogReader::IsUnread(uint32_t dwPos) const {
    return m_dwUnreadFrom != m_dwUnreadTo && !Before(dwPos, m_dwUnreadFrom) && After(m_dwUnreadTo, dwPos);
}

bool ShareLogReader::InDirty(uint32_t dwPos) const {
    return m_dwDirtyFrom != m_dwDirtyTo && !Before(dwPos, m_dwDirtyFrom) && After(m_dwDirtyTo, dwPos);
}

uint32_t ShareLogReader::TrustedBytes(uint32_t dwPos, uint32_t cb, uint32_t dwEnd, uint32_t* pdwSkipTo) const {
    *pdwSkipTo = dwPos;
    if (!m_bClearKnown || cb == 0) return cb;
    const uint32_t dwLogSize = RingSize();
    // A ring past what this reader cleared (and past where it took over),
    // bytes still hold text of a ring ago; the writers already reserved up
    // to the end on top of it.
    const uint32_t dwCleared = After(m_dwTrustFrom, m_dwClearPos) ? m_dwTrustFrom : m_dwClearPos;
    const uint32_t dwClean = dwCleared + dwLogSize;
    if (!After(dwClean, dwPos) && !IsUnread(dwPos - dwLogSize)) {
        *pdwSkipTo = dwEnd;
        return 0;
    }
    // Where untrusted bytes begin: past the cleared ones, and past any old
    // text there that was never handed out.
    uint32_t dwUntrusted = dwClean;
    if (!After(dwClean, dwPos) || IsUnread(dwClean - dwLogSize)) dwUntrusted = m_dwUnreadTo + dwLogSize;
    uint32_t n = cb;
    if (After(dwUntrusted, dwPos) && dwUntrusted - dwPos < n) n = dwUntrusted - dwPos;
    if (InDirty(dwPos)) {
        *pdwSkipTo = Before(m_dwDirtyTo, dwEnd) ? m_dwDirtyTo : dwEnd;
        return 0;
    }
    if (m_dwDirtyFrom != m_dwDirtyTo && After(m_dwDirtyFrom, dwPos) && m_dwDirtyFrom - dwPos < n)
        n = m_dwDirtyFrom - dwPos;
    if (n < cb) TrustedBytes(dwPos + n, 1, dwEnd, pdwSkipTo);
    return n;
}

}  // namespace KXLOGEX
