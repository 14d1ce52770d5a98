// The reader of the shared log ring: how writers and the one reader that
// consumes the ring (the monitor holding the monitor right) share it without
// a lock, so that a writer killed at any instruction costs at most its own
// line, and a reader never hands out a line twice.
//
// Positions
// ---------
// A position is a 32-bit count of ring bytes; position p lies at ring offset
// p mod dwLogSize. All comparisons of positions are signed distances.
//   end       dwLogEnd in the shared header: the bytes ever reserved. Moved
//             only by writers, by one compare-exchange each; re-based near
//             the top of the counter (kShareLogRebaseFrom) when the ring size
//             does not divide 2^32, as the 32-bit layout stored positions
//             rely on requires.
//   read      the reader's position (the caller's ReadStart): everything
//             before it was handed out, skipped or given up.
//   done      what the caller has safely in a file (ReleaseUpTo's dwDonePos);
//             at or behind read.
//   clear     m_dwClearPos: the bytes before it were cleared back to zero
//             by this reader, a ClearLag behind done.
//   trust     m_dwTrustFrom: where this reader took over the clearing; the
//             bytes before it are taken as cleared by the reader before it.
//   stall     m_dwStallPos: the first zero byte of an unfinished write the
//             reader waits for, with the end and the tick when it was seen.
//   unread    [m_dwUnreadFrom, m_dwUnreadTo): what the last overtaking
//             skipped; its old text was never handed out.
//   dirty     [m_dwDirtyFrom, m_dwDirtyTo): positions the writers reserved
//             before the reader could clear what lay there a ring earlier.
//   given up  m_aGivenUp: unfinished writes taken for dead that are watched
//             for kGivenUpWatchMs in case their writer was only slow.
//
//        clear    done     read                    end
//   ... ---|--------|--------|--------------------|------ ... (+ ring: clear)
//     zero | kept   | in the | finished text, and | zero: free for writers,
//     (for | for    | caller | reserved writes    | up to clear + ring
//     the  | kxlog  | only   | being copied       |
//     next | tail   |        | (copied prefix,    |
//     lap) |        |        |  then zeros)       |
//
// Invariants
// ----------
// 1. A writer reserves [old, old + length) by one compare-exchange on the
//    end, copies its bytes forward in address order and stores the run's
//    last byte last, with release order. A reserved range is therefore
//    always "copied prefix, then zero bytes" until its writer is done.
// 2. The reader clears consumed bytes back to zero, a ClearLag behind done
//    (at once when it is far behind or stops), before a writer can reserve
//    them again. So a zero byte ahead of the reader belongs to a write not
//    finished yet.
// 3. The reader hands out text only up to the first zero byte, and then
//    only whole lines (up to the last LF before it).
// 4. Bytes in dirty or a ring past clear cannot tell an unfinished write from
//    old text: they are never handed out, only skipped as text lost, up to
//    the next line end after them.
// 5. Nothing in unread is ever handed out, nor counted as repeated text.
// 5a. A line handed out in part whose rest is lost (its writer died, or the
//    text after it is skipped) is ended with CR LF before anything else is
//    handed out, so what follows a loss always starts a line.
// 6. Every state position lies within a few rings of read (ClearStateNear);
//    when another user moved the end so that it does not, the clearing
//    state starts again at the next release.
//
// Scenarios
// ---------
// Dead writer: a zero at the same position for kShareLogDeadWriteMs, or
//   below the end seen kShareLogDeadWriteMs ago (the end history), is a
//   writer that died: its prefix and the zero run after it are given up
//   (cbAbandoned) and the reader goes on. If part of the line had been
//   handed out already, the reader closes it with CR LF.
// Slow writer: a write given up that finishes within kGivenUpWatchMs is
//   handed out late (cbRecovered); its bytes are not cleared meanwhile. Done
//   writes of live writers given up together with it are handed out first.
//   One still unfinished when its watch ends is lost (cbTooSlow).
// Overtaking: writers more than ShareLogReadWindow ahead of read have
//   written over the oldest text: read jumps to the window (cbSkipped), the
//   jumped positions become unread and the first partial line is dropped.
// New reader: one that has not released yet (or whose state was reset)
//   takes over clearing a NewReaderBackfill behind its start; what lies
//   before trust counts as cleared by its predecessor. With
//   SetWholeLineStart, a first read (or a caller's jump forward) that starts
//   inside a line drops the rest of that line as lost (cbSkipped), so the
//   first line handed out is whole.
// Scribbler: another user may write any byte of the section. Geometry comes
//   only from the copy checked at mapping time; positions are used modulo
//   the ring; state far from read is dropped; ClearAhead zeroes bytes ahead
//   of the writers that should be zero and are not; CShareLogFile's
//   RepairHeader writes the checked geometry back.
// Sleeping monitor: writers signal "LogChange" only when dwWakeAt asks for
//   it (CShareLogFile::WaitForChange): the monitor publishes the word, looks
//   at the end again and only then waits, for at most kShareLogSleepSliceMs;
//   a writer looks at the word after its copy and the one that clears it
//   signals. An awake monitor polls and asks only for the signal of a burst.
// Checkpoint: the caller's done position is its checkpoint: ReleaseUpTo
//   clears only behind it (and behind any write still watched), so a
//   successor resuming at done finds the text still there.
//
// Memory order
// ------------
// Written for x86-64, which keeps stores in program order and loads in
// program order: a writer's bytes become visible in address order, so a
// reader that finds no zero in a range sees every byte of it final, and a
// reader that sees a write's last byte sees all of it. On a weakly ordered
// CPU the same needs: the writer's plain byte stores ordered before its
// last byte by that release store (they are), the reader's scans followed by
// an acquire fence or done with acquire loads (CopyOut and memchr use plain
// loads today; TakeFromGivenUp's scan loads with acquire), the reader's
// clearing stores followed by a full fence before it looks at the end again
// (ClearBehind has it), and a writer's copy forward kept in address order by
// store-store fences between its blocks (CopyForward relies on x86-64 here).
// The wake-up word needs sequentially consistent accesses on both sides
// (ShareWord), which x86-64 gives with its locked compare-exchange.
#ifndef KXLOGEX_SHARELOGFILE_SHARELOGREADER_H
#define KXLOGEX_SHARELOGFILE_SHARELOGREADER_H

