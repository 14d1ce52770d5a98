#include "LogFile/LogBufferPool.h"

#include <cstdlib>

namespace KXLOGEX {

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
        std::free(p);
        p = pNext;
    }
    list.pHead = list.pTail = nullptr;
}

LogBuffer* CLogBufferPool::Alloc() {
    LogBuffer* pBuffer = m_FreeList.pHead;
    if (pBuffer) {
        Unlink(m_FreeList, pBuffer);
        --m_dwFreeCount;
    } else {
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
        std::free(pBuffer);
    }
}

uint32_t CLogBufferPool::FreeIdle() {
    const uint32_t dwCount = m_dwFreeCount;
    ReleaseAll(m_FreeList);
    m_dwFreeCount = 0;
    return dwCount;
}

void CLogBufferPool::Clear() {
    ReleaseAll(m_InUseList);
    m_dwInUseCount = 0;
    FreeIdle();
}

}  // namespace KXLOGEX
