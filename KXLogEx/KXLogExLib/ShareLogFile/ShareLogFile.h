// The shared log buffer: one named section per logger prefix that every
// logging process maps. It holds a byte ring (2 MiB unless configured) that
// any thread of any process appends to without a lock (a compare-exchange on
// the write position), and a small message area through which loggers and
// monitors hand requests to the monitor. The monitor holding the monitor
// right is the one reader that consumes the ring (ShareLogReader); the
// protocol between writers and that reader is described at the top of
// ShareLogReader.h.
//
// Section layout (little-endian 32-bit words, fixed offsets):
//   0         ShareLogHeader (80 bytes)
//   80        ShareLogMonitorFacts (what the monitor publishes, 176 bytes at
//             most; zero in a section no monitor of this build has used)
//   0x100     the log ring, 0x200000 bytes by default
//   0x100+ring the message area, 64 ShareLogMessage slots of 16 bytes
// A buffer made with other sizes (another ring size, another message area)
// is accepted as long as its header passes CheckSecurity; all geometry then
// follows that header.
#ifndef KXLOGEX_SHARELOGFILE_SHARELOGFILE_H
#define KXLOGEX_SHARELOGFILE_SHARELOGFILE_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "KernelObjects/KernelObjectName.h"
#include "platform/KernelObjects.h"
#include "platform/UniqueHandle.h"

