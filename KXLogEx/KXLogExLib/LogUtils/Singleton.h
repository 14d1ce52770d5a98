// Once-only construction of the library's process-wide objects (logger, log
// client, file manager, locale holder, diagnostic log).
//
// State word: 0 before construction, 1 while one thread constructs, then the
// object's address. The first caller switches 0 -> 1 with a compare-exchange
// and constructs; the others yield (Sleep(0)) until the address is published.
// A separate guard bit makes sure the static object is constructed only once
// even if the state word is reset. The object lives in static storage, so
// construction allocates nothing.
//
// Construction registers an exit hook the way the compiler registers the
// destructor of a static object: __cxa_atexit with the __dso_handle of the
// module that holds this code. In an executable it runs at process end; in a
// shared object that links this library statically it runs when that object
// is unloaded, so a module's copy is torn down with the module. (Plain
// atexit would do the same, but a sanitizer runtime that intercepts it moves
// the hook to process end, after the module's code is gone.)
//
// After the exit hook has destroyed the object, Instance() returns null: a
// caller that may run during process exit (from another exit hook) must test
// the result. The object's constructor must not throw (nothing in the library
// does) and must not call Instance() of its own type.
#ifndef KXLOGEX_LOGUTILS_SINGLETON_H
#define KXLOGEX_LOGUTILS_SINGLETON_H

#include <cstdint>
#include <new>

#include "platform/Time.h"

extern "C" int __cxa_atexit(void (*func)(void*), void* arg, void* dso);
extern "C" void* __dso_handle __attribute__((visibility("hidden")));

namespace KXLogUtils {

// T's constructor and destructor must be reachable from a derived class
// (public or protected).
template <class T>
class CSingletonEx : public T {
public:
    static T* Instance() {
        intptr_t state = __atomic_load_n(&s_state, __ATOMIC_ACQUIRE);
        if (state > kBusy) return Object(state);
        if (state == 0) {
            intptr_t expected = 0;
            if (__atomic_compare_exchange_n(&s_state, &expected, kBusy, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE)) {
                Construct();
                return Object(__atomic_load_n(&s_state, __ATOMIC_ACQUIRE));
            }
        }
        while ((state = __atomic_load_n(&s_state, __ATOMIC_ACQUIRE)) == kBusy) plat::Sleep(0);
        return Object(state);
    }

    // The published object without constructing it; null before or after.
    static T* Peek() {
        intptr_t state = __atomic_load_n(&s_state, __ATOMIC_ACQUIRE);
        return Object(state);
    }

private:
    static constexpr intptr_t kBusy = 1;
    static constexpr intptr_t kGone = 2;  // destroyed by the exit hook; no object address is 2

    static T* Object(intptr_t state) { return state > kGone ? reinterpret_cast<T*>(state) : nullptr; }

    static void Construct() {
        if (!__atomic_exchange_n(&s_guard, 1, __ATOMIC_ACQ_REL)) {
            new (s_storage) CSingletonEx();
            __cxa_atexit(&CSingletonEx::ExitHook, nullptr, &__dso_handle);
        }
        T* published = std::launder(reinterpret_cast<CSingletonEx*>(s_storage));
        __atomic_exchange_n(&s_state, reinterpret_cast<intptr_t>(published), __ATOMIC_ACQ_REL);
    }

    static void ExitHook(void*) {
        intptr_t state = __atomic_exchange_n(&s_state, kGone, __ATOMIC_ACQ_REL);
        if (state > kGone) std::launder(reinterpret_cast<CSingletonEx*>(s_storage))->~CSingletonEx();
    }

    CSingletonEx() = default;
    ~CSingletonEx() = default;

    static intptr_t s_state;
    static int32_t s_guard;
    alignas(T) static unsigned char s_storage[];
};

template <class T>
intptr_t CSingletonEx<T>::s_state = 0;
template <class T>
int32_t CSingletonEx<T>::s_guard = 0;
template <class T>
alignas(T) unsigned char CSingletonEx<T>::s_storage[sizeof(CSingletonEx<T>)];

// The same accessor under the shorter name.
template <class T>
using CSingleton = CSingletonEx<T>;

}  // namespace KXLogUtils

#endif
