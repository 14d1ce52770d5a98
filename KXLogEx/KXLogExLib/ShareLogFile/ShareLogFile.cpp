#include "ShareLogFile/ShareLogFile.h"

#include <cstring>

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
// A busy count that does not move for this long is a writer that died.
constexpr uint32_t kDeadWriterMs = 1000;
constexpr uint32_t kIdleMs = 10;

bool IsGeometryWord(uint32_t v) { return v >= 256 && v % 256 == 0; }

}  // namespace

CShareLogFile::CShareLogFile()
    : m_Header{},
      m_lInitLock(0),
      m_szPrefix{},
      m_bCreateFailed(false),
      m_hMapping(nullptr),
      m_pView(nullptr),
      m_pPublishedView(nullptr),
      m_hChangeEvent(nullptr),
      m_hMessageEvent(nullptr),
      m_hOpenFailEvent(nullptr),
      m_dwLastLogEnd(0),
      m_dwLastLogEndTick(0),
      m_dwCompleteEnd(0),
      m_lBusySeen(0),
      m_dwBusyEnd(0),
      m_dwBusyTick(0) {}

CShareLogFile::~CShareLogFile() { Close(); }

unsigned char* CShareLogFile::Ring() const {
    return static_cast<unsigned char*>(GetView()) + m_Header.dwLogOffset;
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
        m_hChangeEvent = GetNamedEvent(u"LogChange", m_szPrefix);
        if (!m_hChangeEvent) {
            KXDIAG(2, u"CShareLogFile::CreateImp Get ChangeEvent Error : %u", plat::GetLastError());
            return -4;
        }
    }
    if (!m_hMessageEvent) {
        m_hMessageEvent = GetNamedEvent(u"LogMessage", m_szPrefix);
        if (!m_hMessageEvent) {
            KXDIAG(2, u"CShareLogFile::CreateImp Get MessageEvent Error : %u", plat::GetLastError());
            return -5;
        }
    }
    if (!m_hOpenFailEvent) {
        m_hOpenFailEvent = GetNamedEvent(u"LogOpenFail", m_szPrefix);
        if (!m_hOpenFailEvent) {
            KXDIAG(2, u"CShareLogFile::CreateImp Get OpenFailEvent Error : %u", plat::GetLastError());
            return -6;
        }
    }

    char16_t szName[kObjectNameChars];
    BuildObjectName(szName, m_szPrefix, u"LogSession");

    bool bCreated = false;
    plat::HANDLE hMapping = plat::OpenFileMapping(szName);
    if (!hMapping) {
        const uint32_t dwOpenError = plat::GetLastError();
        if (m_bCreateFailed) {
            // Someone with the right to create it (a monitor) is asked to.
            plat::SetEvent(m_hOpenFailEvent);
            KXDIAG(3, u"CShareLogFile::CreateImp OpenFileMapping %s Error : %u", szName, dwOpenError);
            return -2;
        }
        {
            CSecurityAttr sa;
            hMapping = plat::CreateFileMapping(sa.Get(), kShareLogTotalSize, szName);
        }
        if (!hMapping) {
            KXDIAG(2, u"CShareLogFile::CreateImp CreateFileMapping %s Error : %u", szName, plat::GetLastError());
            m_bCreateFailed = true;
            return -1;
        }
        bCreated = plat::GetLastError() != plat::KX_ERROR_ALREADY_EXISTS;
    }

    void* pView = plat::MapViewOfFile(hMapping);
    if (!pView) {
        KXDIAG(2, u"CShareLogFile::CreateImp MapViewOfFile Error : %u", plat::GetLastError());
        plat::CloseHandle(hMapping);
        return -3;
    }
    m_pView = pView;

    if (bCreated) {
        size_t cbView = plat::GetViewSize(pView);
        std::memset(pView, 0, cbView < kShareLogTotalSize ? cbView : kShareLogTotalSize);
        ShareLogHeader* pHeader = static_cast<ShareLogHeader*>(pView);
        pHeader->dwTotalSize = kShareLogTotalSize;
        pHeader->dwLogSize = kShareLogLogSize;
        pHeader->dwLogOffset = kShareLogLogOffset;
        pHeader->dwMsgSize = kShareLogMsgSize;
        pHeader->dwMsgOffset = kShareLogMsgOffset;
        // Last, so another process that opens the section early sees either
        // no header at all or a complete one.
        __atomic_store_n(&pHeader->dwHeaderSize, kShareLogHeaderSize, __ATOMIC_RELEASE);
    }

    if (!CheckSecurity(pView)) {
        plat::UnmapViewOfFile(pView);
        m_pView = nullptr;
        plat::CloseHandle(hMapping);
        KXDIAG(1, u"CShareLogFile::CreateImp CheckSecurity fail, total log disabled");
        return -10;
    }

    m_hMapping = hMapping;
    __atomic_store_n(&m_pPublishedView, pView, __ATOMIC_RELEASE);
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
    if (m_pView) plat::UnmapViewOfFile(m_pView);
    m_pView = nullptr;
    if (m_hMapping) plat::CloseHandle(m_hMapping);
    m_hMapping = nullptr;
    if (m_hChangeEvent) plat::CloseHandle(m_hChangeEvent);
    m_hChangeEvent = nullptr;
    if (m_hMessageEvent) plat::CloseHandle(m_hMessageEvent);
    m_hMessageEvent = nullptr;
    if (m_hOpenFailEvent) plat::CloseHandle(m_hOpenFailEvent);
    m_hOpenFailEvent = nullptr;
}

