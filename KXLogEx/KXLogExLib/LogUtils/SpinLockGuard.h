// A spin lock on a 32-bit word in private or shared memory, held for one
// scope. It never waits for more than about 100 ms, so a holder in another
// process that died or stalls blocks nobody for long.
#ifndef KXLOGEX_LOGUTILS_SPINLOCKGUARD_H
#define KXLOGEX_LOGUTILS_SPINLOCKGUARD_H

#include <cstdint>

namespace KXLogUtils {

class SpinLockGuard {
public:
    // Makes one attempt (compare-exchange 0 -> 1).
    explicit SpinLockGuard(volatile int32_t* plLock);
    // Releases the word (exchange with 0) only when this guard holds it.
    ~SpinLockGuard();
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

    // True when the word is held: at once if already, else after yielding
    // and retrying until it is taken or more than 100 ticks have passed.
    bool Lock();
    bool IsLocked() const { return m_bLocked; }

    static constexpr uint32_t kTimeoutMs = 100;

private:
    volatile int32_t* m_plLock;
    bool m_bLocked;
};

}  // namespace KXLogUtils

#endif
