// How writers and the reader share the ring without a lock, so that a writer
// killed at any instruction costs at most its own line:
//
// 1. A writer reserves [old, old + length) with one compare-exchange on
//    dwLogEnd (re-based near the top of the counter as the 32-bit layout
//    requires), exactly as peers that know nothing more do.
// 2. It copies its bytes forward, in address order, and stores the last byte
//    of the run last, with release order. A reserved range is therefore
//    always "copied prefix, then zero bytes" until the writer is done.
// 3. The one reader that consumes the ring (the monitor holding the right)
//    clears the bytes it has consumed back to zero, a sixteenth of a ring
//    behind its position (at once when it is far behind or when it stops),
//    before any writer can
//    reserve them again. So a byte of the ring ahead of the reader that is
//    still zero belongs to a write that is not finished yet. Where the
//    writers came round before consumed bytes could be cleared (the reader
//    fell a ring behind), an unfinished write would read as old text: the
//    reader remembers those positions and skips them as text lost, so no
//    line is ever handed out twice.
// 4. The reader hands out everything up to the first zero byte it finds;
//    when there is one, only up to the last line end before it, so a
//    half-copied line is never handed out. A zero that has stood at the same
//    position for kShareLogDeadWriteMs is a writer that died (or a peer's
//    write of a zero byte): the reader gives up that line's prefix and the
//    zero run after it and goes on with the next write. If part of the line
//    had already been handed out, the reader closes it with CR LF.
// 5. No count of busy writers exists any more: nothing a dead process leaves
//    behind stays raised. Writers of another build that copy in any order
//    are read correctly too, since an unfinished copy still holds a zero
//    byte; readers of another build keep their own hold-back rules.
// Log lines are text: a write containing a zero byte is delayed by
// kShareLogDeadWriteMs and loses the part from the zero on.
//
// Everything in the section may be scribbled on by another user: geometry
// comes only from the copy checked at mapping time, positions are used
// modulo the ring size, the message cursor is clamped, and a message lock
// that stays held is broken by the monitor.
#include "ShareLogFile/ShareLogFile.h"

#include <cstring>
#include <utility>

#include "DiagLog.h"
#include "KernelObjects/NamedEvent.h"
#include "KernelObjects/SecurityAttr.h"
#include "LogUtils/SpinLockGuard.h"
#include "platform/LastError.h"
#include "platform/Time.h"

// The ring's bytes are copied outside any lock by design: a writer copies
// after it reserved its range, and the reader keeps clear of the newest
// eighth until the end has stood still. ThreadSanitizer cannot see that
// protocol, so the two ring copies are hidden from it; everything else
// (the reservation, the header words, the message area) stays checked.
#if defined(__SANITIZE_THREAD__)
#define KX_RING_UNCHECKED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KX_RING_UNCHECKED 1
#endif
#endif

#ifdef KX_RING_UNCHECKED
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#define KX_RING_COPY_BEGIN()                       \
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);  \
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__)
#define KX_RING_COPY_END()                       \
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__); \
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__)
#else
#define KX_RING_COPY_BEGIN() (void)0
#define KX_RING_COPY_END() (void)0
#endif

