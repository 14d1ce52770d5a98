// The loaded library's module state: every live plug-in object holds one lock.
#ifndef KXSAFECHECK_MODULE_H
#define KXSAFECHECK_MODULE_H

#include <atomic>
#include <cstdint>

#include "platform/CriticalSection.h"

class CModule {
public:
    CModule();
    ~CModule();

    int32_t Lock() { return m_lockCount.fetch_add(1) + 1; }
    int32_t Unlock() { return m_lockCount.fetch_sub(1) - 1; }
    int32_t GetLockCount() const { return m_lockCount.load(); }

private:
    std::atomic<int32_t> m_lockCount{0};
    plat::CriticalSection m_lock;
};

CModule& GetModule();

#endif