namespace KXLOGEX {

struct ShareLogHeader {
    uint32_t dwHeaderSize;  // 80
    uint32_t dwTotalSize;   // size of the whole section
    // The monitor's wake-up word (zero at creation, zero while no monitor
    // sleeps): the end position from which a writer signals "LogChange",
    // see ShareWord::LoadWake. Peers that signal every write leave it alone.
    volatile uint32_t dwWakeAt;
    uint32_t dwReserved1[9];
    uint32_t dwLogSize;     // size of the ring
    uint32_t dwLogOffset;   // offset of the ring
    // Count of the bytes ever reserved in the ring, wrapping at 32 bits (and
    // re-based by Write before it overflows when the ring size does not
    // divide 2^32); position p lies at ring offset p mod dwLogSize.
    volatile uint32_t dwLogEnd;
    // Reserved, zero at creation. Writers of the older layout count busy
    // writers here; nothing of ours reads or writes it.
    volatile int32_t lReserved60;
    uint32_t dwMsgSize;     // size of the message area
    uint32_t dwMsgOffset;   // offset of the message area
    volatile uint32_t dwMsgCount;  // messages ever posted; changed only under lMsgLock
    volatile int32_t lMsgLock;     // 0 free, 1 held
};
static_assert(sizeof(ShareLogHeader) == 80, "shared layout");
static_assert(offsetof(ShareLogHeader, dwWakeAt) == 8, "shared layout");
static_assert(offsetof(ShareLogHeader, dwLogSize) == 48, "shared layout");
static_assert(offsetof(ShareLogHeader, dwLogEnd) == 56, "shared layout");
static_assert(offsetof(ShareLogHeader, dwMsgSize) == 64, "shared layout");
static_assert(offsetof(ShareLogHeader, dwMsgCount) == 72, "shared layout");
static_assert(offsetof(ShareLogHeader, lMsgLock) == 76, "shared layout");

// Every shared word and ring byte our ring code touches goes through these,
// each with its memory order. Any process may change them at any time.
namespace ShareWord {
// Geometry and other words that only carry a value: relaxed. (Under the
// message lock too: taking and releasing the lock orders them.)
inline uint32_t Load(const volatile uint32_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline void Store(volatile uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
// dwHeaderSize, stored last by a creator: a process that sees 80 (acquire)
// sees the geometry written before it.
inline void PublishHeaderSize(ShareLogHeader* h, uint32_t v) { __atomic_store_n(&h->dwHeaderSize, v, __ATOMIC_RELEASE); }
// The end: acquire, so that ring bytes written before a reservation that
// was seen are seen too.
inline uint32_t LoadEnd(const ShareLogHeader* h) { return __atomic_load_n(&h->dwLogEnd, __ATOMIC_ACQUIRE); }
// A writer's first look at the end, before its compare-exchange: relaxed.
inline uint32_t PeekEnd(const ShareLogHeader* h) { return __atomic_load_n(&h->dwLogEnd, __ATOMIC_RELAXED); }
// A writer's reservation: sequentially consistent (a locked instruction on
// x86-64), which also orders it before the writer's later look at
// dwWakeAt. On failure *pdwOld gets the end seen.
inline bool ReserveEnd(ShareLogHeader* h, uint32_t* pdwOld, uint32_t dwNew) {
    return __atomic_compare_exchange_n(&h->dwLogEnd, pdwOld, dwNew, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}
// The wake-up word, sequentially consistent on both sides: the monitor
// publishes it and then looks at the end again; a writer reserves and then
// looks at it. So either the monitor sees the new end and does not sleep, or
// the writer sees the word and signals. (On x86-64 the load is a plain move.)
inline uint32_t LoadWake(const ShareLogHeader* h) { return __atomic_load_n(&h->dwWakeAt, __ATOMIC_SEQ_CST); }
inline void PublishWake(ShareLogHeader* h, uint32_t v) { __atomic_store_n(&h->dwWakeAt, v, __ATOMIC_SEQ_CST); }
// The monitor's look at the end right after it published the word.
inline uint32_t LoadEndAfterWake(const ShareLogHeader* h) { return __atomic_load_n(&h->dwLogEnd, __ATOMIC_SEQ_CST); }
// Clears the word if it still holds dwSeen: true for the one that cleared it.
inline bool ClaimWake(ShareLogHeader* h, uint32_t dwSeen) {
    return __atomic_compare_exchange_n(&h->dwWakeAt, &dwSeen, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}
// The message lock, broken by the monitor when it stays held: release, so
// the slots written before are seen by whoever takes it next.
inline void BreakLock(volatile int32_t* p) { __atomic_store_n(p, 0, __ATOMIC_RELEASE); }
// Ring bytes. A writer's bytes before its last one are plain stores kept in
// order (CopyForward); the last byte is stored with release order, and a
// reader looking for the last unwritten byte from the end down loads with
// acquire. Scans for zero bytes are relaxed.
inline unsigned char LoadByte(const unsigned char* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline unsigned char LoadByteAcquire(const unsigned char* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void StoreLastByte(unsigned char* p, unsigned char v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
// After the reader cleared bytes and before it looks at the end again.
inline void FullFence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
}  // namespace ShareWord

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
// Positions at or above this are re-based by Write when the ring size does
// not divide 2^32, so the counter comes back to a small value before it
// overflows and ring offsets stay continuous.
constexpr uint32_t kShareLogRebaseFrom = 0xFFFF0000u;
// The newest part of the ring a reader may still find whole: all but a 32nd,
// which writers may already be filling over the oldest text. A reader
// further behind the end than the window jumps forward to it.
constexpr uint32_t ShareLogReadSlack(uint32_t cbRing) { return cbRing / 32; }
constexpr uint32_t ShareLogReadWindow(uint32_t cbRing) { return cbRing - ShareLogReadSlack(cbRing); }
// Ring sizes a process may create ([Default] ShareLogSize, in KiB).
constexpr uint32_t kShareLogMinLogSize = 0x80000;
constexpr uint32_t kShareLogMaxLogSize = 0x4000000;
// A write that reserved its range and has not finished copying after this
// long is taken for one whose writer died: its bytes are given up.
constexpr uint32_t kShareLogDeadWriteMs = 100;
// The monitor's wait (CShareLogFile::WaitForChange): how often an awake
// monitor looks for data, how long the ring stays quiet before it sleeps,
// and the longest it sleeps at a time (a lost wake-up costs no more).
constexpr uint32_t kShareLogPollMs = 10;
constexpr uint32_t kShareLogLingerMs = 200;
constexpr uint32_t kShareLogSleepSliceMs = 50;
// An awake monitor is signalled by the writer that gets this far past the
// end it last saw, so a burst never fills the ring between two looks.
constexpr uint32_t ShareLogWakeDistance(uint32_t cbRing) { return cbRing / 8; }

// What one Read did besides copying.
struct ShareLogReadNote {
    uint32_t cbSkipped;    // bytes jumped over because writers lapped the reader
    uint32_t cbAbandoned;  // bytes of an unfinished write given up
    uint32_t cbRecovered;  // bytes of a write given up earlier that did finish (handed out now)
    // Bytes of a write given up earlier (counted in cbAbandoned then) that
    // did not finish while it was watched: a writer too slow (or dead), lost
    // for good. So every abandoned byte is later recovered or too slow,
    // unless its line was partly handed out already.
    uint32_t cbTooSlow;
};

class ShareLogReader;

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
    // The folder whose KXLogEx.ini ([Default] ShareLogSize) gives the ring
    // size when this object creates the section and no size was set with
    // SetCreateLogSize. Set before the first TryCreate.
    void SetConfigDir(const char16_t* pszDir);
    uint32_t GetCreateLogSize() const { return m_cbCreateLogSize; }

    // Appends a run of 1..0x8000 bytes and signals "LogChange" when the
    // monitor asked for it (dwWakeAt, see WaitForChange). Returns the length
    // once the bytes are in the ring, or 0 (unmapped, empty or too long).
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
    // For a reader that must hand out whole lines only (the monitor): a read
    // that does not go on from where the last one left the position (the
    // first one, or a jump forward) and starts inside a line drops the rest
    // of that line, counted in cbSkipped. Off by default: the text from the
    // position on, whatever it is.
    void SetWholeLineStart(bool bOn);
    // True once the end position has stood still for more than 10 ms.
    bool IsLogIdle(uint32_t dwEnd);

    // For the monitor holding the right, in place of its wait for events:
    // waits like plat::WaitForMultipleObjects for handles[0..count) (the
    // "LogChange" event at index iChange) with dwTimeoutMs, and reports new
    // ring data as a signal at iChange. Writers signal only when asked
    // through dwWakeAt: while the monitor is awake (it drained something
    // lately) it looks for data every kShareLogPollMs and asks for a signal
    // only when a writer gets ShareLogWakeDistance past the end; once the
    // ring has been quiet for kShareLogLingerMs it asks for a signal on the
    // next write and sleeps in slices of kShareLogSleepSliceMs.
    uint32_t WaitForChange(uint32_t count, const plat::HANDLE* handles, uint32_t iChange, uint32_t dwTimeoutMs);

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
    friend class ShareLogReader;
    void* GetView() const { return __atomic_load_n(&m_pPublishedView, __ATOMIC_ACQUIRE); }
    unsigned char* Ring() const;
    // Gets the events not held yet: 0, or CreateImp's -4, -5 or -6.
    int GetEvents();
    // Zeroes a section this object created and writes its header.
    void InitNewSection(void* pView, uint32_t cbLog);
    // The ring size to create with: the one set, else the configured one.
    uint32_t CreateLogSize() const;
    // Publishes the wake-up position and looks at the end again: false when
    // the end moved past m_dwWaitSeenEnd meanwhile (no sleeping then).
    bool AskForWake(uint32_t dwWakeAt);
    void EndWake();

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
    bool m_bCreateLogSizeSet;
    char16_t m_szConfigDir[260];
    // The reader that consumes the ring (only the monitor's process uses it).
    std::unique_ptr<ShareLogReader> m_pReader;
    // Since when the message lock has been seen held by the monitor's reads.
    uint32_t m_dwMsgLockTick;
    // The monitor's wait: the end it last reported, and when it last moved.
    uint32_t m_dwWaitSeenEnd;
    uint32_t m_dwWaitMoveTick;
};

}  // namespace KXLOGEX

#endif
