// Process-wide stateless objects created on first use behind a 32-bit flag:
// the first caller moves the flag from 0 to 1 and creates the object; others
// that find 1 sleep a millisecond and try again; everyone then stores 2. The
// flag never returns to 0, so after the first use nobody waits and no lock is
// ever held while the object is used.
#ifndef KXSAFECHECK_ONCEOBJECT_H
#define KXSAFECHECK_ONCEOBJECT_H

#include <atomic>
#include <cstdint>
#include <new>

#include "platform/System.h"

template <class T>
class OnceObject {
public:
    // The object lives in static storage and is never destroyed (these
    // objects hold no state), so nothing is left to free at unload.
    static T* Get() {
        for (;;) {
            int32_t expected = 0;
            if (s_flag.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
                s_object.store(new (s_storage) T(), std::memory_order_release);
                break;
            }
            if (expected == 2) break;
            plat::SleepMs(1);
        }
        s_flag.store(2, std::memory_order_release);
        return s_object.load(std::memory_order_acquire);
    }

private:
    static inline std::atomic<int32_t> s_flag{0};
    static inline std::atomic<T*> s_object{nullptr};
    alignas(T) static inline unsigned char s_storage[sizeof(T)];
};

#endif