namespace KXLOGEX {

namespace {

// Positions at or above this are re-based by Write when the ring size does
// not divide 2^32, so the counter comes back to a small value before it
// overflows and ring offsets stay continuous.
constexpr uint32_t kRebaseFrom = 0xFFFF0000u;
constexpr uint32_t kIdleMs = 10;
// A message lock held for this long belongs to a dead or hostile holder.
constexpr uint32_t kMsgLockBrokenMs = 1000;

// Copies forward in address order with stores the compiler keeps in order;
// the run's last byte is stored separately by the caller.
void CopyForward(unsigned char* pDst, const unsigned char* pSrc, uint32_t n) {
    volatile unsigned char* d = pDst;
    while (n && (reinterpret_cast<uintptr_t>(d) & 7u)) {
        *d++ = *pSrc++;
        --n;
    }
    volatile uint64_t* w = reinterpret_cast<volatile uint64_t*>(reinterpret_cast<uintptr_t>(d));
    while (n >= 8) {
        uint64_t v;
        std::memcpy(&v, pSrc, 8);
        *w++ = v;
        pSrc += 8;
        n -= 8;
    }
    d = reinterpret_cast<volatile unsigned char*>(w);
    while (n--) *d++ = *pSrc++;
}

bool IsGeometryWord(uint32_t v) { return v >= 256 && v % 256 == 0; }

}  // namespace

CShareLogFile::CShareLogFile()
    : m_Header{},
      m_lInitLock(0),
      m_szPrefix{},
      m_bCreateFailed(false),
      m_pPublishedView(nullptr),
      m_dwLastLogEnd(0),
      m_dwLastLogEndTick(0),
      m_cbCreateLogSize(kShareLogLogSize),
      m_dwStallPos(0),
      m_dwStallEnd(0),
      m_dwStallTick(0),
      m_aEndHistory{},
      m_dwEndHistoryCount(0),
      m_aGivenUp{},
      m_dwGivenUpCount(0),
      m_dwGivenUpCheckTick(0),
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
      m_dwMsgLockTick(0) {}

CShareLogFile::~CShareLogFile() { Close(); }

unsigned char* CShareLogFile::Ring() const {
    return static_cast<unsigned char*>(GetView()) + m_Header.dwLogOffset;
}

void CShareLogFile::SetCreateLogSize(uint32_t cbLogSize) {
    if (cbLogSize < kShareLogMinLogSize) cbLogSize = kShareLogMinLogSize;
    if (cbLogSize > kShareLogMaxLogSize) cbLogSize = kShareLogMaxLogSize;
    m_cbCreateLogSize = cbLogSize & ~0xFFFu;
}

ShareLogMonitorFacts* CShareLogFile::GetMonitorFacts() const {
    void* pView = GetView();
    return pView ? reinterpret_cast<ShareLogMonitorFacts*>(static_cast<unsigned char*>(pView) + kMonitorFactsOffset)
                 : nullptr;
}

bool CShareLogFile::RepairHeader() {
    ShareLogHeader* pHeader = GetHeader();
    if (!pHeader) return false;
    bool bRepaired = false;
    auto fix = [&bRepaired](uint32_t* pWord, uint32_t dwValue) {
        if (__atomic_load_n(pWord, __ATOMIC_RELAXED) != dwValue) {
            __atomic_store_n(pWord, dwValue, __ATOMIC_RELAXED);
            bRepaired = true;
        }
    };
    fix(&pHeader->dwTotalSize, m_Header.dwTotalSize);
    fix(&pHeader->dwLogSize, m_Header.dwLogSize);
    fix(&pHeader->dwLogOffset, m_Header.dwLogOffset);
    fix(&pHeader->dwMsgSize, m_Header.dwMsgSize);
    fix(&pHeader->dwMsgOffset, m_Header.dwMsgOffset);
    if (__atomic_load_n(&pHeader->dwHeaderSize, __ATOMIC_RELAXED) != kShareLogHeaderSize) {
        __atomic_store_n(&pHeader->dwHeaderSize, kShareLogHeaderSize, __ATOMIC_RELEASE);
        bRepaired = true;
    }
    if (bRepaired) KXDIAG(2, u"CShareLogFile::RepairHeader the shared header was changed, geometry written back");
    return bRepaired;
}

uint32_t CShareLogFile::GetLogEnd() const {
    ShareLogHeader* pHeader = GetHeader();
    return pHeader ? __atomic_load_n(&pHeader->dwLogEnd, __ATOMIC_ACQUIRE) : 0;
}

int CShareLogFile::Init(const char16_t* pszPrefix) {
    if (IsMapped()) return 1;
    KXLogUtils::SpinLockGuard guard(&m_lInitLock);
    if (!guard.Lock()) {
        KXDIAG(2, u"CShareLogFile::Init Lock failed!!");
        return -1;
    }
    if (!IsMapped() && !m_szPrefix[0] && pszPrefix && pszPrefix[0]) {
        size_t n = 0;
        while (n < kObjectNameChars - 1 && pszPrefix[n]) ++n;
        std::memcpy(m_szPrefix, pszPrefix, n * sizeof(char16_t));
        m_szPrefix[n] = 0;
        KXDIAG(4, u"CShareLogFile::Init %s", m_szPrefix);
    }
    return 1;
}

bool CShareLogFile::TryCreate() {
    KXLogUtils::SpinLockGuard guard(&m_lInitLock);
    if (guard.IsLocked() && !IsMapped()) CreateImp();
    return IsMapped();
}

int CShareLogFile::CreateImp() {
    if (!m_szPrefix[0]) return -7;

    if (!m_hChangeEvent) {
        m_hChangeEvent.reset(GetNamedEvent(u"LogChange", m_szPrefix));
        if (!m_hChangeEvent) {
            KXDIAG(2, u"CShareLogFile::CreateImp Get ChangeEvent Error : %u%s", plat::GetLastError(),
                   plat::LastErrorCause().c_str());
            return -4;
        }
    }
    if (!m_hMessageEvent) {
        m_hMessageEvent.reset(GetNamedEvent(u"LogMessage", m_szPrefix));
        if (!m_hMessageEvent) {
            KXDIAG(2, u"CShareLogFile::CreateImp Get MessageEvent Error : %u%s", plat::GetLastError(),
                   plat::LastErrorCause().c_str());
            return -5;
        }
    }
    if (!m_hOpenFailEvent) {
        m_hOpenFailEvent.reset(GetNamedEvent(u"LogOpenFail", m_szPrefix));
        if (!m_hOpenFailEvent) {
            KXDIAG(2, u"CShareLogFile::CreateImp Get OpenFailEvent Error : %u%s", plat::GetLastError(),
                   plat::LastErrorCause().c_str());
            return -6;
        }
    }

    char16_t szName[kObjectNameChars];
    BuildObjectName(szName, m_szPrefix, u"LogSession");

    bool bCreated = false;
    plat::UniqueHandle hMapping(plat::OpenFileMapping(szName));
    if (!hMapping) {
        const plat::LastErrorState openError = plat::SaveLastError();
        if (m_bCreateFailed) {
            // Someone with the right to create it (a monitor) is asked to.
            plat::SetEvent(m_hOpenFailEvent.get());
            plat::RestoreLastError(openError);  // the failed open is what is reported
            KXDIAG(3, u"CShareLogFile::CreateImp OpenFileMapping %s Error : %u%s", szName, openError.code,
                   plat::LastErrorCause().c_str());
            return -2;
        }
        {
            CSecurityAttr sa;
            hMapping.reset(plat::CreateFileMapping(sa.Get(), kShareLogLogOffset + m_cbCreateLogSize + kShareLogMsgSize,
                                                   szName));
        }
        if (!hMapping) {
            KXDIAG(2, u"CShareLogFile::CreateImp CreateFileMapping %s Error : %u%s", szName, plat::GetLastError(),
                   plat::LastErrorCause().c_str());
            m_bCreateFailed = true;
            return -1;
        }
        bCreated = plat::GetLastError() != plat::KX_ERROR_ALREADY_EXISTS;
    }

    plat::UniqueView view(plat::MapViewOfFile(hMapping.get()));
    if (!view) {
        KXDIAG(2, u"CShareLogFile::CreateImp MapViewOfFile Error : %u%s", plat::GetLastError(),
               plat::LastErrorCause().c_str());
        return -3;
    }
    void* const pView = view.get();

    if (bCreated) {
        const uint32_t cbTotal = kShareLogLogOffset + m_cbCreateLogSize + kShareLogMsgSize;
        size_t cbView = plat::GetViewSize(pView);
        std::memset(pView, 0, cbView < cbTotal ? cbView : cbTotal);
        ShareLogHeader* pHeader = static_cast<ShareLogHeader*>(pView);
        pHeader->dwTotalSize = cbTotal;
        pHeader->dwLogSize = m_cbCreateLogSize;
        pHeader->dwLogOffset = kShareLogLogOffset;
        pHeader->dwMsgSize = kShareLogMsgSize;
        pHeader->dwMsgOffset = kShareLogLogOffset + m_cbCreateLogSize;
        // Last, so another process that opens the section early sees either
        // no header at all or a complete one.
        __atomic_store_n(&pHeader->dwHeaderSize, kShareLogHeaderSize, __ATOMIC_RELEASE);
    }

    if (!CheckSecurity(pView)) {
        KXDIAG(1, u"CShareLogFile::CreateImp CheckSecurity fail, total log disabled");
        return -10;
    }

    // Published before the owners take over, so that the published view is
    // never one an owner has just unmapped.
    __atomic_store_n(&m_pPublishedView, pView, __ATOMIC_RELEASE);
    m_View = std::move(view);
    m_hMapping = std::move(hMapping);
    KXDIAG(4, u"CShareLogFile::CreateImp success");
    return bCreated ? 1 : 2;
}

bool CShareLogFile::CheckSecurity(void* pView) {
    if (!pView) return false;
    const size_t cbView = plat::GetViewSize(pView);
    if (cbView < sizeof(ShareLogHeader)) return false;

    // Validate a private copy: the shared header may change under us, and
    // what was checked must be exactly what is kept.
    ShareLogHeader header;
    std::memcpy(&header, pView, sizeof(header));

    if (header.dwHeaderSize != kShareLogHeaderSize) return false;
    if (!IsGeometryWord(header.dwTotalSize) || !IsGeometryWord(header.dwLogSize) ||
        !IsGeometryWord(header.dwLogOffset) || !IsGeometryWord(header.dwMsgSize) ||
        !IsGeometryWord(header.dwMsgOffset))
        return false;
    // Sums in 64 bits: a header whose offsets wrap the 32-bit range must not
    // pass as one that fits.
    if (uint64_t(header.dwMsgOffset) < uint64_t(header.dwLogOffset) + header.dwLogSize) return false;
    if (header.dwLogSize < 0x80000) return false;
    if (header.dwMsgSize < 0x200) return false;
    if (uint64_t(header.dwTotalSize) < uint64_t(header.dwMsgOffset) + header.dwMsgSize) return false;
    // The section must really be as large as its header claims.
    if (cbView < header.dwTotalSize) return false;

    m_Header = header;
    return true;
}

void CShareLogFile::Close() {
    __atomic_store_n(&m_pPublishedView, nullptr, __ATOMIC_RELEASE);
    m_View.reset();
    m_hMapping.reset();
    m_hChangeEvent.reset();
    m_hMessageEvent.reset();
    m_hOpenFailEvent.reset();
}

uint32_t CShareLogFile::Write(const void* pData, uint32_t cbLength) {
    ShareLogHeader* pHeader = GetHeader();
    if (!pHeader || !pData || cbLength == 0 || cbLength > kShareLogMaxIo) return 0;
    const uint32_t dwLogSize = m_Header.dwLogSize;

    // Reserve [old, old + length) with one compare-exchange loop.
    volatile int32_t* plEnd = reinterpret_cast<volatile int32_t*>(&pHeader->dwLogEnd);
    uint32_t dwOld = __atomic_load_n(&pHeader->dwLogEnd, __ATOMIC_RELAXED);
    for (;;) {
        const uint32_t dwOffset = dwOld % dwLogSize;
        uint32_t dwNew = dwOld + cbLength;
        if (dwNew >= kRebaseFrom && dwLogSize - dwOffset <= cbLength) dwNew = dwOffset + cbLength;
        const uint32_t dwSeen = static_cast<uint32_t>(
            plat::InterlockedCompareExchange(plEnd, static_cast<int32_t>(dwNew), static_cast<int32_t>(dwOld)));
        if (dwSeen == dwOld) break;
        dwOld = dwSeen;
    }

    // Copy forward into the reserved range (the part past the ring's end
    // goes to offset 0), the last byte last: see the protocol above.
    unsigned char* pRing = Ring();
    const unsigned char* pSrc = static_cast<const unsigned char*>(pData);
    const uint32_t dwOffset = dwOld % dwLogSize;
    const uint32_t cbBody = cbLength - 1;
    const uint32_t cbFirst = dwLogSize - dwOffset < cbBody ? dwLogSize - dwOffset : cbBody;
    KX_RING_COPY_BEGIN();
    CopyForward(pRing + dwOffset, pSrc, cbFirst);
    if (cbFirst < cbBody) CopyForward(pRing, pSrc + cbFirst, cbBody - cbFirst);
    __atomic_store_n(pRing + (dwOffset + cbBody) % dwLogSize, pSrc[cbBody], __ATOMIC_RELEASE);
    KX_RING_COPY_END();

    plat::SetEvent(m_hChangeEvent.get());
    return cbLength;
}

bool CShareLogFile::IsLogIdle(uint32_t dwEnd) {
    const uint32_t dwNow = plat::GetTickCount();
    if (dwEnd != m_dwLastLogEnd) {
        m_dwLastLogEnd = dwEnd;
        m_dwLastLogEndTick = dwNow;
        return false;
    }
    if (m_dwLastLogEndTick == 0) return false;
    if (m_dwLastLogEndTick > dwNow) return true;  // the tick count wrapped
    return dwNow - m_dwLastLogEndTick > kIdleMs;
}

uint32_t CShareLogFile::ZeroRun(uint32_t dwPos, uint32_t cbMax) const {
    const uint32_t dwLogSize = m_Header.dwLogSize;
    const unsigned char* pRing = Ring();
    uint32_t off = dwPos % dwLogSize;
    uint32_t n = 0;
    KX_RING_COPY_BEGIN();
    while (n < cbMax && __atomic_load_n(pRing + off, __ATOMIC_RELAXED) == 0) {
        ++n;
        if (++off == dwLogSize) off = 0;
    }
    KX_RING_COPY_END();
    return n;
}

void CShareLogFile::ReleaseUpTo(uint32_t dwDonePos, uint32_t dwReadPos, bool bAll) {
    ShareLogHeader* pHeader = GetHeader();
    if (!pHeader) return;
    const uint32_t dwLogSize = m_Header.dwLogSize;
    const uint32_t dwEnd = __atomic_load_n(&pHeader->dwLogEnd, __ATOMIC_ACQUIRE);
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
        m_dwClearPos = dwDonePos - dwLogSize / 8;
        m_bClearKnown = true;
        m_dwDirtyFrom = m_dwDirtyTo = 0;
        m_dwUnreadFrom = m_dwUnreadTo = 0;
        // What lay before the position it took over is taken as cleared by
        // the reader before it (or never written).
        m_dwTrustFrom = dwDonePos;
    }
    // A sixteenth of a ring of consumed text stays readable (kxlog tail reads
    // it); none when the writers are far ahead, or when the reader stops.
    // Kept small: while no monitor runs, writers may fill all the cleared
    // part of the ring before they reach bytes that were never cleared.
    const uint32_t cbLag = bAll || dwEnd - dwReadPos > dwLogSize / 2 ? 0 : dwLogSize / 16;
    uint32_t dwTarget = dwDonePos - cbLag;
    // Text still only in the monitor's cache is kept for a successor, unless
    // the writers are about to need its bytes.
    if (dwEnd - m_dwClearPos > dwLogSize / 2 && static_cast<int32_t>(dwReadPos - dwTarget) > 0) dwTarget = dwReadPos;
    // Writes given up but still watched keep their bytes.
    for (uint32_t i = 0; i < m_dwGivenUpCount; ++i)
        if (dwEnd - m_aGivenUp[i].dwStart <= dwLogSize / 2 && static_cast<int32_t>(dwTarget - m_aGivenUp[i].dwStart) > 0)
            dwTarget = m_aGivenUp[i].dwStart;
    ClearBehind(dwEnd, dwTarget);
}

