// Fixed-size buffers for the log writer's memory cache, recycled through a
// small pool so a writer that falls behind and catches up again does not
// allocate for every chunk. Used only by the monitor's thread; no lock.
#ifndef KXLOGEX_LOGBUFFERPOOL_H
#define KXLOGEX_LOGBUFFERPOOL_H

#include <cstddef>
#include <cstdint>

namespace KXLOGEX {

class CLogBufferPool;

// One allocation: this header, then dwCapacity bytes of data.
struct LogBuffer {
    CLogBufferPool* pOwner;
    uint32_t dwCapacity;
    uint32_t dwUsed;
    // Ring position just after the buffer's last byte: where the drain goes
    // on once this buffer is in the file.
    uint32_t dwEndPos;
    // Pool bookkeeping: the buffer sits in exactly one of the pool's lists
    // (free or in use) or in none once released.
    LogBuffer* pPrev;
    LogBuffer* pNext;
    bool bInUse;

    unsigned char* Data() { return reinterpret_cast<unsigned char*>(this + 1); }
    const unsigned char* Data() const { return reinterpret_cast<const unsigned char*>(this + 1); }
};

class CLogBufferPool {
public:
    static constexpr uint32_t kBlockSize = 32768;
    static constexpr uint32_t kMaxFree = 16;

    CLogBufferPool();
    ~CLogBufferPool();
    CLogBufferPool(const CLogBufferPool&) = delete;
    CLogBufferPool& operator=(const CLogBufferPool&) = delete;

    // An idle buffer (its used count set to 0) or a new one; null when memory
    // cannot be had.
    LogBuffer* Alloc();
    // Takes a buffer back: kept for reuse while fewer than kMaxFree are idle,
    // else released. Null, and buffers not handed out by this pool, are ignored.
    void Free(LogBuffer* pBuffer);
    // Releases every idle buffer; returns how many there were.
    uint32_t FreeIdle();
    // Releases every buffer, idle or handed out.
    void Clear();

    uint32_t GetBlockSize() const { return m_dwBlockSize; }
    uint32_t GetFreeCount() const { return m_dwFreeCount; }
    uint32_t GetInUseCount() const { return m_dwInUseCount; }

private:
    struct List {
        LogBuffer* pHead = nullptr;
        LogBuffer* pTail = nullptr;
    };
    static void PushBack(List& list, LogBuffer* pBuffer);
    static void Unlink(List& list, LogBuffer* pBuffer);
    static void ReleaseAll(List& list);

    uint32_t m_dwBlockSize;
    uint32_t m_dwMaxFree;
    List m_FreeList;    // reused from the front, returned at the back
    List m_InUseList;   // handed out and not yet returned
    uint32_t m_dwFreeCount;
    uint32_t m_dwInUseCount;
};

}  // namespace KXLOGEX

#endif
