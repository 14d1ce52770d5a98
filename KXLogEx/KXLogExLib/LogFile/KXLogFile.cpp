#include "LogFile/KXLogFile.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "DiagLog.h"
#include "platform/LastError.h"
#include "platform/LogFileIo.h"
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
      m_pCheckBuffer(nullptr),
      m_dwStopPos(0),
      m_bStopAtPos(false),
      m_qwAddedCached(0),
      m_eJumpCause(LossCause::kOvertaken) {}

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
        file.reset(plat::OpenLogFileForWrite(pszPath, plat::LogFileOpenMode::kCreateAlways));
    }
    if (!file) {
        KXDIAG(2, u"CKXLogFile::CreateFile %s failed: %u", pszPath, plat::GetLastError());
        return 0;
    }
    m_hFile = std::move(file);
    CopyPath(m_szFilePath, pszPath);
    // Failing writes are ignored here as everywhere in the writer.
    plat::WriteLogFileAt(m_hFile.get(), 0, kUtf8Bom, kBomSize, nullptr);
    m_qwWritePos = kBomSize;
    KXDIAG(4, u"CKXLogFile::CreateFile use Utf8 format, Handle=%p", HandleText(m_hFile.get()));
    return 1;
}

int CKXLogFile::Open(const char16_t* pszPath) {
    if (IsOpen()) return 0;
    plat::UniqueFd file;
    if (!pszPath || plat::WStrLen(pszPath) >= 260) {
        plat::SetLastError(plat::KX_ERROR_FILENAME_EXCED_RANGE);
    } else {
        file.reset(plat::OpenLogFileForWrite(pszPath, plat::LogFileOpenMode::kOpenExisting));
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
    m_qwWritePos = dwSize;
    m_dwSaveSize = dwSize - kBomSize;
    m_dwReadTotalSize = dwSize - kBomSize;
    KXDIAG(4, u"CKXLogFile::Open %s success, FileSize: %u", pszPath, dwSize);
    return 1;
}

uint32_t CKXLogFile::WriteToFile(const void* pData, uint32_t cbSize) {
    if (!IsOpen()) return 0;
    if (m_dwSaveSize >= m_dwMaxSize) {
        KXDIAG(6, u"CKXLogFile::WriteToFile file is full, drop data, SaveSize = %u, MaxSize=%u", m_dwSaveSize,
               m_dwMaxSize);
        return 0;
    }
    const uint32_t cbRoom = m_dwMaxSize - m_dwSaveSize;
    if (cbSize > cbRoom) {
        KXDIAG(6, u"CKXLogFile::WriteToFile file will full, change size from %u to %u", cbSize, cbRoom);
        cbSize = cbRoom;
    }
    const unsigned char* p = static_cast<const unsigned char*>(pData);
    const uint32_t dwOff = m_dwSaveSize % m_dwRollSize;
    const uint32_t cbToEnd = m_dwRollSize - dwOff;
    size_t cbWritten = 0;
    if (dwOff == 0 && m_dwSaveSize >= m_dwRollSize) {
        // The previous write ended exactly at the end of the ring.
        m_qwWritePos = kBomSize;
        KXDIAG(5, u"CKXLogFile::WriteToFile roll file, SaveTotalSize = %u, MaxSize=%u, RollSize=%u", m_dwSaveSize,
               m_dwMaxSize, m_dwRollSize);
    }
    if (cbToEnd < cbSize) {
        plat::WriteLogFileAt(m_hFile.get(), m_qwWritePos, p, cbToEnd, &cbWritten);
        m_qwWritePos += cbToEnd;
        plat::SetLogFileLength(m_hFile.get(), m_qwWritePos);
        m_qwWritePos = kBomSize;
        plat::WriteLogFileAt(m_hFile.get(), m_qwWritePos, p + cbToEnd, cbSize - cbToEnd, &cbWritten);
        m_qwWritePos += cbSize - cbToEnd;
        KXDIAG(5, u"CKXLogFile::WriteToFile roll file, SaveTotalSize = %u, MaxSize=%u, RollSize=%u", m_dwSaveSize,
               m_dwMaxSize, m_dwRollSize);
    } else {
        plat::WriteLogFileAt(m_hFile.get(), m_qwWritePos, p, cbSize, &cbWritten);
        m_qwWritePos += cbSize;
        // Text from an earlier round of the ring may lie beyond this point.
        if (cbToEnd == cbSize) plat::SetLogFileLength(m_hFile.get(), m_qwWritePos);
    }
    m_dwSaveSize += cbSize;
    KXDIAG(6, u"CKXLogFile::WriteToFile file SaveTotalSize = %u, MaxSize=%u", m_dwSaveSize, m_dwMaxSize);
    return static_cast<uint32_t>(cbWritten);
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
        if (m_dwCacheCount >= kCacheLimit) m_BufferPool.Free(CachePopFront());  // oldest text dropped
    }
    KXDIAG(6, u"CKXLogFile::WriteToBuffer %u, Buffer left: %u", cbSize, m_dwCacheCount);
    return cbTaken;
}

uint32_t CKXLogFile::BufferToFile(uint32_t dwCount) {
    uint32_t dwWritten = 0;
    while (dwWritten < dwCount && m_dwCacheCount != 0) {
        LogBuffer* pBuffer = CachePopFront();
        const uint32_t dwBefore = m_dwSaveSize;
        WriteToFile(pBuffer->Data(), pBuffer->dwUsed);
        m_qwDrained += m_dwSaveSize - dwBefore;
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