#include <cstdint>

#include "ShareLogFile/ShareLogFile.h"

namespace KXLOGEX {

// Consumed text kept readable behind done (kxlog tail reads it). Kept small:
// while no monitor runs, writers may fill all the cleared part of the ring
// before they reach bytes that were never cleared.
constexpr uint32_t ShareLogClearLag(uint32_t cbRing) { return cbRing / 16; }
// How far behind its first done position a new reader starts clearing.
constexpr uint32_t ShareLogNewReaderBackfill(uint32_t cbRing) { return cbRing / 8; }
// How far ClearAhead keeps from the writers.
constexpr uint32_t ShareLogAheadMargin(uint32_t cbRing) { return cbRing / 8; }
// Writers this far ahead need the bytes now: nothing is kept for kxlog tail
// or for a successor, and watched writes are dropped.
constexpr uint32_t ShareLogFarAhead(uint32_t cbRing) { return cbRing / 2; }

class ShareLogReader {
public:
    explicit ShareLogReader(const CShareLogFile& ring);
    ShareLogReader(const ShareLogReader&) = delete;
    ShareLogReader& operator=(const ShareLogReader&) = delete;

    // CShareLogFile::ReadEx.
    uint32_t Read(uint32_t* pdwReadStart, void* pDest, uint32_t cbMax, uint32_t* pcbRead, ShareLogReadNote* pNote,
                  const unsigned char** ppDirect);
    // CShareLogFile::ReleaseUpTo.
    void ReleaseUpTo(uint32_t dwDonePos, uint32_t dwReadPos, bool bAll);
    // CShareLogFile::ClearAhead.
    uint32_t ClearAhead();
    // CShareLogFile::SetWholeLineStart.
    void SetWholeLineStart(bool bOn) { m_bWholeLineStart = bOn; }

private:
    struct ReadCall;
    struct EndSample {
        uint32_t dwTick;
        uint32_t dwEnd;
    };
    struct GivenUp {
        uint32_t dwStart;
        uint32_t dwEnd;
        uint32_t dwTick;
    };
    static constexpr uint32_t kEndSamples = 8;
    static constexpr uint32_t kEndSampleMs = 25;
    static constexpr uint32_t kGivenUpSlots = 8;
    static constexpr uint32_t kGivenUpWatchMs = 3000;
    static constexpr uint32_t kGivenUpCheckMs = 10;

    uint32_t RingSize() const { return m_Ring.GetLogSize(); }
    unsigned char* Ring() const { return m_Ring.Ring(); }
    uint32_t LoadEnd() const { return ShareWord::LoadEnd(m_Ring.GetHeader()); }

