// An in-process lock with the shape of a Windows critical section:
// explicit set-up that can fail, a spin count tried before sleeping, and
// recursive entry by the owning thread.
#ifndef PLATFORM_CRITICALSECTION_H
#define PLATFORM_CRITICALSECTION_H

#include <pthread.h>

#include <cstdint>

namespace plat {

class CriticalSection {
public:
    CriticalSection() = default;
    ~CriticalSection() { Delete(); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    // Returns 0 on success, else the last-error code of the failure.
    uint32_t Init(uint32_t spinCount = 4000);
    void Delete();
    bool IsInitialized() const { return m_initialized; }

    void Enter();
    bool TryEnter();
    void Leave();

private:
    pthread_mutex_t m_mutex{};
    uint32_t m_spinCount = 0;
    bool m_initialized = false;
};

class CriticalSectionGuard {
public:
    explicit CriticalSectionGuard(CriticalSection& cs) : m_cs(cs) { m_cs.Enter(); }
    ~CriticalSectionGuard() { m_cs.Leave(); }
    CriticalSectionGuard(const CriticalSectionGuard&) = delete;
    CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

private:
    CriticalSection& m_cs;
};

}  // namespace plat

#endif
