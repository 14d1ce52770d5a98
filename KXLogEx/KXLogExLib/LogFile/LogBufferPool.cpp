#include "LogFile/LogBufferPool.h"

#include <cstdlib>

namespace KXLOGEX {

namespace {

// Buffers a pool of this thread gave up (a writer destroyed at a roll, or
// more idle ones than a pool keeps), kept for the next pool of the thread:
// the monitor makes a writer per file, and fresh memory for every file's
// cache would cost a page fault per page it fills. Bounded; released when
// the thread ends or a pool frees its idle buffers after a long wait.
struct SpareBuffers {
    static constexpr uint32_t kMax = 64;  // 2 MiB of 32 KiB buffers
    LogBuffer* pHead = nullptr;
    uint32_t dwCount = 0;
    ~SpareBuffers() { ReleaseAll(); }
    void ReleaseAll() {
        while (pHead) {
            LogBuffer* pNext = pHead->pNext;
            std::free(pHead);
            pHead = pNext;
        }
        dwCount = 0;
    }
    LogBuffer* Take(uint32_t dwCapacity) {
        if (!pHead || pHead->dwCapacity != dwCapacity) return nullptr;
        LogBuffer* p = pHead;
        pHead = p->pNext;
        --dwCount;
        p->pPrev = p->pNext = nullptr;
        return p;
    }
    void Put(LogBuffer* p) {
        if (dwCount >= kMax || (pHead && pHead->dwCapacity != p->dwCapacity)) {
            std::free(p);
            return;
        }
        p->pOwner = nullptr;
        p->bInUse = false;
        p->pPrev = nullptr;
        p->pNext = pHead;
        pHead = p;
        ++dwCount;
    }
};

thread_local SpareBuffers t_spare;

}  // namespace

CLogBufferPool::CLogBufferPool()
    : m_dwBlockSize(kBlockSize), m_dwMaxFree(kMaxFree), m_dwFreeCount(0), m_dwInUseCount(0) {}

CLogBufferPool::~CLogBufferPool() { Clear(); }

void CLogBufferPool::PushBack(List& list, LogBuffer* pBuffer) {
    pBuffer->pNext = nullptr;
    pBuffer->pPrev = list.pTail;
    if (list.pTail)
        list.pTail->pNext = pBuffer;
    else
        list.pHead = pBuffer;
    list.pTail = pBuffer;
}

void CLogBufferPool::Unlink(List& list, LogBuffer* pBuffer) {
    if (pBuffer->pPrev)
        pBuffer->pPrev->pNext = pBuffer->pNext;
    else
        list.pHead = pBuffer->pNext;
    if (pBuffer->pNext)
        pBuffer->pNext->pPrev = pBuffer->pPrev;
    else
        list.pTail = pBuffer->pPrev;
    pBuffer->pPrev = pBuffer->pNext = nullptr;
}

void CLogBufferPool::ReleaseAll(List& list) {
    LogBuffer* p = list.pHead;
    while (p) {
        LogBuffer* pNext = p->pNext;
        t_spare.Put(p);
        p = pNext;
    }
    list.pHead = list.pTail = nullptr;
}

LogBuffer* CLogBufferPool::Alloc() {
    LogBuffer* pBuffer = m_FreeList.pHead;
    if (pBuffer) {
        Unlink(m_FreeList, pBuffer);
        --m_dwFreeCount;
    } else if ((pBuffer = t_spare.Take(m_dwBlockSize)) == nullptr) {
        pBuffer = static_cast<LogBuffer*>(std::malloc(sizeof(LogBuffer) + m_dwBlockSize));
        if (!pBuffer) return nullptr;
        pBuffer->pPrev = pBuffer->pNext = nullptr;
    }
    pBuffer->pOwner = this;
    pBuffer->dwCapacity = m_dwBlockSize;
    pBuffer->dwUsed = 0;
    pBuffer->bInUse = true;
    PushBack(m_InUseList, pBuffer);
    ++m_dwInUseCount;
    return pBuffer;
}

void CLogBufferPool::Free(LogBuffer* pBuffer) {
    // A buffer that is not in the in-use set has nothing to be removed from;
    // putting it on the free list a second time would hand it out twice.
    if (!pBuffer || pBuffer->pOwner != this || !pBuffer->bInUse) return;
    Unlink(m_InUseList, pBuffer);
    --m_dwInUseCount;
    pBuffer->bInUse = false;
    if (m_dwFreeCount < m_dwMaxFree) {
        PushBack(m_FreeList, pBuffer);
        ++m_dwFreeCount;
    } else {
        t_spare.Put(pBuffer);
    }
}

uint32_t CLogBufferPool::FreeIdle() {
    const uint32_t dwCount = m_dwFreeCount;
    ReleaseAll(m_FreeList);
    m_dwFreeCount = 0;
    // After a long wait the memory goes back to the system.
    t_spare.ReleaseAll();
    return dwCount;
}

void CLogBufferPool::Clear() {
    // Kept for this thread's next pool (the next file's writer).
    ReleaseAll(m_InUseList);
    m_dwInUseCount = 0;
    ReleaseAll(m_FreeList);
    m_dwFreeCount = 0;
}

}  // namespace KXLOGEX
