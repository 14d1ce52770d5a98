// The shared log buffer: one named section per logger prefix that every
// logging process maps. It holds a byte ring (2 MiB unless configured) that
// any thread of any process appends to without a lock (a compare-exchange on
// the write position), and a small message area through which loggers and
// monitors hand requests to the monitor. The monitor holding the monitor
// right is the one reader that consumes the ring; the protocol between
// writers and that reader is described at the top of ShareLogFile.cpp.
//
// Section layout (little-endian 32-bit words, fixed offsets):
//   0         ShareLogHeader (80 bytes)
//   80        ShareLogMonitorFacts (what the monitor publishes, 176 bytes at
//             most; zero in a section no monitor of this build has used)
//   0x100     the log ring, 0x200000 bytes by default
//   0x100+ring the message area, 64 ShareLogMessage slots of 16 bytes
// A buffer made by another build with other sizes is accepted as long as its
// header passes CheckSecurity; all geometry then follows that header.
#ifndef KXLOGEX_SHARELOGFILE_SHARELOGFILE_H
#define KXLOGEX_SHARELOGFILE_SHARELOGFILE_H

#include <cstddef>
#include <cstdint>

#include "KernelObjects/KernelObjectName.h"
#include "platform/KernelObjects.h"
#include "platform/UniqueHandle.h"