void CShareLogFile::ClearBehind(uint32_t dwEnd, uint32_t dwTarget) {
    (void)dwEnd;
    const uint32_t dwLogSize = m_Header.dwLogSize;
    if (static_cast<int32_t>(dwTarget - m_dwClearPos) <= 0) return;
    // More than a ring behind (positions another user moved): one ring's
    // worth of clearing is all there is.
    if (dwTarget - m_dwClearPos > dwLogSize) m_dwClearPos = dwTarget - dwLogSize;
    unsigned char* pRing = Ring();
    ShareLogHeader* pHeader = GetHeader();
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
    auto markTaken = [&](uint32_t cb) {
        uint32_t from = m_dwClearPos;
        uint32_t to = m_dwClearPos + cb;
        if (static_cast<int32_t>(m_dwTrustFrom - from) > 0) from = m_dwTrustFrom;
        // Text that was never handed out (the writers overtook the reader)
        // repeats nothing when it shows through: only consumed text counts.
        if (IsUnread(from)) from = m_dwUnreadTo;
        if (IsUnread(to - 1)) to = m_dwUnreadFrom;
        if (static_cast<int32_t>(to - from) > 0) MarkDirty(from + dwLogSize, to + dwLogSize);
    };
    while (static_cast<int32_t>(dwTarget - m_dwClearPos) > 0) {
        const uint32_t off = m_dwClearPos % dwLogSize;
        uint32_t n = dwTarget - m_dwClearPos;
        if (n > kShareLogMaxIo) n = kShareLogMaxIo;
        if (n > dwLogSize - off) n = dwLogSize - off;
        const uint32_t cbTaken = taken(__atomic_load_n(&pHeader->dwLogEnd, __ATOMIC_ACQUIRE), n);
        if (cbTaken) {
            markTaken(cbTaken);
            m_dwClearPos += cbTaken;
            continue;
        }
        KX_RING_COPY_BEGIN();
        std::memset(pRing + off, 0, n);
        KX_RING_COPY_END();
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        const uint32_t cbLate = taken(__atomic_load_n(&pHeader->dwLogEnd, __ATOMIC_ACQUIRE), n);
        if (cbLate) {
            KXDIAG(3, u"CShareLogFile::ClearBehind writers reserved bytes while they were cleared");
            markTaken(cbLate);
        }
        m_dwClearPos += n;
    }
}