    // The phases of one Read. Each returns true when the read is over, with
    // its result in the call.
    void StartAtLine(ReadCall& c);
    bool HandOutLate(ReadCall& c);
    bool PlaceStart(ReadCall& c);
    bool RestartAhead(ReadCall& c);
    bool CheckTrust(ReadCall& c);
    void SkipUntrusted(ReadCall& c);
    bool HandOutDirect(ReadCall& c);
    void CopyAndScan(ReadCall& c);
    void LinesBeforeUntrusted(ReadCall& c);
    void StallOrGiveUp(ReadCall& c);
    void WatchGivenUp(uint32_t dwStart, uint32_t dwEnd, uint32_t dwNow);
    uint32_t Finish(ReadCall& c);

    // Hands out a watched write that has finished: its length, 0 when none.
    uint32_t TakeFinishedGivenUp(uint32_t dwEnd, unsigned char* pOut, uint32_t cbMax);
    // Of one watched write: the length of done writes after its last
    // unfinished byte handed out now (the rest stays watched), or of the
    // whole write when it finished (*pbDrop set); 0 when nothing to hand out.
    uint32_t TakeFromGivenUp(uint32_t i, unsigned char* pOut, bool* pbDrop);
    // Ends the watch of a write; bLost: it did not finish (cbTooSlow).
    void DropGivenUp(uint32_t i, bool bLost);
    // The end as it was at least kShareLogDeadWriteMs ago; false when not known.
    bool OldEnd(uint32_t dwNow, uint32_t dwEnd, uint32_t* pdwOldEnd);
    // Copies cb bytes of the ring from position dwPos into pOut, going on at
    // offset 0 past the ring's end (cb at most the ring size).
    void CopyOut(unsigned char* pOut, uint32_t dwPos, uint32_t cb) const;
    // Length of the run of zero bytes from position dwPos, at most cbMax.
    uint32_t ZeroRun(uint32_t dwPos, uint32_t cbMax) const;

    // Clears consumed ring bytes up to dwTarget, never bytes writers may
    // already have reserved again (those become dirty).
    void ClearBehind(uint32_t dwTarget);
    void MarkTaken(uint32_t cb);
    void MarkDirty(uint32_t dwFrom, uint32_t dwTo);
    void ForgetClearState();
    bool IsUnread(uint32_t dwPos) const;
    bool InDirty(uint32_t dwPos) const;
    // Whether the clearing state (cleared, trusted, unread and dirty
    // positions) still lies where a reader at dwPos can have left it;
    // positions another user moved far make its signed distances meaningless.
    bool ClearStateNear(uint32_t dwPos) const;
    // How many of the cb bytes from dwPos may be handed out as written;
    // *pdwSkipTo is where the untrusted run from the first of the rest ends.
    uint32_t TrustedBytes(uint32_t dwPos, uint32_t cb, uint32_t dwEnd, uint32_t* pdwSkipTo) const;

    const CShareLogFile& m_Ring;
    // The unfinished write waited for: its first unwritten position, the end
    // then, since when.
    uint32_t m_dwStallPos;
    uint32_t m_dwStallEnd;
    uint32_t m_dwStallTick;
    // Ends seen by this reader, about every kEndSampleMs: a zero byte below
    // the end of 100 ms ago belongs to a write reserved that long ago and is
    // given up at once, however many such writes there are.
    EndSample m_aEndHistory[kEndSamples];
    uint32_t m_dwEndHistoryCount;
    GivenUp m_aGivenUp[kGivenUpSlots];
    uint32_t m_dwGivenUpCount;
    uint32_t m_dwGivenUpCheckTick;
    // Bytes of watches that ended unfinished, for the next note.
    uint32_t m_cbTooSlow;
    // After a jump the reader drops bytes up to the next line end, across
    // reads if need be.
    bool m_bResyncPending;
    // Whether the last byte handed out left a line open.
    bool m_bLineOpen;
    bool m_bClearKnown;
    uint32_t m_dwClearPos;
    uint32_t m_dwDirtyFrom;  // one hull; empty when from == to
    uint32_t m_dwDirtyTo;
    // Since when untrusted bytes up to the end have been waited on.
    uint32_t m_dwDirtyWaitTick;
    uint32_t m_dwTrustFrom;
    uint32_t m_dwUnreadFrom;
    uint32_t m_dwUnreadTo;
    // Where the last read left the caller's position (m_bPlaced once read).
    uint32_t m_dwLastPos;
    bool m_bPlaced;
    bool m_bWholeLineStart;
};

}  // namespace KXLOGEX

#endif