namespace KXLOGEX {

struct ShareLogHeader {
    uint32_t dwHeaderSize;  // 80
    uint32_t dwTotalSize;   // size of the whole section
    uint32_t dwReserved1[10];
    uint32_t dwLogSize;     // size of the ring
    uint32_t dwLogOffset;   // offset of the ring
    // Count of the bytes ever reserved in the ring, wrapping at 32 bits (and
    // re-based by Write before it overflows when the ring size does not
    // divide 2^32); position p lies at ring offset p mod dwLogSize.
    volatile uint32_t dwLogEnd;
    // Reserved, zero at creation. Earlier builds of ours counted busy
    // writers here; this build neither reads nor writes it.
    volatile int32_t lReserved60;
    uint32_t dwMsgSize;     // size of the message area
    uint32_t dwMsgOffset;   // offset of the message area
    volatile uint32_t dwMsgCount;  // messages ever posted; changed only under lMsgLock
    volatile int32_t lMsgLock;     // 0 free, 1 held
};
static_assert(sizeof(ShareLogHeader) == 80, "shared layout");
static_assert(offsetof(ShareLogHeader, dwLogSize) == 48, "shared layout");
static_assert(offsetof(ShareLogHeader, dwLogEnd) == 56, "shared layout");
static_assert(offsetof(ShareLogHeader, dwMsgSize) == 64, "shared layout");
static_assert(offsetof(ShareLogHeader, dwMsgCount) == 72, "shared layout");
static_assert(offsetof(ShareLogHeader, lMsgLock) == 76, "shared layout");

struct ShareLogMessage {
    uint32_t dwType;  // 0: empty or consumed slot
    uint32_t dwParam1;
    uint32_t dwParam2;
    uint32_t dwParam3;
};
static_assert(sizeof(ShareLogMessage) == 16, "shared layout");

// Where a monitor's successor continues: the log file (0 when none is open)
// and the ring position up to which its text is on disk, with the file's
// SaveSize, RollSize and MaxSize at that moment. A successor that finds the
// file longer than SaveSize (its predecessor was killed between a write and
// the next update) cuts the surplus, which it then reads again from the ring.
struct ShareLogResumePoint {
    uint32_t dwFileId;
    uint32_t dwReadPos;
    uint32_t dwSaveSize;
    uint32_t dwRollSize;
    uint32_t dwMaxSize;
    uint32_t dwFlags;  // kResumeValid | kResumeFileOpen
};
static_assert(sizeof(ShareLogResumePoint) == 24, "shared layout");

// The facts the monitor holding the right publishes in the section's
// reserved bytes at offset 80, kept current every round. Only that monitor
// writes them; anyone may read them (kxlog status). Like every shared byte
// they may have been scribbled on by another user: readers check dwMagic and
// dwSize and treat every value as a claim, never as an index.
struct ShareLogMonitorFacts {
    uint32_t dwMagic;          // kMonitorFactsMagic once a monitor wrote them
    uint32_t dwSize;           // sizeof(ShareLogMonitorFacts)
    volatile uint32_t dwPid;   // process of the monitor holding the right, 0 none
    // Resume points are written alternately; the one at index dwResumeSeq & 1
    // is complete (the other may be half written by a monitor that died).
    volatile uint32_t dwResumeSeq;
    ShareLogResumePoint resume[2];
    volatile uint32_t dwCurrentFileId;  // file being filled, 0 none
    volatile uint32_t dwBytesPending;   // ring bytes not yet in a file (incl. the monitor's cache)
    volatile uint32_t dwFilesWritten;   // log files finished (full, saved or handed on) by all monitors
    volatile uint32_t dwUpdateTime;     // seconds since 1970 of the last round
    volatile uint64_t qwBytesDrained;   // ring bytes written into log files
    volatile uint64_t qwBytesSkipped;   // ring bytes lost: writers lapped the monitor
    volatile uint64_t qwBytesAbandoned; // bytes of writes that were never finished (writer killed)
    volatile uint32_t dwLastSkipTime;   // seconds since 1970 of the last loss, 0 none
    volatile uint32_t dwLastSkipBytes;  // bytes of the last loss
};
static_assert(sizeof(ShareLogMonitorFacts) == 112, "shared layout");
static_assert(sizeof(ShareLogMonitorFacts) <= 0x100 - 80, "fits the reserved bytes");
constexpr uint32_t kMonitorFactsOffset = 80;
constexpr uint32_t kMonitorFactsMagic = 0x464D584Bu;  // "KXMF"
constexpr uint32_t kResumeValid = 1;
constexpr uint32_t kResumeFileOpen = 2;

// Message kinds.
// DisposeLog: CrcKey of the triggering statement, its parameter, dwLogEnd
// right after the triggering line was written.
constexpr uint32_t SHARELOG_MSG_DISPOSE_LOG = 1000;
// DisposeDump: FileId of the dump written, CrcKey, statement parameter.
constexpr uint32_t SHARELOG_MSG_DISPOSE_DUMP = 1001;
// ResumeLog: FileId of the unfinished log file, its ReadStart, 0.
constexpr uint32_t SHARELOG_MSG_RESUME_LOG = 1002;

// Geometry of a buffer this build creates.
constexpr uint32_t kShareLogHeaderSize = 80;
constexpr uint32_t kShareLogTotalSize = 0x200500;
constexpr uint32_t kShareLogLogOffset = 0x100;
constexpr uint32_t kShareLogLogSize = 0x200000;
constexpr uint32_t kShareLogMsgOffset = 0x200100;
constexpr uint32_t kShareLogMsgSize = 0x400;
// Largest run one Write accepts and one Read returns.
constexpr uint32_t kShareLogMaxIo = 0x8000;
// Ring sizes a process may create ([Default] ShareLogSize, in KiB).
constexpr uint32_t kShareLogMinLogSize = 0x80000;
constexpr uint32_t kShareLogMaxLogSize = 0x4000000;
// A write that reserved its range and has not finished copying after this
// long is taken for one whose writer died: its bytes are given up.
constexpr uint32_t kShareLogDeadWriteMs = 100;

// What one Read did besides copying.
struct ShareLogReadNote {
    uint32_t cbSkipped;    // bytes jumped over because writers lapped the reader
    uint32_t cbAbandoned;  // bytes of an unfinished write given up
    uint32_t cbRecovered;  // bytes of a write given up earlier that did finish (handed out now)
};

class CShareLogFile {
public:
    CShareLogFile();
    ~CShareLogFile();
    CShareLogFile(const CShareLogFile&) = delete;
    CShareLogFile& operator=(const CShareLogFile&) = delete;

    // Stores the prefix (cut to 127 characters) if none is stored and the
    // buffer is unmapped. 1, or -1 when the init lock was not obtained.
    int Init(const char16_t* pszPrefix);
    // 1 created, 2 opened, -1 creation failed, -2 opening failed after an
    // earlier failed creation, -3 view failed, -4/-5/-6 the "LogChange",
    // "LogMessage" or "LogOpenFail" event failed, -7 no prefix, -10 header
    // check failed. Callers serialise it (TryCreate does, with the init lock).
    int CreateImp();
    // One attempt at the init lock, no waiting; maps the buffer when it got
    // the lock and the buffer is still unmapped. Returns whether it is mapped.
    bool TryCreate();
    // Validates a mapped section's header against the view's real size and
    // copies it into this object.
    bool CheckSecurity(void* pView);
    // Unmaps, closes the section and the three events.
    void Close();

