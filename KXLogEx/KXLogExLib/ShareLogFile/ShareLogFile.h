// The shared log buffer: one named section per logger prefix that every
// logging process maps. It holds a 2 MiB byte ring that any thread of any
// process appends to without a lock (a compare-exchange on the write
// position), and a small message area through which loggers and monitors
// hand requests to the monitor. The monitor holding the monitor right is the
// one reader of the ring.
//
// Section layout (little-endian 32-bit words, fixed offsets):
//   0         ShareLogHeader (80 bytes), then reserved zeros up to 0x100
//   0x100     the log ring, 0x200000 bytes
//   0x200100  the message area, 64 ShareLogMessage slots of 16 bytes
// A buffer made by another build with other sizes is accepted as long as its
// header passes CheckSecurity; all geometry then follows that header.
#ifndef KXLOGEX_SHARELOGFILE_SHARELOGFILE_H
#define KXLOGEX_SHARELOGFILE_SHARELOGFILE_H

#include <cstddef>
#include <cstdint>

#include "KernelObjects/KernelObjectName.h"
#include "platform/KernelObjects.h"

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
    // Writers between reserving their range and finishing its copy (a word
    // the original leaves reserved, zero at creation). A reader reads only
    // up to an end it saw while this was 0, so it never takes bytes that a
    // preempted writer has reserved but not yet copied.
    volatile int32_t lWritersBusy;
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

    // Appends a run of 1..0x8000 bytes and signals "LogChange". Returns the
    // length, or 0 (unmapped, empty or too long).
    uint32_t Write(const void* pData, uint32_t cbLength);
    // Copies up to 0x8000 bytes from position *pdwReadStart into pDest and
    // advances the position; *pcbRead gets the bytes copied. Returns the
    // bytes still unread after this read. While writers are active the
    // newest eighth of the ring is held back (see IsLogIdle).
    uint32_t Read(uint32_t* pdwReadStart, void* pDest, uint32_t* pcbRead);
    // True once the end position has stood still for more than 10 ms.
    bool IsLogIdle(uint32_t dwEnd);

    // 1 posted, 0 not (unmapped, or the message lock not had within 100 ms).
    int PostMessage(const ShareLogMessage* pMsg);
    // Takes the next message after *pdwCursor (the reader's own count of
    // messages read). 1 one taken, 0 none or the lock is busy (no waiting).
    int GetMessage(ShareLogMessage* pMsg, uint32_t* pdwCursor);
    // Takes the ResumeLog request in the lowest slot. 1 taken, 0 none.
    int PeekMessage(ShareLogMessage* pMsg);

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
    // The newest end below which every reserved byte has been copied.
    uint32_t CompleteEnd(ShareLogHeader* pHeader, uint32_t dwEnd);
    unsigned char* Ring() const;

    ShareLogHeader m_Header;
    volatile int32_t m_lInitLock;
    char16_t m_szPrefix[kObjectNameChars];
    bool m_bCreateFailed;
    plat::HANDLE m_hMapping;
    void* m_pView;
    void* m_pPublishedView;
    plat::HANDLE m_hChangeEvent;
    plat::HANDLE m_hMessageEvent;
    plat::HANDLE m_hOpenFailEvent;
    uint32_t m_dwLastLogEnd;
    uint32_t m_dwLastLogEndTick;
    // The reader's view of complete data: the newest end seen with no writer
    // busy, and how long the busy count has stood still (a writer killed in
    // the middle of its copy leaves it raised for good).
    uint32_t m_dwCompleteEnd;
    int32_t m_lBusySeen;
    uint32_t m_dwBusyEnd;
    uint32_t m_dwBusyTick;
};

}  // namespace KXLOGEX

#endif