uint32_t CShareLogFile::Write(const void* pData, uint32_t cbLength) {
    ShareLogHeader* pHeader = GetHeader();
    if (!pHeader || cbLength == 0 || cbLength > kShareLogMaxIo) return 0;
    const uint32_t dwLogSize = m_Header.dwLogSize;

    // Counted busy before the range is reserved and until its copy is done.
    __atomic_add_fetch(&pHeader->lWritersBusy, 1, __ATOMIC_SEQ_CST);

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

    // Copy into the reserved range; the part past the ring's end goes to 0.
    unsigned char* pRing = Ring();
    const uint32_t dwOffset = dwOld % dwLogSize;
    const uint32_t cbFirst = dwLogSize - dwOffset < cbLength ? dwLogSize - dwOffset : cbLength;
    KX_RING_COPY_BEGIN();
    std::memcpy(pRing + dwOffset, pData, cbFirst);
    if (cbFirst < cbLength) std::memcpy(pRing, static_cast<const unsigned char*>(pData) + cbFirst, cbLength - cbFirst);
    KX_RING_COPY_END();
    __atomic_sub_fetch(&pHeader->lWritersBusy, 1, __ATOMIC_SEQ_CST);

    plat::SetEvent(m_hChangeEvent);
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

uint32_t CShareLogFile::CompleteEnd(ShareLogHeader* pHeader, uint32_t dwEnd) {
    const int32_t lBusy = __atomic_load_n(&pHeader->lWritersBusy, __ATOMIC_SEQ_CST);
    const uint32_t dwNow = plat::GetTickCount();
    if (lBusy == 0) {
        m_dwCompleteEnd = dwEnd;
        m_dwBusyTick = 0;
        return dwEnd;
    }
    // A count that stays raised while the end stands still belongs to a
    // writer that died in its copy (or a count gone wrong): after a second
    // it is given up, and what that writer reserved is read as it stands.
    if (lBusy != m_lBusySeen || dwEnd != m_dwBusyEnd || m_dwBusyTick == 0) {
        m_lBusySeen = lBusy;
        m_dwBusyEnd = dwEnd;
        m_dwBusyTick = dwNow ? dwNow : 1;
    } else if (dwNow - m_dwBusyTick > kDeadWriterMs) {
        KXDIAG(3, u"CShareLogFile::Read writers busy for too long (%d), count reset", lBusy);
        int32_t expected = lBusy;
        __atomic_compare_exchange_n(&pHeader->lWritersBusy, &expected, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        m_dwBusyTick = 0;
        m_dwCompleteEnd = dwEnd;
    }
    return m_dwCompleteEnd;
}

uint32_t CShareLogFile::Read(uint32_t* pdwReadStart, void* pDest, uint32_t* pcbRead) {
    *pcbRead = 0;
    ShareLogHeader* pHeader = GetHeader();
    if (!pHeader) return 0;
    const uint32_t dwLogSize = m_Header.dwLogSize;
    // The end first, then the busy count: a writer whose range lies below
    // that end was counted busy before it reserved, so a count of 0 means
    // every byte below the end has been copied.
    const uint32_t dwEnd = __atomic_load_n(&pHeader->dwLogEnd, __ATOMIC_SEQ_CST);
    const uint32_t dwComplete = CompleteEnd(pHeader, dwEnd);
    uint32_t dwStart = *pdwReadStart;
    if (dwStart == dwEnd) return 0;

    if (dwStart > dwEnd) {
        // The counter wrapped or re-based, or the position is stale.
        KXDIAG(3, u"CShareLogFile::Read ReadStart > dwLogEnd, %u > %u", dwStart, dwEnd);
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
            // Older data has been overwritten.
            KXDIAG(3, u"CShareLogFile::Read dwReadStart too small, change it form %u to %u", dwStart,
                   dwEnd - dwWindow);
            dwStart = dwEnd - dwWindow;
        }
    }

    // While writers are active, the newest eighth may still be reserved but
    // not yet copied.
    const uint32_t cbMargin = IsLogIdle(dwEnd) ? 0 : dwLogSize / 8;
    const uint32_t s = dwStart % dwLogSize;
    const uint32_t e = dwEnd % dwLogSize;
    const uint32_t cbAvailable = e > s ? e - s : dwLogSize - s + e;

    uint32_t cbRead = 0;
    if (cbAvailable > cbMargin) {
        cbRead = cbAvailable - cbMargin;
        // Never past the newest end known to be completely copied.
        const uint32_t cbComplete = dwComplete - dwStart;
        if (cbComplete <= dwEnd - dwStart && cbRead > cbComplete) cbRead = cbComplete;
        if (dwComplete != dwEnd && cbComplete > dwEnd - dwStart) cbRead = 0;
        if (cbRead > kShareLogMaxIo) cbRead = kShareLogMaxIo;
        const unsigned char* pRing = Ring();
        const uint32_t cbFirst = dwLogSize - s < cbRead ? dwLogSize - s : cbRead;
        KX_RING_COPY_BEGIN();
        std::memcpy(pDest, pRing + s, cbFirst);
        if (cbFirst < cbRead) std::memcpy(static_cast<unsigned char*>(pDest) + cbFirst, pRing, cbRead - cbFirst);
        KX_RING_COPY_END();
    }
    *pdwReadStart = dwStart + cbRead;
    *pcbRead = cbRead;
    return cbAvailable - cbRead;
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
    plat::SetEvent(m_hMessageEvent);
    return 1;
}

int CShareLogFile::GetMessage(ShareLogMessage* pMsg, uint32_t* pdwCursor) {
    ShareLogHeader* pHeader = GetHeader();
    if (!pHeader || !pMsg || !pdwCursor) return 0;
    // No waiting: the poster signals "LogMessage" again once it is done.
    KXLogUtils::SpinLockGuard guard(&pHeader->lMsgLock);
    if (!guard.IsLocked()) return 0;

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