    // Ring size a section created by this object gets (clamped to
    // [0x80000, 0x4000000], rounded down to 4 KiB); an existing section keeps
    // its own. Set before the first TryCreate.
    void SetCreateLogSize(uint32_t cbLogSize);
    uint32_t GetCreateLogSize() const { return m_cbCreateLogSize; }

    // Appends a run of 1..0x8000 bytes and signals "LogChange". Returns the
    // length once the bytes are in the ring, or 0 (unmapped, empty or too
    // long).
    uint32_t Write(const void* pData, uint32_t cbLength);
    // Copies up to 0x8000 bytes of finished writes from position
    // *pdwReadStart into pDest and advances the position; *pcbRead gets the
    // bytes copied. Returns the bytes still unread after this read. Leaves
    // the ring as it is (any process may read this way).
    uint32_t Read(uint32_t* pdwReadStart, void* pDest, uint32_t* pcbRead);
    // The same with a size limit (at most 0x8000); pNote (may be null)
    // tells of skipped and abandoned bytes.
    // With ppDirect, a run of finished text that does not wrap is not copied:
    // *ppDirect points at it in the ring (valid until the caller releases it
    // with ReleaseUpTo); otherwise *ppDirect is null and pDest has the text.
    uint32_t ReadEx(uint32_t* pdwReadStart, void* pDest, uint32_t cbMax, uint32_t* pcbRead, ShareLogReadNote* pNote,
                    const unsigned char** ppDirect = nullptr);
    // For the one reader that consumes the ring (the monitor): the text up to
    // dwDonePos is safe in a file and the reader is at dwReadPos. Consumed
    // bytes are cleared for the writers' next round a sixteenth of a ring
    // behind dwDonePos (right up to it with bAll, when the reader stops; up to
    // dwReadPos at once when the writers come close).
    void ReleaseUpTo(uint32_t dwDonePos, uint32_t dwReadPos, bool bAll = false);
    // For the monitor: clears bytes ahead of the writers that should be zero
    // (they were consumed and cleared a round ago) but are not, because
    // someone scribbled on the ring. Returns the bytes cleared.
    uint32_t ClearAhead();
    // True once the end position has stood still for more than 10 ms.
    bool IsLogIdle(uint32_t dwEnd);

    // 1 posted, 0 not (unmapped, or the message lock not had within 100 ms).
    int PostMessage(const ShareLogMessage* pMsg);
    // Takes the next message after *pdwCursor (the reader's own count of
    // messages read). 1 one taken, 0 none or the lock is busy (no waiting).
    int GetMessage(ShareLogMessage* pMsg, uint32_t* pdwCursor);
    // Takes the ResumeLog request in the lowest slot. 1 taken, 0 none.
    int PeekMessage(ShareLogMessage* pMsg);

    // The monitor's published facts while mapped, else null.
    ShareLogMonitorFacts* GetMonitorFacts() const;
    // Puts the geometry this process checked back into the shared header
    // when someone changed it, so that processes mapping the buffer later
    // pass the check again. True when something was repaired.
    bool RepairHeader();

    bool IsMapped() const { return GetView() != nullptr; }
    // The shared header while mapped, else null.
    ShareLogHeader* GetHeader() const { return static_cast<ShareLogHeader*>(GetView()); }
    // The write position, 0 while unmapped.
    uint32_t GetLogEnd() const;
    // The validated geometry (all zero before the first successful check).
    const ShareLogHeader& GetHeaderCopy() const { return m_Header; }
    uint32_t GetLogSize() const { return m_Header.dwLogSize; }

private:
    void* GetView() const { return __atomic_load_n(&m_pPublishedView, __ATOMIC_ACQUIRE); }
    unsigned char* Ring() const;
    // Copies cb bytes of the ring from position dwPos into pOut, going on at
    // offset 0 past the ring's end (cb at most the ring size).
    void CopyOut(unsigned char* pOut, uint32_t dwPos, uint32_t cb) const;
    // Clears consumed ring bytes up to a quarter ring behind the reader (at
    // once when the reader is far behind), never bytes writers may already
    // have reserved again.
    void ClearBehind(uint32_t dwEnd, uint32_t dwTarget);
    // Length of the run of zero bytes from position dwPos, at most cbMax.
    uint32_t ZeroRun(uint32_t dwPos, uint32_t cbMax) const;

