/*
 * Wraps a recursive pthread mutex; Init must succeed before Enter, TryEnter or Leave, which go
 * straight to the mutex.
 */
#include "platform/CriticalSection.h"

#include <sched.h>

#include "platform/LastError.h"

namespace plat {

uint32_t CriticalSection::Init(uint32_t spinCount) {
    // A repeated call keeps the first spin count and still returns 0.
    if (m_initialized) return 0;
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc == 0) {
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        rc = pthread_mutex_init(&m_mutex, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    if (rc != 0) return ErrnoToLastError(rc);
    m_spinCount = spinCount;
    m_initialized = true;
    return 0;
}

void CriticalSection::Delete() {
    // Makes the destructor harmless after an explicit Delete or a failed Init.
    if (!m_initialized) return;
    pthread_mutex_destroy(&m_mutex);
    m_initialized = false;
}

void CriticalSection::Enter() {
    // With a spin count of 0 this goes directly to the blocking lock.
    for (uint32_t i = 0; i < m_spinCount; ++i) {
        if (pthread_mutex_trylock(&m_mutex) == 0) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    pthread_mutex_lock(&m_mutex);
}

bool CriticalSection::TryEnter() { return pthread_mutex_trylock(&m_mutex) == 0; }

void CriticalSection::Leave() { pthread_mutex_unlock(&m_mutex); }

}  // namespace plat