void CShareLogFile::CopyOut(unsigned char* pOut, uint32_t dwPos, uint32_t cb) const {
    const uint32_t dwLogSize = m_Header.dwLogSize;
    const unsigned char* pRing = Ring();
    const uint32_t off = dwPos % dwLogSize;
    const uint32_t cbFirst = dwLogSize - off < cb ? dwLogSize - off : cb;
    KX_RING_COPY_BEGIN();
    std::memcpy(pOut, pRing + off, cbFirst);
    if (cbFirst < cb) std::memcpy(pOut + cbFirst, pRing, cb - cbFirst);
    KX_RING_COPY_END();
}

bool CShareLogFile::ClearStateNear(uint32_t dwPos) const {
    // The state lies behind the read position, or at most a ring or so
    // ahead of it; writers that overtake a starved reader leave it behind by
    // any number of rings, but never by a quarter of the counter between two
    // reads. Anything else is positions another user moved. (The ring is at
    // most 64 MiB, so the bounds fit a signed distance.)
    const int32_t cbRing = static_cast<int32_t>(m_Header.dwLogSize);
    auto near = [&](uint32_t p) {
        const int32_t d = static_cast<int32_t>(dwPos - p);
        return d >= -2 * cbRing && d <= 0x40000000;
    };
    if (!near(m_dwClearPos) || !near(m_dwTrustFrom)) return false;
    if (m_dwDirtyFrom != m_dwDirtyTo && (!near(m_dwDirtyFrom) || !near(m_dwDirtyTo))) return false;
    if (m_dwUnreadFrom != m_dwUnreadTo && (!near(m_dwUnreadFrom) || !near(m_dwUnreadTo))) return false;
    return true;
}

bool CShareLogFile::IsUnread(uint32_t dwPos) const {
    return m_dwUnreadFrom != m_dwUnreadTo && static_cast<int32_t>(dwPos - m_dwUnreadFrom) >= 0 &&
           static_cast<int32_t>(m_dwUnreadTo - dwPos) > 0;
}