    ShareLogHeader m_Header;
    volatile int32_t m_lInitLock;
    char16_t m_szPrefix[kObjectNameChars];
    bool m_bCreateFailed;
    // The section and its view, owned here; readers on other threads see the
    // view only through m_pPublishedView, which Close clears before the view
    // goes.
    plat::UniqueHandle m_hMapping;
    plat::UniqueView m_View;
    void* m_pPublishedView;
    plat::UniqueHandle m_hChangeEvent;
    plat::UniqueHandle m_hMessageEvent;
    plat::UniqueHandle m_hOpenFailEvent;
    uint32_t m_dwLastLogEnd;
    uint32_t m_dwLastLogEndTick;
    uint32_t m_cbCreateLogSize;
    // Reader state: the unfinished write the reader waits for (its first
    // unwritten position, the end then, since when), whether the last byte
    // handed out ended a line, and how far consumed bytes are cleared.
    uint32_t m_dwStallPos;
    uint32_t m_dwStallEnd;
    uint32_t m_dwStallTick;
    // Ends seen by this reader, about every 25 ms: a zero byte below the end
    // of 100 ms ago belongs to a write reserved that long ago and given up at
    // once, however many such writes there are.
    struct EndSample {
        uint32_t dwTick;
        uint32_t dwEnd;
    };
    EndSample m_aEndHistory[8];
    uint32_t m_dwEndHistoryCount;
    // The end as it was at least kShareLogDeadWriteMs ago; false when not known.
    bool OldEnd(uint32_t dwNow, uint32_t dwEnd, uint32_t* pdwOldEnd);
    // Writes given up as dead that may still finish (a writer preempted for
    // longer than the wait): watched for a while and handed out late when
    // they do, so a slow writer loses nothing. Their bytes are not cleared
    // meanwhile.
    struct GivenUp {
        uint32_t dwStart;
        uint32_t dwEnd;
        uint32_t dwTick;
    };
    static constexpr uint32_t kGivenUpSlots = 8;
    static constexpr uint32_t kGivenUpWatchMs = 3000;
    GivenUp m_aGivenUp[kGivenUpSlots];
    uint32_t m_dwGivenUpCount;
    uint32_t m_dwGivenUpCheckTick;
    // After a jump the reader drops bytes up to the next line end, across
    // reads if need be.
    bool m_bResyncPending;
    // Hands out a watched write that has finished: its length, 0 when none.
    uint32_t TakeFinishedGivenUp(uint32_t dwEnd, unsigned char* pOut, uint32_t cbMax);
    bool m_bLineOpen;
    bool m_bClearKnown;
    uint32_t m_dwClearPos;
    // Positions whose bytes the writers took before this reader could clear
    // what lay there a ring earlier (the monitor fell that far behind, or the
    // writers overtook it): an unfinished write there reads as old text, so
    // nothing in it is handed out. One hull; empty when from == to.
    uint32_t m_dwDirtyFrom;
    uint32_t m_dwDirtyTo;
    // Since when untrusted bytes up to the end have been waited on.
    uint32_t m_dwDirtyWaitTick;
    // Where this reader took over the clearing.
    uint32_t m_dwTrustFrom;
    // The positions the last overtaking skipped: never handed out.
    uint32_t m_dwUnreadFrom;
    uint32_t m_dwUnreadTo;
    bool IsUnread(uint32_t dwPos) const;
    // Whether the clearing state (cleared, trusted, unread and dirty
    // positions) still lies where a reader at dwPos can have left it;
    // positions another user moved far make its signed distances meaningless.
    bool ClearStateNear(uint32_t dwPos) const;
    void MarkDirty(uint32_t dwFrom, uint32_t dwTo);
    // How many of the cb bytes from dwPos may be handed out as written;
    // *pdwSkipTo is where the untrusted run from the first of the rest ends.
    uint32_t TrustedBytes(uint32_t dwPos, uint32_t cb, uint32_t dwEnd, uint32_t* pdwSkipTo) const;
    // Since when the message lock has been seen held by the monitor's reads.
    uint32_t m_dwMsgLockTick;
};

}  // namespace KXLOGEX

#endif
