#include "LogFile/KXLogFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "DiagLog.h"
#include "LogFile/KXLogFileManager.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/LogFileIo.h"
#include "platform/Path.h"
#include "platform/Text.h"

namespace KXLOGEX {

namespace {

const unsigned char kUtf8Bom[CKXLogFile::kBomSize] = {0xEF, 0xBB, 0xBF};

// The handle as the diagnostic messages show it.
void* HandleText(plat::FileHandle h) { return reinterpret_cast<void*>(static_cast<intptr_t>(h)); }

// Copies a path into the 260-unit field; false when it does not fit, since a
// cut path would name another file.
bool CopyPath(char16_t (&dest)[260], const char16_t* pszPath) {
    const size_t n = plat::WStrLen(pszPath);
    if (n >= 260) return false;
    std::memcpy(dest, pszPath, n * sizeof(char16_t));
    dest[n] = 0;
    return true;
}

}  // namespace

CKXLogFile::CKXLogFile()
    : m_dwReadStart(0),
      m_dwMaxSize(0xFFFFFFFF),
      m_dwFileId(0),
      m_szFilePath{},
      m_pReadBuffer(nullptr),
      m_dwCacheThreshold(0x80000),
      m_dwSaveSize(0),
      m_dwReadTotalSize(0),
      m_dwRollSize(kDefaultRollSize),
      m_dwIdleFlushCount(0),
      m_hFile(),
      m_qwWritePos(0),
      m_apCache{},
      m_dwCacheHead(0),
      m_dwCacheCount(0),
      m_dwCachedBytes(0),
      m_dwChunkEndPos(0),
      m_dwDiskPos(0),
      m_bDiskPosKnown(false),
      m_qwDrained(0),
      m_qwSkipped(0),
      m_qwAbandoned(0),
      m_dwLastSkipBytes(0),
      m_bBlockStart(false),
      m_dwWriteFailures(0),
      m_nWriteErrno(0),
      m_bGone(false),
      m_bFromCache(false),
      m_qwGoneIno(0),
      m_qwGoneDev(0),
      m_qwLostToFile(0),
      m_qwLossPending(0),
      m_dwLossCause(kLossNone),
      m_bWholeLines(false),
      m_qwLastLineEnd(0),
      m_Carry(),
      m_qwDrainedBack(0),
      m_pCheckBuffer(nullptr),
      m_dwStopPos(0),
      m_bStopAtPos(false),
      m_qwAddedCached(0),
      m_eJumpCause(LossCause::kOvertaken),
      m_cbCarriedOnly(0),
      m_bCarryTakenBack(false) {}

CKXLogFile::~CKXLogFile() {
    ClearBuffer();
    Close();
    // m_BufferPool releases every buffer as it goes.
}

// --- cache list ---------------------------------------------------------------

void CKXLogFile::CachePushBack(LogBuffer* pBuffer) {
    m_apCache[(m_dwCacheHead + m_dwCacheCount) % kCacheLimit] = pBuffer;
    ++m_dwCacheCount;
    m_dwCachedBytes += pBuffer->dwUsed;
}

LogBuffer* CKXLogFile::CachePopFront() {
    if (m_dwCacheCount == 0) return nullptr;
    LogBuffer* pBuffer = m_apCache[m_dwCacheHead];
    m_apCache[m_dwCacheHead] = nullptr;
    m_dwCacheHead = (m_dwCacheHead + 1) % kCacheLimit;
    --m_dwCacheCount;
    m_dwCachedBytes -= pBuffer->dwUsed;
    return pBuffer;
}

LogBuffer* CKXLogFile::CacheBack() const {
    if (m_dwCacheCount == 0) return nullptr;
    return m_apCache[(m_dwCacheHead + m_dwCacheCount - 1) % kCacheLimit];
}

bool CKXLogFile::AllocReadBuffer() {
    if (!m_pReadBuffer) m_pReadBuffer = static_cast<unsigned char*>(std::malloc(kReadBufferSize));
    if (!m_pCheckBuffer)
        m_pCheckBuffer = static_cast<unsigned char*>(std::malloc(kReadBufferSize + CLineCheck::kMaxHeld));
    return m_pReadBuffer != nullptr && m_pCheckBuffer != nullptr;
}

// --- the file -----------------------------------------------------------------

int CKXLogFile::CreateFile(const char16_t* pszPath) {
    if (IsOpen()) return 0;
    plat::UniqueFd file;
    if (!pszPath || plat::WStrLen(pszPath) >= 260) {
        plat::SetLastError(plat::KX_ERROR_FILENAME_EXCED_RANGE);
    } else {
        file.reset(CKXLogFileManager::OpenNamedFile(pszPath, plat::LogFileOpenMode::kCreateAlways));
    }
    if (!file) {
        KXDIAG(2, u"CKXLogFile::CreateFile %s failed: %u", pszPath, plat::GetLastError());
        return 0;
    }
    size_t cbBom = 0;
    if (!plat::WriteLogFileAt(file.get(), 0, kUtf8Bom, kBomSize, &cbBom)) {
        // Not even the mark fits (a full disk): no file without it.
        const uint32_t error = plat::GetLastError();
        file.reset();
        CKXLogFileManager::DeleteNamedFile(pszPath);
        KXDIAG(2, u"CKXLogFile::CreateFile %s failed: %u", pszPath, error);
        plat::SetLastError(error);
        return 0;
    }
    m_hFile = std::move(file);
    CopyPath(m_szFilePath, pszPath);
    m_qwWritePos = kBomSize;
    RememberIdentity();
    KXDIAG(4, u"CKXLogFile::CreateFile use Utf8 format, Handle=%p", HandleText(m_hFile.get()));
    return 1;
}

int CKXLogFile::Open(const char16_t* pszPath) {
    if (IsOpen()) return 0;
    plat::UniqueFd file;
    if (!pszPath || plat::WStrLen(pszPath) >= 260) {
        plat::SetLastError(plat::KX_ERROR_FILENAME_EXCED_RANGE);
    } else {
        file.reset(CKXLogFileManager::OpenNamedFile(pszPath, plat::LogFileOpenMode::kOpenExisting));
    }
    if (!file) {
        KXDIAG(2, u"CKXLogFile::Open %s failed: %u%s", pszPath, plat::GetLastError(), plat::LastErrorCause().c_str());
        return 0;
    }
    uint64_t qwSize = 0;
    plat::GetLogFileSize(file.get(), &qwSize);
    const uint32_t dwSize = static_cast<uint32_t>(qwSize);  // low 32 bits
    if (dwSize < kBomSize) {
        file.reset();
        KXDIAG(4, u"CKXLogFile::Open %s file size is too small: %u", pszPath, dwSize);
        return 0;
    }
    m_hFile = std::move(file);
    CopyPath(m_szFilePath, pszPath);
    RememberIdentity();
    m_qwWritePos = dwSize;
    m_dwSaveSize = dwSize - kBomSize;
    m_dwReadTotalSize = dwSize - kBomSize;
    KXDIAG(4, u"CKXLogFile::Open %s success, FileSize: %u", pszPath, dwSize);
    return 1;
}

void CKXLogFile::NoteWriteError(int nErrno) {
    if (nErrno == 0) nErrno = ENOSPC;  // a write that took nothing
    ++m_dwWriteFailures;
    if (nErrno == ENOENT || nErrno == ESTALE) m_bGone = true;
    if (m_nWriteErrno != nErrno)
        KXDIAG(2, u"CKXLogFile::WriteToFile %s refused a write: errno %d, the text waits in the cache", m_szFilePath,
               nErrno);
    m_nWriteErrno = nErrno;
}

size_t CKXLogFile::PutBytes(const unsigned char* p, size_t cb) {
    if (cb == 0) return 0;
    size_t cbWritten = 0;
    if (!plat::WriteLogFileAt(m_hFile.get(), m_qwWritePos, p, cb, &cbWritten)) {
        NoteWriteError(plat::GetLastErrno());
    } else if (m_nWriteErrno != 0) {
        KXDIAG(4, u"CKXLogFile::WriteToFile %s takes writes again", m_szFilePath);
        m_nWriteErrno = 0;
    }
    // Only what reached the file moves the position: the next write goes on
    // right behind it, never leaving a hole.
    if (cbWritten) {
        if (const void* pEol = ::memrchr(p, '\n', cbWritten))
            m_qwLastLineEnd = m_qwWritePos + static_cast<size_t>(static_cast<const unsigned char*>(pEol) - p) + 1;
    }
    m_qwWritePos += cbWritten;
    return cbWritten;
}

void CKXLogFile::CacheRefused(const unsigned char* p, uint32_t cb, uint32_t dwEndPos) {
    // Only in file mode: the cache is empty, so the refused text is its oldest.
    const uint32_t dwChunkEnd = m_dwChunkEndPos;
    m_dwChunkEndPos = dwEndPos;
    m_bBlockStart = true;
    const uint32_t cbTaken = WriteToBuffer(p, cb);
    m_dwChunkEndPos = dwChunkEnd;
    if (cbTaken < cb)
        NoteFileLoss(m_nWriteErrno == ENOSPC || m_nWriteErrno == EDQUOT ? kLossDiskFull : kLossWriteFailed,
                     cb - cbTaken);
}

uint32_t CKXLogFile::WriteToFile(const void* pData, uint32_t cbSize) {
    if (!IsOpen()) return 0;
    if (m_dwSaveSize >= m_dwMaxSize) {
        KXDIAG(6, u"CKXLogFile::WriteToFile file is full, drop data, SaveSize = %u, MaxSize=%u", m_dwSaveSize,
               m_dwMaxSize);
        return 0;
    }
    const uint32_t cbRoom = m_dwMaxSize - m_dwSaveSize;
    const uint32_t cbOffered = cbSize;
    if (cbSize > cbRoom) {
        KXDIAG(6, u"CKXLogFile::WriteToFile file will full, change size from %u to %u", cbSize, cbRoom);
        cbSize = cbRoom;
    }
    const unsigned char* p = static_cast<const unsigned char*>(pData);
    if (m_bWholeLines && !m_bFromCache && m_dwMaxSize != 0xFFFFFFFFu && cbSize == cbRoom &&
        m_dwSaveSize + uint64_t{cbSize} <= m_dwRollSize) {
        const int64_t cbCut = WriteToLastLineEnd(p, cbSize, cbOffered);
        if (cbCut >= 0) return static_cast<uint32_t>(cbCut);
    }
    const uint32_t dwOff = m_dwSaveSize % m_dwRollSize;
    const uint32_t cbToEnd = m_dwRollSize - dwOff;
    if (dwOff == 0 && m_dwSaveSize >= m_dwRollSize) {
        // The previous write ended exactly at the end of the ring.
        m_qwWritePos = kBomSize;
        m_qwLastLineEnd = 0;
        KXDIAG(5, u"CKXLogFile::WriteToFile roll file, SaveTotalSize = %u, MaxSize=%u, RollSize=%u", m_dwSaveSize,
               m_dwMaxSize, m_dwRollSize);
    }
    size_t cbDone = 0;
    if (cbToEnd < cbSize) {
        cbDone = PutBytes(p, cbToEnd);
        if (cbDone == cbToEnd) {
            plat::SetLogFileLength(m_hFile.get(), m_qwWritePos);
            m_qwWritePos = kBomSize;
            m_qwLastLineEnd = 0;
            cbDone += PutBytes(p + cbToEnd, cbSize - cbToEnd);
            KXDIAG(5, u"CKXLogFile::WriteToFile roll file, SaveTotalSize = %u, MaxSize=%u, RollSize=%u", m_dwSaveSize,
                   m_dwMaxSize, m_dwRollSize);
        }
    } else {
        const bool bEarlierRound = m_dwSaveSize >= m_dwRollSize;
        cbDone = PutBytes(p, cbSize);
        // Text from an earlier round of the ring may lie beyond this point
        // (in the first round nothing does: no cut, no system call).
        if (cbDone == cbSize && cbToEnd == cbSize && bEarlierRound)
            plat::SetLogFileLength(m_hFile.get(), m_qwWritePos);
    }
    m_dwSaveSize += static_cast<uint32_t>(cbDone);
    // What the file refused waits at the head of the cache (the cache writes
    // its own head again itself).
    if (cbDone < cbSize && !m_bFromCache)
        CacheRefused(p + cbDone, cbSize - static_cast<uint32_t>(cbDone), m_dwChunkEndPos);
    KXDIAG(6, u"CKXLogFile::WriteToFile file SaveTotalSize = %u, MaxSize=%u", m_dwSaveSize, m_dwMaxSize);
    return static_cast<uint32_t>(cbDone);
}

int64_t CKXLogFile::WriteToLastLineEnd(const unsigned char* p, uint32_t cbSize, uint32_t cbOffered) {
    constexpr uint64_t kMaxTakenBack = 0x10000;  // a longer line is left cut
    const void* pEol = cbSize ? ::memrchr(p, '\n', cbSize) : nullptr;
    if (pEol) {
        // The usual case: the chunk holds a line end.
        const uint32_t cbHead = static_cast<uint32_t>(static_cast<const unsigned char*>(pEol) - p) + 1;
        const size_t cbDone = PutBytes(p, cbHead);
        m_dwSaveSize += static_cast<uint32_t>(cbDone);
        if (cbDone < cbHead) {
            // Refused: the rest waits in the cache, the cut is made later.
            CacheRefused(p + cbDone, cbSize - static_cast<uint32_t>(cbDone), m_dwChunkEndPos);
            return static_cast<int64_t>(cbDone);
        }
        m_Carry.assign(p + cbHead, p + cbOffered);
        m_dwMaxSize = m_dwSaveSize;  // complete
        KXDIAG(6, u"CKXLogFile::WriteToFile file ends at its last line end, %u bytes go to the next file",
               static_cast<uint32_t>(m_Carry.size()));
        return static_cast<int64_t>(cbDone);
    }
    // The line began earlier: the part already in the file is taken back.
    const uint64_t qwLineStart = m_qwLastLineEnd;
    if (qwLineStart <= kBomSize || qwLineStart > m_qwWritePos || m_qwWritePos - qwLineStart > kMaxTakenBack)
        return -1;  // no line end in the file (a line longer than the file), or too far back
    const uint32_t cbBack = static_cast<uint32_t>(m_qwWritePos - qwLineStart);
    std::vector<unsigned char> carry(cbBack);
    size_t cbRead = 0;
    if (cbBack && (!plat::ReadFileAt(m_hFile.get(), qwLineStart, carry.data(), cbBack, &cbRead) || cbRead != cbBack))
        return -1;
    if (!plat::SetLogFileLength(m_hFile.get(), qwLineStart)) return -1;
    carry.insert(carry.end(), p, p + cbOffered);
    m_Carry.swap(carry);
    m_qwWritePos = qwLineStart;
    m_dwSaveSize -= cbBack;
    // The callers count SaveSize's growth as a 32-bit difference: a shrink
    // of cbBack shows there as 2^32 - cbBack (and no shrink as 0: a file
    // that ends at a line end takes nothing back).
    if (cbBack) m_qwDrainedBack += uint64_t{1} << 32;
    m_dwMaxSize = m_dwSaveSize;  // complete
    KXDIAG(6, u"CKXLogFile::WriteToFile file ends at its last line end, %u bytes go to the next file",
           static_cast<uint32_t>(m_Carry.size()));
    return 0;
}

void CKXLogFile::TakeCarry(std::vector<unsigned char>& carry) {
    carry.clear();
    carry.swap(m_Carry);
}

void CKXLogFile::WriteCarried(const std::vector<unsigned char>& carry) {
    if (carry.empty() || !IsOpen()) return;
    const bool bEmpty = m_dwSaveSize == 0 && m_dwCacheCount == 0 && m_qwWritePos == kBomSize;
    // Not cut again: a carried line always starts the file.
    const bool bWholeLines = m_bWholeLines;
    m_bWholeLines = false;
    // The carry lies in the ring just before where this file reads.
    m_dwChunkEndPos = GetReadPos();
    size_t cbLeft = carry.size();
    const unsigned char* p = carry.data();
    while (cbLeft) {
        const uint32_t cb = cbLeft > kReadBufferSize ? kReadBufferSize : static_cast<uint32_t>(cbLeft);
        Write(0, cb, p);
        p += cb;
        cbLeft -= cb;
    }
    m_bWholeLines = bWholeLines;
    // A part line alone in a new file: taken back if its rest is lapped.
    m_cbCarriedOnly = bEmpty && m_LineCheck.LineOpen() && carry.back() != '\n' && m_dwCacheCount == 0 &&
                              m_dwSaveSize == carry.size()
                          ? static_cast<uint32_t>(carry.size())
                          : 0;
}

void CKXLogFile::RestoreCarry() {
    if (m_Carry.empty()) return;
    std::vector<unsigned char> carry;
    carry.swap(m_Carry);
    if (m_dwMaxSize <= 0xFFFFFFFFu - carry.size()) m_dwMaxSize += static_cast<uint32_t>(carry.size());
    WriteCarried(carry);
}

void CKXLogFile::NoteFileLoss(uint32_t dwCause, uint64_t qwBytes) {
    if (qwBytes == 0) return;
    m_qwLostToFile += qwBytes;
    m_qwLossPending += qwBytes;
    m_dwLossCause = dwCause;
    // Said in a loss line like every other loss.
    NoteLoss(dwCause == kLossDiskFull      ? LossCause::kDiskFull
             : dwCause == kLossWriteFailed ? LossCause::kFolderReadOnly
             : dwCause == kLossFileGone    ? LossCause::kFolderGone
                                           : LossCause::kOvertaken,
             qwBytes);
}

bool CKXLogFile::TakeFileLoss(uint32_t* pdwCause, uint64_t* pqwBytes) {
    if (m_qwLossPending == 0) return false;
    if (pdwCause) *pdwCause = m_dwLossCause;
    if (pqwBytes) *pqwBytes = m_qwLossPending;
    m_qwLossPending = 0;
    return true;
}

void CKXLogFile::RememberIdentity() {
    struct stat st {};
    if (::fstat(m_hFile.get(), &st) == 0) {
        m_qwGoneDev = static_cast<uint64_t>(st.st_dev);
        m_qwGoneIno = static_cast<uint64_t>(st.st_ino);
    }
    m_bGone = false;
}

bool CKXLogFile::IsFileGone() {
    if (!IsOpen()) return false;
    if (m_bGone) return true;
    struct stat st {};
    if (::fstat(m_hFile.get(), &st) != 0) {
        if (errno == ESTALE || errno == ENOENT) m_bGone = true;
    } else if (st.st_nlink == 0) {
        m_bGone = true;  // deleted, alone or with its folder
    } else {
        // Still linked, but maybe no longer under its name: the folder was
        // renamed or replaced.
        struct stat named {};
        const int err = CKXLogFileManager::StatNamedFile(m_szFilePath, &named);
        if (err == ENOENT || err == ENOTDIR ||
            (err == 0 && (static_cast<uint64_t>(named.st_ino) != m_qwGoneIno ||
                          static_cast<uint64_t>(named.st_dev) != m_qwGoneDev)))
            m_bGone = true;
    }
    if (m_bGone) KXDIAG(2, u"CKXLogFile::IsFileGone %s was deleted or replaced", m_szFilePath);
    return m_bGone;
}

void CKXLogFile::SetRollSize(uint32_t cbRollSize) {
    if (cbRollSize < kMinRollSize)
        cbRollSize = kMinRollSize;
    else if (cbRollSize > kMaxRollSize)
        cbRollSize = kMaxRollSize;
    if (IsOpen() && m_dwRollSize != 0) {
        // The physical offset behind the mark. It equals SaveSize mod RollSize
        // for everything this writer wrote itself; a reopened file longer
        // than the current ring keeps its real end, so writing continues
        // there instead of overwriting its newest text.
        uint64_t qwPhys = m_qwWritePos - kBomSize;
        if (qwPhys == m_dwRollSize && m_dwSaveSize % m_dwRollSize == 0) qwPhys = 0;  // at the ring's end: wraps next
        const uint32_t dwOld = qwPhys > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(qwPhys);
        const uint32_t dwNew = m_dwSaveSize % cbRollSize;
        uint32_t dwDrop = 0;
        if (dwOld >= cbRollSize)
            dwDrop = dwNew;  // the next write starts at byte 3
        else if (dwOld > dwNew)
            dwDrop = dwNew - dwOld + cbRollSize;
        else if (dwOld < dwNew)
            dwDrop = dwNew - dwOld;
        m_dwSaveSize -= dwDrop;
        m_dwReadTotalSize -= dwDrop;
    }
    m_dwRollSize = cbRollSize;
}

// --- the cache ----------------------------------------------------------------

uint32_t CKXLogFile::WriteToBuffer(const void* pData, uint32_t cbSize) {
    if (cbSize == 0) return 0;
    const unsigned char* p = static_cast<const unsigned char*>(pData);
    uint32_t cbTaken = 0;
    // The drain's chunks never cross a 32 KiB boundary of the file, and one
    // that starts at a boundary starts a buffer of its own, so every buffer
    // becomes one aligned write.
    LogBuffer* pLast = m_bBlockStart ? nullptr : CacheBack();
    m_bBlockStart = false;
    if (pLast) {
        uint32_t n = pLast->dwCapacity - pLast->dwUsed;
        if (n > cbSize) n = cbSize;
        std::memcpy(pLast->Data() + pLast->dwUsed, p, n);
        pLast->dwUsed += n;
        pLast->dwEndPos = m_dwChunkEndPos - (cbSize - n);
        m_dwCachedBytes += n;
        cbTaken = n;
    }
    while (cbTaken < cbSize) {
        LogBuffer* pBuffer = m_BufferPool.Alloc();
        if (!pBuffer) return cbTaken;  // the rest of the chunk is lost
        uint32_t n = cbSize - cbTaken;
        if (n > pBuffer->dwCapacity) n = pBuffer->dwCapacity;
        std::memcpy(pBuffer->Data(), p + cbTaken, n);
        pBuffer->dwUsed = n;
        cbTaken += n;
        pBuffer->dwEndPos = m_dwChunkEndPos - (cbSize - cbTaken);
        CachePushBack(pBuffer);
        if (m_dwCacheCount >= kCacheLimit) {
            // The oldest text is dropped; counted as lost on the file side.
            LogBuffer* pOldest = CachePopFront();
            const uint32_t dwCause = m_nWriteErrno == 0 ? kLossCacheFull
                                     : (m_nWriteErrno == ENOSPC || m_nWriteErrno == EDQUOT) ? kLossDiskFull
                                                                                             : kLossWriteFailed;
            NoteFileLoss(dwCause, pOldest->dwUsed);
            m_BufferPool.Free(pOldest);
        }
    }
    KXDIAG(6, u"CKXLogFile::WriteToBuffer %u, Buffer left: %u", cbSize, m_dwCacheCount);
    return cbTaken;
}

uint32_t CKXLogFile::BufferToFile(uint32_t dwCount) {
    uint32_t dwWritten = 0;
    while (dwWritten < dwCount && m_dwCacheCount != 0) {
        LogBuffer* pBuffer = m_apCache[m_dwCacheHead];
        const uint32_t dwBefore = m_dwSaveSize;
        const uint32_t cbRoom = m_dwSaveSize < m_dwMaxSize ? m_dwMaxSize - m_dwSaveSize : 0;
        const uint32_t cbWant = pBuffer->dwUsed < cbRoom ? pBuffer->dwUsed : cbRoom;
        m_bFromCache = true;
        const uint32_t cbDone = WriteToFile(pBuffer->Data(), pBuffer->dwUsed);
        m_bFromCache = false;
        m_qwDrained += m_dwSaveSize - dwBefore;
        if (cbDone < cbWant) {
            // The file refused the rest: it stays at the head of the cache,
            // to be written when the file takes writes again.
            const uint32_t cbLeft = pBuffer->dwUsed - cbDone;
            std::memmove(pBuffer->Data(), pBuffer->Data() + cbDone, cbLeft);
            pBuffer->dwUsed = cbLeft;
            m_dwCachedBytes -= cbDone;
            if (cbDone) {
                m_dwDiskPos = pBuffer->dwEndPos - cbLeft;
                m_bDiskPosKnown = true;
            }
            break;
        }
        CachePopFront();
        m_dwDiskPos = pBuffer->dwEndPos;
        m_bDiskPosKnown = true;
        m_BufferPool.Free(pBuffer);
        ++dwWritten;
    }
    KXDIAG(6, u"CKXLogFile::BufferToFile %u, buffers left: %u", dwWritten, m_dwCacheCount);
    return dwWritten;
}

int CKXLogFile::FlushBuffer_Stepwise() {
    if (m_dwCacheCount != 0) {
        BufferToFile(8);
        m_dwIdleFlushCount = 0;
        KXDIAG(6, u"CKXLogFile::FlushBuffer_Stepwise flush 1 buffer to file");
        return 1;
    }
    if (++m_dwIdleFlushCount > 60) {
        m_dwIdleFlushCount = 0;
        const uint32_t dwFreed = m_BufferPool.FreeIdle();
        if (dwFreed) KXDIAG(4, u"CKXLogFile::Write, wait a long time, free %u Buffers", dwFreed);
    }
    return 0;
}

int CKXLogFile::Resume(const char16_t* pszPath, uint32_t dwSaveSize, uint32_t dwRollSize) {
    if (!Open(pszPath)) return 0;
    if (dwRollSize < kMinRollSize || dwRollSize > kMaxRollSize) return 1;  // a claim not worth trusting
    const uint32_t dwFileText = m_dwSaveSize;  // the file's bytes after the mark
    const bool bWrapped = dwSaveSize >= dwRollSize;
    // The facts are updated after every pass, so the surplus is at most one
    // pass of writes; a claim of more is not believed (the facts lie in
    // memory anyone may write) and nothing is cut.
    constexpr uint32_t kMaxSurplus = kPassChunks * kWriteAlign + 0x10000;
    if (!bWrapped && dwSaveSize <= dwFileText && dwFileText - dwSaveSize <= kMaxSurplus) {
        // Bytes past SaveSize were written after the last facts update; the
        // ring still holds them and they are read again.
        plat::SetLogFileLength(m_hFile.get(), kBomSize + uint64_t{dwSaveSize});
        m_qwWritePos = kBomSize + uint64_t{dwSaveSize};
    } else if (bWrapped && dwFileText >= dwRollSize) {
        // A wrapped file is rewritten in place from the same position, with
        // the same bytes.
        m_qwWritePos = kBomSize + uint64_t{dwSaveSize % dwRollSize};
        if (dwSaveSize % dwRollSize == 0) m_qwWritePos = kBomSize + uint64_t{dwRollSize};
    } else {
        return 1;  // the file does not match the facts: continue at its end
    }
    m_dwSaveSize = dwSaveSize;
    m_dwReadTotalSize = dwSaveSize;
    m_dwRollSize = dwRollSize;
    KXDIAG(4, u"CKXLogFile::Resume %s at SaveSize %u", pszPath, dwSaveSize);
    return 1;
}

void CKXLogFile::ClearBuffer() {
    while (m_dwCacheCount != 0) m_BufferPool.Free(CachePopFront());
}

void CKXLogFile::Close() {
    BufferToFile(0xFFFFFFFF);
    m_dwReadStart = 0;
    std::free(m_pReadBuffer);
    m_pReadBuffer = nullptr;
    std::free(m_pCheckBuffer);
    m_pCheckBuffer = nullptr;
    if (IsOpen()) {
        KXDIAG(4, u"CKXLogFile::Close , Handle=%p", HandleText(m_hFile.get()));
        m_hFile.reset();  // gives up the writer's lock
    }
}

}  // namespace KXLOGEX
