/*
 * Takes a 32-bit word by compare-exchange from 0 to 1, once on construction and then, if Lock is
 * called, repeatedly until a tick limit; destruction stores 0.
 */
#include "LogUtils/SpinLockGuard.h"

#include "platform/KernelObjects.h"
#include "platform/Time.h"

namespace KXLogUtils {

SpinLockGuard::SpinLockGuard(volatile int32_t* plLock)
    : m_plLock(plLock), m_bLocked(plLock && plat::InterlockedCompareExchange(plLock, 1, 0) == 0) {}

SpinLockGuard::~SpinLockGuard() {
    if (m_bLocked) plat::InterlockedExchange(m_plLock, 0);
}

bool SpinLockGuard::Lock() {
    // A null word returns false here, before the loop would dereference it.
    if (m_bLocked || !m_plLock) return m_bLocked;
    const uint32_t start = plat::GetTickCount();
    for (;;) {
        plat::SwitchToThread();
        if (plat::InterlockedCompareExchange(m_plLock, 1, 0) == 0) {
            m_bLocked = true;
            return true;
        }
        // Unsigned difference: correct across the 32-bit tick wrap.
        if (plat::GetTickCount() - start > kTimeoutMs) return false;
    }
}

}  // namespace KXLogUtils