void CShareLogFile::MarkDirty(uint32_t dwFrom, uint32_t dwTo) {
    if (static_cast<int32_t>(dwTo - dwFrom) <= 0) return;
    if (m_dwDirtyFrom == m_dwDirtyTo) {
        m_dwDirtyFrom = dwFrom;
        m_dwDirtyTo = dwTo;
    } else {
        if (static_cast<int32_t>(dwFrom - m_dwDirtyFrom) < 0) m_dwDirtyFrom = dwFrom;
        if (static_cast<int32_t>(dwTo - m_dwDirtyTo) > 0) m_dwDirtyTo = dwTo;
    }
    // Bounded whatever the positions (another user may move the end).
    const uint32_t cbMax = 2 * m_Header.dwLogSize;
    if (m_dwDirtyTo - m_dwDirtyFrom > cbMax) m_dwDirtyFrom = m_dwDirtyTo - cbMax;
    KXDIAG(3, u"CShareLogFile::ClearBehind bytes %u to %u were taken by writers before they were cleared",
           m_dwDirtyFrom, m_dwDirtyTo);
}

uint32_t CShareLogFile::TrustedBytes(uint32_t dwPos, uint32_t cb, uint32_t dwEnd, uint32_t* pdwSkipTo) const {
    *pdwSkipTo = dwPos;
    if (!m_bClearKnown || cb == 0) return cb;
    // A ring past what this reader cleared (and past where it took over),
    // bytes still hold text of a ring ago; the writers already reserved up
    // to the end on top of it.
    const uint32_t dwCleared =
        static_cast<int32_t>(m_dwTrustFrom - m_dwClearPos) > 0 ? m_dwTrustFrom : m_dwClearPos;
    const uint32_t dwClean = dwCleared + m_Header.dwLogSize;
    if (static_cast<int32_t>(dwClean - dwPos) <= 0 && !IsUnread(dwPos - m_Header.dwLogSize)) {
        *pdwSkipTo = dwEnd;
        return 0;
    }
    // Where untrusted bytes begin: past the cleared ones, and past any old
    // text there that was never handed out.
    uint32_t dwUntrusted = dwClean;
    if (static_cast<int32_t>(dwClean - dwPos) <= 0 || IsUnread(dwClean - m_Header.dwLogSize))
        dwUntrusted = m_dwUnreadTo + m_Header.dwLogSize;
    uint32_t n = cb;
    if (static_cast<int32_t>(dwUntrusted - dwPos) > 0 && dwUntrusted - dwPos < n) n = dwUntrusted - dwPos;
    if (m_dwDirtyFrom != m_dwDirtyTo) {
        if (static_cast<int32_t>(dwPos - m_dwDirtyFrom) >= 0 && static_cast<int32_t>(m_dwDirtyTo - dwPos) > 0) {
            *pdwSkipTo = static_cast<int32_t>(m_dwDirtyTo - dwEnd) < 0 ? m_dwDirtyTo : dwEnd;
            return 0;
        }
        if (static_cast<int32_t>(m_dwDirtyFrom - dwPos) > 0 && m_dwDirtyFrom - dwPos < n) n = m_dwDirtyFrom - dwPos;
    }
    if (n < cb) TrustedBytes(dwPos + n, 1, dwEnd, pdwSkipTo);
    return n;
}

