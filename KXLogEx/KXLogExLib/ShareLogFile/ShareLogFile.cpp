// The shared log buffer: mapping and checking the section, the writers'
// append, the message area and the monitor's wait. Reading the ring is
// ShareLogReader's; the protocol between writers and the reader is
// described in ShareLogReader.h.
//
// Everything in the section may be scribbled on by another user: geometry
// comes only from the copy checked at mapping time, positions are used
// modulo the ring size, the message cursor is clamped, and a message lock
// that stays held is broken by the monitor.
#include "ShareLogFile/ShareLogFile.h"

#include <cstring>
#include <new>
#include <utility>

#include "DiagLog.h"
#include "KernelObjects/NamedEvent.h"
#include "KernelObjects/SecurityAttr.h"
#include "LogUtils/LogUtils.h"
#include "LogUtils/SpinLockGuard.h"
#include "ShareLogFile/RingCopyCheck.h"
#include "ShareLogFile/ShareLogReader.h"
#include "platform/LastError.h"
#include "platform/IniFile.h"
#include "platform/Time.h"

namespace KXLOGEX {

namespace {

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
      m_bCreateLogSizeSet(false),
      m_szConfigDir{},
      m_pReader(new (std::nothrow) ShareLogReader(*this)),
      m_dwMsgLockTick(0),
      m_dwWaitSeenEnd(0),
      m_dwWaitMoveTick(0) {}

CShareLogFile::~CShareLogFile() { Close(); }

unsigned char* CShareLogFile::Ring() const {
    return static_cast<unsigned char*>(GetView()) + m_Header.dwLogOffset;
}

void CShareLogFile::SetCreateLogSize(uint32_t cbLogSize) {
    if (cbLogSize < kShareLogMinLogSize) cbLogSize = kShareLogMinLogSize;
    if (cbLogSize > kShareLogMaxLogSize) cbLogSize = kShareLogMaxLogSize;
    m_cbCreateLogSize = cbLogSize & ~0xFFFu;
    m_bCreateLogSizeSet = true;
}

void CShareLogFile::SetConfigDir(const char16_t* pszDir) {
    KXLogUtils::SpinLockGuard guard(&m_lInitLock);  // CreateImp reads it under this lock
    if (!guard.Lock() || IsMapped()) return;
    m_szConfigDir[0] = 0;
    if (!pszDir) return;
    size_t n = 0;
    while (n < sizeof(m_szConfigDir) / sizeof(m_szConfigDir[0]) - 1 && pszDir[n]) ++n;
    std::memcpy(m_szConfigDir, pszDir, n * sizeof(char16_t));
    m_szConfigDir[n] = 0;
}

uint32_t CShareLogFile::CreateLogSize() const {
    if (m_bCreateLogSizeSet || !m_szConfigDir[0]) return m_cbCreateLogSize;
    // [Default] ShareLogSize of the folder's KXLogEx.ini, read as the
    // monitor's configuration reads it, clamped as SetCreateLogSize does.
    char16_t szIni[260];
    if (!KXLogUtils::JoinDirFile(szIni, m_szConfigDir, u"KXLogEx.ini")) return m_cbCreateLogSize;
    const int32_t kib = plat::GetPrivateProfileInt(u"Default", u"ShareLogSize", 0, szIni);
    if (kib <= 0) return m_cbCreateLogSize;
    uint32_t cb = static_cast<uint32_t>(kib) > kShareLogMaxLogSize / 1024 ? kShareLogMaxLogSize : kib * 1024u;
    if (cb < kShareLogMinLogSize) cb = kShareLogMinLogSize;
    return cb & ~0xFFFu;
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
        if (ShareWord::Load(pWord) != dwValue) {
            ShareWord::Store(pWord, dwValue);
            bRepaired = true;
        }
    };
    fix(&pHeader->dwTotalSize, m_Header.dwTotalSize);
    fix(&pHeader->dwLogSize, m_Header.dwLogSize);
    fix(&pHeader->dwLogOffset, m_Header.dwLogOffset);
    fix(&pHeader->dwMsgSize, m_Header.dwMsgSize);
    fix(&pHeader->dwMsgOffset, m_Header.dwMsgOffset);
    if (ShareWord::Load(&pHeader->dwHeaderSize) != kShareLogHeaderSize) {
        ShareWord::PublishHeaderSize(pHeader, kShareLogHeaderSize);
        bRepaired = true;
    }
    if (bRepaired) KXDIAG(2, u"CShareLogFile::RepairHeader the shared header was changed, geometry written back");
    return bRepaired;
}

uint32_t CShareLogFile::GetLogEnd() const {
    ShareLogHeader* pHeader = GetHeader();
    return pHeader ? ShareWord::LoadEnd(pHeader) : 0;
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

int CShareLogFile::GetEvents() {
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
    return 0;
}

void CShareLogFile::InitNewSection(void* pView, uint32_t cbLog) {
    const uint32_t cbTotal = kShareLogLogOffset + cbLog + kShareLogMsgSize;
    const size_t cbView = plat::GetViewSize(pView);
    std::memset(pView, 0, cbView < cbTotal ? cbView : cbTotal);
    ShareLogHeader* pHeader = static_cast<ShareLogHeader*>(pView);
    pHeader->dwTotalSize = cbTotal;
    pHeader->dwLogSize = cbLog;
    pHeader->dwLogOffset = kShareLogLogOffset;
    pHeader->dwMsgSize = kShareLogMsgSize;
    pHeader->dwMsgOffset = kShareLogLogOffset + cbLog;
    // Last, so another process that opens the section early sees either no
    // header at all or a complete one.
    ShareWord::PublishHeaderSize(pHeader, kShareLogHeaderSize);
}

int CShareLogFile::CreateImp() {
    if (!m_szPrefix[0]) return -7;
    if (const int r = GetEvents()) return r;

    char16_t szName[kObjectNameChars];
    BuildObjectName(szName, m_szPrefix, u"LogSession");

    bool bCreated = false;
    uint32_t cbCreateLog = m_cbCreateLogSize;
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
        cbCreateLog = CreateLogSize();
        {
            CSecurityAttr sa;
            hMapping.reset(plat::CreateFileMapping(sa.Get(), kShareLogLogOffset + cbCreateLog + kShareLogMsgSize, szName));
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

    if (bCreated) InitNewSection(pView, cbCreateLog);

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

    // Reserve [old, old + length) with one compare-exchange loop, re-based
    // near the top of the counter as the 32-bit layout requires.
    uint32_t dwOld = ShareWord::PeekEnd(pHeader);
    uint32_t dwNew;
    do {
        const uint32_t dwOffset = dwOld % dwLogSize;
        dwNew = dwOld + cbLength;
        if (dwNew >= kShareLogRebaseFrom && dwLogSize - dwOffset <= cbLength) dwNew = dwOffset + cbLength;
    } while (!ShareWord::ReserveEnd(pHeader, &dwOld, dwNew));

    // Copy forward into the reserved range (the part past the ring's end
    // goes to offset 0), the last byte last: see ShareLogReader.h.
    unsigned char* pRing = Ring();
    const unsigned char* pSrc = static_cast<const unsigned char*>(pData);
    const uint32_t dwOffset = dwOld % dwLogSize;
    const uint32_t cbBody = cbLength - 1;
    const uint32_t cbFirst = dwLogSize - dwOffset < cbBody ? dwLogSize - dwOffset : cbBody;
    KX_RING_COPY_BEGIN();
    CopyForward(pRing + dwOffset, pSrc, cbFirst);
    if (cbFirst < cbBody) CopyForward(pRing, pSrc + cbFirst, cbBody - cbFirst);
    ShareWord::StoreLastByte(pRing + (dwOffset + cbBody) % dwLogSize, pSrc[cbBody]);
    KX_RING_COPY_END();

    // The monitor is signalled only when it asked for it (it sleeps, or this
    // write got far past what it last saw), by the one writer that clears
    // its request: otherwise a write makes no system call.
    const uint32_t dwWake = ShareWord::LoadWake(pHeader);
    if (dwWake != 0 && static_cast<int32_t>(dwNew - dwWake) >= 0 && ShareWord::ClaimWake(pHeader, dwWake))
        plat::SetEvent(m_hChangeEvent.get());
    return cbLength;
}

bool CShareLogFile::AskForWake(uint32_t dwWakeAt) {
    ShareLogHeader* pHeader = GetHeader();
    ShareWord::PublishWake(pHeader, dwWakeAt ? dwWakeAt : 1);
    return ShareWord::LoadEndAfterWake(pHeader) == m_dwWaitSeenEnd;
}

void CShareLogFile::EndWake() {
    if (ShareLogHeader* pHeader = GetHeader()) ShareWord::PublishWake(pHeader, 0);
}

uint32_t CShareLogFile::WaitForChange(uint32_t count, const plat::HANDLE* handles, uint32_t iChange,
                                      uint32_t dwTimeoutMs) {
    ShareLogHeader* pHeader = GetHeader();
    if (!pHeader || iChange >= count) return plat::WaitForMultipleObjects(count, handles, dwTimeoutMs);
    const uint32_t dwChange = plat::WAIT_OBJECT_0 + iChange;
    const uint32_t dwStart = plat::GetTickCount();
    for (;;) {
        const uint32_t dwNow = plat::GetTickCount();
        const uint32_t dwEnd = ShareWord::LoadEnd(pHeader);
        if (dwEnd != m_dwWaitSeenEnd) {
            m_dwWaitSeenEnd = dwEnd;
            m_dwWaitMoveTick = dwNow;
            return dwChange;
        }
        const uint32_t dwElapsed = dwNow - dwStart;
        if (dwElapsed >= dwTimeoutMs) return plat::WAIT_TIMEOUT;
        // Awake while the ring moved lately: looks every kShareLogPollMs and
        // asks only for the signal of a burst. Asleep: asks for the signal of
        // the next write.
        const bool bAwake = dwNow - m_dwWaitMoveTick < kShareLogLingerMs;
        uint32_t dwSlice = bAwake ? kShareLogPollMs : kShareLogSleepSliceMs;
        if (dwSlice > dwTimeoutMs - dwElapsed) dwSlice = dwTimeoutMs - dwElapsed;
        const uint32_t dwWakeAt = m_dwWaitSeenEnd + (bAwake ? ShareLogWakeDistance(m_Header.dwLogSize) : 1);
        if (!AskForWake(dwWakeAt)) {
            EndWake();
            continue;  // written meanwhile: reported above
        }
        const uint32_t r = plat::WaitForMultipleObjects(count, handles, dwSlice);
        EndWake();
        if (r == plat::WAIT_TIMEOUT) continue;
        if (r == dwChange) {
            m_dwWaitSeenEnd = ShareWord::LoadEnd(pHeader);
            m_dwWaitMoveTick = plat::GetTickCount();
        }
        return r;
    }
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

void CShareLogFile::ReleaseUpTo(uint32_t dwDonePos, uint32_t dwReadPos, bool bAll) {
    if (m_pReader) m_pReader->ReleaseUpTo(dwDonePos, dwReadPos, bAll);
}

uint32_t CShareLogFile::ClearAhead() { return m_pReader ? m_pReader->ClearAhead() : 0; }

void CShareLogFile::SetWholeLineStart(bool bOn) {
    if (m_pReader) m_pReader->SetWholeLineStart(bOn);
}

uint32_t CShareLogFile::Read(uint32_t* pdwReadStart, void* pDest, uint32_t* pcbRead) {
    return ReadEx(pdwReadStart, pDest, kShareLogMaxIo, pcbRead, nullptr);
}

uint32_t CShareLogFile::ReadEx(uint32_t* pdwReadStart, void* pDest, uint32_t cbMax, uint32_t* pcbRead,
                               ShareLogReadNote* pNote, const unsigned char** ppDirect) {
    if (m_pReader) return m_pReader->Read(pdwReadStart, pDest, cbMax, pcbRead, pNote, ppDirect);
    *pcbRead = 0;
    if (ppDirect) *ppDirect = nullptr;
    if (pNote) *pNote = ShareLogReadNote{};
    return 0;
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
        const uint32_t dwCount = ShareWord::Load(&pHeader->dwMsgCount);
        pSlots[dwCount % n] = *pMsg;
        ShareWord::Store(&pHeader->dwMsgCount, dwCount + 1);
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
            ShareWord::BreakLock(&pHeader->lMsgLock);
            m_dwMsgLockTick = 0;
            plat::SetEvent(m_hMessageEvent.get());
        }
        return 0;
    }
    m_dwMsgLockTick = 0;

    const uint32_t n = m_Header.dwMsgSize / sizeof(ShareLogMessage);
    const uint32_t dwCount = ShareWord::Load(&pHeader->dwMsgCount);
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
