// The crash guard of the log client's calls into the logger. A fault inside a
// guarded call is passed on to the process's own crash handling at most once
// in twelve hours, counted machine-wide in "LastException.dat" in the product
// directory; any other fault is swallowed, the call returns 0 and the client
// that made it is disabled for good. Under a debugger the first six faults
// are passed on, so that a developer sees them.
//
// Depends on the platform layer only, so the log client can carry it alone.
#ifndef KXLOGEX_SHARELOGGER_CRASHGUARD_H
#define KXLOGEX_SHARELOGGER_CRASHGUARD_H

#include <cstdint>
#include <type_traits>

namespace KXLOGEX {

enum {
    CRASHGUARD_PASS_ON = 0,  // the fault goes on as if the guard were not there
    CRASHGUARD_HANDLE = 1,   // the guard swallows it
};

// The record's name in the product directory.
inline constexpr const char16_t* kLastExceptionFile = u"LastException.dat";
// A fault is passed on when the last one passed on is at least this old.
inline constexpr int64_t kPassOnIntervalSeconds = 43200;
// Under a debugger this many faults per process are passed on.
inline constexpr int32_t kDebuggerPasses = 6;

// The verdict for a fault in a guarded call of a client whose product
// directory is pszDir (at most 259 characters; empty: the executable's
// directory). Records a fault that is passed on without a debugger in
// "LastException.dat". Runs in the fault handler: async-signal-safe.
int CrashGuardFilter(const char16_t* pszDir);

// Calls pfnBody(pArg) under the guard: its result, or 0 when a fault inside it
// was swallowed, in which case *pbDisabled becomes 1.
int CrashGuardCall(const char16_t* pszDir, volatile int32_t* pbDisabled, int (*pfnBody)(void*), void* pArg);

// The same for a callable returning int.
template <class F>
int CrashGuardInvoke(const char16_t* pszDir, volatile int32_t* pbDisabled, F&& body) {
    using Body = std::remove_reference_t<F>;
    return CrashGuardCall(
        pszDir, pbDisabled, [](void* p) -> int { return (*static_cast<Body*>(p))(); },
        const_cast<void*>(static_cast<const void*>(&body)));
}

// The process's count of faults passed on under a debugger (for tests).
int32_t CrashGuardDebuggerPasses();

}  // namespace KXLOGEX

#endif