bool CShareLogFile::OldEnd(uint32_t dwNow, uint32_t dwEnd, uint32_t* pdwOldEnd) {
    const uint32_t n = sizeof(m_aEndHistory) / sizeof(m_aEndHistory[0]);
    if (m_dwEndHistoryCount == 0 || dwNow - m_aEndHistory[(m_dwEndHistoryCount - 1) % n].dwTick >= 25) {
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

uint32_t CShareLogFile::TakeFinishedGivenUp(uint32_t dwEnd, unsigned char* pOut, uint32_t cbMax) {
    const uint32_t dwLogSize = m_Header.dwLogSize;
    const uint32_t dwNow = plat::GetTickCount();
    // Looked at every few milliseconds, not on every read.
    if (dwNow - m_dwGivenUpCheckTick < 10) return 0;
    m_dwGivenUpCheckTick = dwNow;
    const unsigned char* pRing = Ring();
    for (uint32_t i = 0; i < m_dwGivenUpCount;) {
        const GivenUp g = m_aGivenUp[i];
        const uint32_t cb = g.dwEnd - g.dwStart;
        bool bDrop = dwNow - g.dwTick > kGivenUpWatchMs || dwEnd - g.dwStart > dwLogSize / 2 || cb == 0 ||
                     cb > kShareLogMaxIo;
        if (!bDrop && cb > cbMax) {
            ++i;
            continue;  // handed out by a later, larger read
        }
        uint32_t cbOut = 0;
        if (!bDrop) {
            // The last byte not written yet, looked for from the end down: a
            // written byte seen before an unwritten one just below it means
            // they belong to different writes (each is copied forward).
            uint32_t cbHead = 0;
            KX_RING_COPY_BEGIN();
            for (uint32_t k = cb; k > 0; --k) {
                if (__atomic_load_n(pRing + (g.dwStart + k - 1) % dwLogSize, __ATOMIC_ACQUIRE) == 0) {
                    cbHead = k;
                    break;
                }
            }
            KX_RING_COPY_END();
            if (cbHead != 0) {
                // Writes after the last unfinished one that are done (lines of
                // live writers given up together with a dead one) are handed
                // out now; the unfinished part stays watched.
                const uint32_t cbTail = cb - cbHead;
                if (cbTail != 0) {
                    CopyOut(pOut, g.dwStart + cbHead, cbTail);
                    if (!std::memchr(pOut, 0, cbTail) && pOut[cbTail - 1] == '\n') {
                        m_aGivenUp[i].dwEnd = g.dwStart + cbHead;
                        KXDIAG(3, u"CShareLogFile::Read writes at %u given up with an unfinished one have finished, "
                                  u"%u bytes", g.dwStart + cbHead, cbTail);
                        return cbTail;
                    }
                }
                ++i;
                continue;  // not finished yet
            }
        }
        if (!bDrop) {
            CopyOut(pOut, g.dwStart, cb);
            // Finished: no zero left, and it ends a line.
            if (!std::memchr(pOut, 0, cb) && pOut[cb - 1] == '\n') {
                cbOut = cb;
                bDrop = true;
            }
        }
        if (bDrop) {
            for (uint32_t j = i + 1; j < m_dwGivenUpCount; ++j) m_aGivenUp[j - 1] = m_aGivenUp[j];
            --m_dwGivenUpCount;
            if (cbOut) {
                KXDIAG(3, u"CShareLogFile::Read write at %u given up earlier has finished, %u bytes", g.dwStart, cb);
                return cbOut;
            }
            continue;
        }
        ++i;
    }
    return 0;
}

uint32_t CShareLogFile::ClearAhead() {
    ShareLogHeader* pHeader = GetHeader();
    if (!pHeader || !m_bClearKnown) return 0;
    const uint32_t dwLogSize = m_Header.dwLogSize;
    unsigned char* pRing = Ring();
    const uint32_t cbMargin = dwLogSize / 8;
    uint32_t dwEnd = __atomic_load_n(&pHeader->dwLogEnd, __ATOMIC_ACQUIRE);
    // Positions from the end up to a ring past what was cleared map to bytes
    // this reader consumed and cleared; keep well clear of the writers.
    uint32_t p = dwEnd + cbMargin;
    const uint32_t to = m_dwClearPos + dwLogSize - dwLogSize / 16;
    if (static_cast<int32_t>(to - p) <= 0 || to - p > dwLogSize) return 0;  // nothing, or positions gone wrong
    uint32_t cbCleared = 0;
    constexpr uint32_t kBlock = 4096;
    while (static_cast<int32_t>(to - p) > 0) {
        const uint32_t off = p % dwLogSize;
        uint32_t n = to - p;
        if (n > kBlock) n = kBlock;
        if (n > dwLogSize - off) n = dwLogSize - off;
        bool bDirty = false;
        KX_RING_COPY_BEGIN();
        for (uint32_t i = 0; i < n && !bDirty; ++i) bDirty = __atomic_load_n(pRing + off + i, __ATOMIC_RELAXED) != 0;
        KX_RING_COPY_END();
        if (bDirty) {
            dwEnd = __atomic_load_n(&pHeader->dwLogEnd, __ATOMIC_ACQUIRE);
            if (static_cast<int32_t>(p - (dwEnd + cbMargin)) < 0) break;  // the writers came close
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

uint32_t CShareLogFile::Read(uint32_t* pdwReadStart, void* pDest, uint32_t* pcbRead) {
    return ReadEx(pdwReadStart, pDest, kShareLogMaxIo, pcbRead, nullptr);
}

uint32_t CShareLogFile::ReadEx(uint32_t* pdwReadStart, void* pDest, uint32_t cbMax, uint32_t* pcbRead,
                               ShareLogReadNote* pNote, const unsigned char** ppDirect) {
    *pcbRead = 0;
    if (ppDirect) *ppDirect = nullptr;
    ShareLogReadNote note{};
    if (pNote) *pNote = note;
    ShareLogHeader* pHeader = GetHeader();
    if (!pHeader || !pDest) return 0;
    if (cbMax == 0 || cbMax > kShareLogMaxIo) cbMax = kShareLogMaxIo;
    const uint32_t dwLogSize = m_Header.dwLogSize;
    const uint32_t dwEnd = __atomic_load_n(&pHeader->dwLogEnd, __ATOMIC_ACQUIRE);
    uint32_t dwStart = *pdwReadStart;
    if (m_dwGivenUpCount) {
        const uint32_t cbLate =
            TakeFinishedGivenUp(dwEnd, static_cast<unsigned char*>(pDest), cbMax);
        if (cbLate) {
            note.cbRecovered = cbLate;
            *pcbRead = cbLate;
            if (pNote) *pNote = note;
            const uint32_t cbLeft = dwEnd - dwStart;
            return cbLeft < dwLogSize ? cbLeft : 0;
        }
    }
    if (dwStart == dwEnd) return 0;

    bool bResync = m_bResyncPending;
    if (dwStart > dwEnd) {
        // The counter wrapped or re-based, or the position is stale.
        KXDIAG(3, u"CShareLogFile::Read ReadStart > dwLogEnd, %u > %u", dwStart, dwEnd);
        // Cleared positions are known again after the next release.
        m_bClearKnown = false;
        m_dwDirtyFrom = m_dwDirtyTo = 0;
        dwStart %= dwLogSize;
        if (dwStart > dwEnd || dwEnd < dwLogSize) {
            dwStart = 0;
            KXDIAG(3, u"CShareLogFile::Read ReadStart > dwLogEnd, change start to 0");
        }
        // An end that wrapped exactly to 0 leaves nothing new to read; without
        // this the whole old ring would be read again.
        if (dwStart == dwEnd) {
            *pdwReadStart = dwStart;
            return 0;
        }
    }
    if (dwStart < dwEnd) {
        const uint32_t dwWindow = dwLogSize - dwLogSize / 32;
        if (dwEnd - dwStart > dwWindow) {
            // Older data has been overwritten; the first bytes from here on
            // may be the rest of a line, which is skipped too.
            KXDIAG(3, u"CShareLogFile::Read dwReadStart too small, change it form %u to %u", dwStart,
                   dwEnd - dwWindow);
            note.cbSkipped = dwEnd - dwWindow - dwStart;
            // Never handed out: old text of these positions showing through
            // a write a ring later repeats nothing.
            m_dwUnreadFrom = dwStart;
            m_dwUnreadTo = dwEnd - dwWindow;
            dwStart = dwEnd - dwWindow;
            bResync = true;
            m_bLineOpen = false;
        }
    }

    const uint32_t s = dwStart % dwLogSize;
    const uint32_t e = dwEnd % dwLogSize;
    const uint32_t cbAvailable = e > s ? e - s : dwLogSize - s + e;
    uint32_t cb = cbAvailable < cbMax ? cbAvailable : cbMax;

    // Bytes the writers took before this reader cleared what lay there a
    // ring earlier cannot tell an unfinished write from old text: they are
    // never handed out (that would repeat old lines), but skipped as text
    // lost, up to the next line end after them.
    if (m_dwDirtyFrom != m_dwDirtyTo && static_cast<int32_t>(dwStart - m_dwDirtyTo) >= 0)
        m_dwDirtyFrom = m_dwDirtyTo = 0;  // passed
    // Positions moved far (another user's end): the clearing state says
    // nothing about these bytes; it starts again at the next release.
    if (m_bClearKnown && !ClearStateNear(dwStart)) {
        m_bClearKnown = false;
        m_dwDirtyFrom = m_dwDirtyTo = 0;
    }
    uint32_t dwSkipTo = dwStart;
    const uint32_t cbTrusted = TrustedBytes(dwStart, cb, dwEnd, &dwSkipTo);
    // Untrusted bytes that reach the end go on in the writes still to come:
    // skipped about every kShareLogDeadWriteMs rather than write by write, so
    // a long overrun costs a few loss notes, not one per line.
    bool bSkipNow = true;
    if (cbTrusted < cb && dwSkipTo == dwEnd) {
        const uint32_t dwNow = plat::GetTickCount();
        if (m_dwDirtyWaitTick == 0) {
            m_dwDirtyWaitTick = dwNow ? dwNow : 1;
            bSkipNow = false;
        } else if (dwNow - m_dwDirtyWaitTick <= kShareLogDeadWriteMs) {
            bSkipNow = false;
        } else {
            m_dwDirtyWaitTick = 0;
        }
    }
    if (cbTrusted == 0 && !bSkipNow) return cbAvailable;
    if (cbTrusted == 0) {
        uint32_t cbSkip = dwSkipTo - dwStart;
        if (cbSkip == 0 || cbSkip > cbAvailable) cbSkip = cbAvailable;
        KXDIAG(3, u"CShareLogFile::Read %u bytes at %u were reused before they were cleared, skipped", cbSkip,
               dwStart);
        note.cbSkipped += cbSkip;
        // The end is where a write starts; elsewhere the next line end is.
        m_bResyncPending = dwStart + cbSkip != dwEnd;
        m_bLineOpen = false;
        m_dwStallTick = 0;
        *pdwReadStart = dwStart + cbSkip;
        if (pNote) *pNote = note;
        return cbAvailable - cbSkip;
    }
    const bool bLimited = cbTrusted < cb;
    cb = cbTrusted;
    const uint32_t cbReadable = bLimited ? cb : cbAvailable;

    unsigned char* pOut = static_cast<unsigned char*>(pDest);
    const unsigned char* pRing = Ring();
    const uint32_t cbFirst = dwLogSize - s < cb ? dwLogSize - s : cb;
    if (ppDirect && !bResync && !bLimited && cbFirst == cb) {
        // Bytes before the first zero are final until this reader clears
        // them, so finished text can be handed out where it lies.
        KX_RING_COPY_BEGIN();
        const bool bAllWritten = std::memchr(pRing + s, 0, cb) == nullptr;
        const bool bLineEnd = pRing[s + cb - 1] == '\n';
        KX_RING_COPY_END();
        if (bAllWritten) {
            m_dwStallTick = 0;
            m_bLineOpen = !bLineEnd;
            *ppDirect = pRing + s;
            *pdwReadStart = dwStart + cb;
            *pcbRead = cb;
            if (pNote) *pNote = note;
            return cbAvailable - cb;
        }
    }
    CopyOut(pOut, dwStart, cb);

    // The first byte not written yet, if any, bounds what is handed out.
    const unsigned char* pZero = static_cast<const unsigned char*>(std::memchr(pOut, 0, cb));
    const uint32_t cbWritten = pZero ? static_cast<uint32_t>(pZero - pOut) : cb;
    uint32_t cbFrom = 0;  // handed out from here
    if (bResync) {
        const void* pNl = std::memchr(pOut, '\n', cbWritten);
        cbFrom = pNl ? static_cast<uint32_t>(static_cast<const unsigned char*>(pNl) - pOut) + 1 : cbWritten;
        note.cbSkipped += cbFrom;
        // Found no line end yet: the next read goes on skipping.
        m_bResyncPending = !pNl;
    }
    uint32_t cbOut = 0;
    uint32_t cbAdvance = 0;
    bool bClose = false;
    if (!pZero && bLimited) {
        // Whole lines up to the untrusted bytes; the line running into them
        // is skipped with them.
        uint32_t cbLines = 0;
        for (uint32_t i = cb; i > cbFrom; --i) {
            if (pOut[i - 1] == '\n') {
                cbLines = i - cbFrom;
                break;
            }
        }
        cbOut = cbLines;
        cbAdvance = cbFrom + cbLines;
        uint32_t cbTo = dwSkipTo - dwStart;
        if (cbTo <= cbAdvance || cbTo > cbAvailable) cbTo = cbAvailable;
        if (bSkipNow) {
            KXDIAG(3, u"CShareLogFile::Read %u bytes at %u were reused before they were cleared, skipped",
                   cbTo - cbAdvance, dwStart + cbAdvance);
            note.cbSkipped += cbTo - cbAdvance;
            cbAdvance = cbTo;
            m_bResyncPending = cbTo != cbAvailable;
        }
        m_dwStallTick = 0;
    } else if (!pZero) {
        cbOut = cb - cbFrom;
        cbAdvance = cb;
        m_dwStallTick = 0;
    } else {
        const uint32_t dwZeroPos = dwStart + cbWritten;
        const uint32_t dwNow = plat::GetTickCount();
        bool bDead = false;
        bool bByAge = false;
        uint32_t dwOldEnd = 0;
        if (OldEnd(dwNow, dwEnd, &dwOldEnd) && static_cast<int32_t>(dwOldEnd - dwZeroPos) > 0 &&
            dwEnd - dwOldEnd <= dwLogSize) {
            // Reserved more than the dead-writer wait ago and still not copied.
            bDead = bByAge = true;
        } else if (m_dwStallTick == 0 || dwZeroPos != m_dwStallPos) {
            m_dwStallPos = dwZeroPos;
            m_dwStallEnd = dwEnd;
            m_dwStallTick = dwNow ? dwNow : 1;
        } else {
            bDead = dwNow - m_dwStallTick > kShareLogDeadWriteMs;
        }
        // Only whole lines before an unfinished write.
        const unsigned char* pLast = nullptr;
        for (uint32_t i = cbWritten; i > cbFrom; --i) {
            if (pOut[i - 1] == '\n') {
                pLast = pOut + i;
                break;
            }
        }
        const uint32_t cbLines = pLast ? static_cast<uint32_t>(pLast - pOut) - cbFrom : 0;
        cbOut = cbLines;
        cbAdvance = cbFrom + cbLines;
        if (bDead) {
            uint32_t cbRun = ZeroRun(dwZeroPos, cbReadable - cbWritten);
            // Zeros past the end of 100 ms ago may be fresh reservations of
            // live writers: never given up with the old ones.
            if (bByAge && cbRun > dwOldEnd - dwZeroPos) cbRun = dwOldEnd - dwZeroPos;
            // Zeros right up to an end that moved meanwhile may be other
            // writers' fresh reservations: wait for them to show.
            if (bByAge || cbWritten + cbRun < cbReadable || dwEnd == m_dwStallEnd) {
                note.cbAbandoned = cbWritten - cbAdvance + cbRun;
                // Watched in case its writer was only slow.
                if (m_dwGivenUpCount == kGivenUpSlots) {
                    for (uint32_t j = 1; j < kGivenUpSlots; ++j) m_aGivenUp[j - 1] = m_aGivenUp[j];
                    --m_dwGivenUpCount;
                }
                if (cbLines != 0 || !m_bLineOpen || bResync)
                    m_aGivenUp[m_dwGivenUpCount++] = GivenUp{dwStart + cbAdvance, dwZeroPos + cbRun, dwNow};
                cbAdvance = cbWritten + cbRun;
                bClose = cbLines == 0 && m_bLineOpen && !bResync;
                m_dwStallTick = 0;
                KXDIAG(3, u"CShareLogFile::Read unfinished write at %u given up, %u bytes", dwZeroPos,
                       note.cbAbandoned);
            }
        }
    }
    if (cbFrom && cbOut) std::memmove(pOut, pOut + cbFrom, cbOut);
    if (cbOut) m_bLineOpen = pOut[cbOut - 1] != '\n';
    if (bClose) {
        // The dead writer's line was partly handed out already: end it.
        pOut[0] = '\r';
        pOut[1] = '\n';
        cbOut = 2;
        m_bLineOpen = false;
    }
    const uint32_t dwNewStart = dwStart + cbAdvance;
    *pdwReadStart = dwNewStart;
    *pcbRead = cbOut;
    if (pNote) *pNote = note;
    return cbAvailable - cbAdvance;
}

int CShareLogFile::PostMessage(const ShareLogMessage* pMsg) {
    ShareLogHeader* pHeader = GetHeader();
    if (!pHeader || !pMsg) return 0;
    {
        KXLogUtils::SpinLockGuard guard(&pHeader->lMsgLock);
        if (!guard.Lock()) {
            KXDIAG(2, u"CShareLogFile::PostMessage Lock failed!!");
            return 0;
        }
        ShareLogMessage* pSlots =
            reinterpret_cast<ShareLogMessage*>(static_cast<unsigned char*>(GetView()) + m_Header.dwMsgOffset);
        const uint32_t n = m_Header.dwMsgSize / sizeof(ShareLogMessage);
        const uint32_t dwCount = pHeader->dwMsgCount;
        pSlots[dwCount % n] = *pMsg;
        pHeader->dwMsgCount = dwCount + 1;
    }
    plat::SetEvent(m_hMessageEvent.get());
    return 1;
}

int CShareLogFile::GetMessage(ShareLogMessage* pMsg, uint32_t* pdwCursor) {
    ShareLogHeader* pHeader = GetHeader();
    if (!pHeader || !pMsg || !pdwCursor) return 0;
    // No waiting: the poster signals "LogMessage" again once it is done.
    KXLogUtils::SpinLockGuard guard(&pHeader->lMsgLock);
    if (!guard.IsLocked()) {
        // A lock that stays held belongs to a poster that died holding it, or
        // to someone scribbling: after a second it is broken.
        const uint32_t dwNow = plat::GetTickCount();
        if (m_dwMsgLockTick == 0) {
            m_dwMsgLockTick = dwNow ? dwNow : 1;
        } else if (dwNow - m_dwMsgLockTick > kMsgLockBrokenMs) {
            KXDIAG(2, u"CShareLogFile::GetMessage message lock held too long, broken");
            __atomic_store_n(&pHeader->lMsgLock, 0, __ATOMIC_RELEASE);
            m_dwMsgLockTick = 0;
            plat::SetEvent(m_hMessageEvent.get());
        }
        return 0;
    }
    m_dwMsgLockTick = 0;

    const uint32_t n = m_Header.dwMsgSize / sizeof(ShareLogMessage);
    const uint32_t dwCount = pHeader->dwMsgCount;
    if (*pdwCursor == dwCount) return 0;
    if (*pdwCursor > dwCount) {
        *pdwCursor = dwCount;
        return 0;
    }
    // Too far behind: the oldest slots have been overwritten.
    if (*pdwCursor + n < dwCount) *pdwCursor = dwCount - n + 1;

    ShareLogMessage* pSlots =
        reinterpret_cast<ShareLogMessage*>(static_cast<unsigned char*>(GetView()) + m_Header.dwMsgOffset);
    ShareLogMessage& slot = pSlots[*pdwCursor % n];
    *pMsg = slot;
    slot.dwType = 0;
    ++*pdwCursor;
    return 1;
}

int CShareLogFile::PeekMessage(ShareLogMessage* pMsg) {
    ShareLogHeader* pHeader = GetHeader();
    if (!pHeader || !pMsg) return 0;
    KXLogUtils::SpinLockGuard guard(&pHeader->lMsgLock);
    if (!guard.Lock()) {
        KXDIAG(2, u"CShareLogFile::PeekMessage Lock failed!!");
        return 0;
    }
    ShareLogMessage* pSlots =
        reinterpret_cast<ShareLogMessage*>(static_cast<unsigned char*>(GetView()) + m_Header.dwMsgOffset);
    const uint32_t n = m_Header.dwMsgSize / sizeof(ShareLogMessage);
    for (uint32_t i = 0; i < n; ++i) {
        if (pSlots[i].dwType == SHARELOG_MSG_RESUME_LOG) {
            *pMsg = pSlots[i];
            pSlots[i].dwType = 0;
            return 1;
        }
    }
    return 0;
}

}  // namespace KXLOGEX
