// Guarded calls: a processor fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL) raised
// inside a guarded call returns control to the guard on the same thread,
// when the caller's filter decides so; otherwise the fault reaches the
// process exactly as if the guard were not there.
//
// The ordinary path makes no system call: a guarded call saves its jump
// target without the signal mask (the handler is installed with SA_NODEFER,
// so nothing is left blocked after a jump back) and links a frame into a
// per-thread list. Each thread gets an alternate signal stack on its first
// guarded call, so a stack overflow inside a guarded call is caught too.
//
// The guard stays in force whatever the host does with its own handlers.
// The library defines the C library's sigaction, signal, sigprocmask and
// pthread_sigmask (each passes the call on unchanged and notes what changed),
// so a handler the host installs, or a thread's new mask, is seen before the
// next guarded call. Besides, each guarded call (copies of untrusted bytes
// included) reads the coarse clock, and a thread's first one in each tick
// looks at the dispositions and at its own signal mask through the kernel:
// what the C library's calls do not show (a raw system call, a handler's
// sa_mask, setcontext) is seen within one tick. A handler that the host
// installed is put behind ours: ours becomes the disposition again and the
// host's is where faults outside guarded calls go.
//
// Passing a fault on sets the disposition our handler was put in front of
// (the host's handler, the default action, or a sanitizer's) and returns
// from the handler: the faulting instruction runs again and the fault
// reaches that handler, which so sees each of its own faults once. Faults
// outside guarded calls take the same way. When the same fault comes back to
// us before our handler was put in front again (the host's handler chained
// to the handler it found, ours), it goes where it went before the guard was
// first installed. The guard installs itself again at the next guarded call;
// a host that repeats the same fault later (after that) sees it again.
//
// What others see: a debugger stops at every fault first (before any
// handler runs), including the faults that the guard then keeps. ASan and
// TSan install their own SIGSEGV/SIGBUS handlers at start: the guard is put
// in front of them like any host handler, so a fault inside a guarded call is
// the guard's, and one outside reaches the sanitizer's report. The untrusted
// copy below is not instrumented, so a sanitizer does not report reads of a
// stale string argument (the guard reports them as a fault instead).
#ifndef PLATFORM_CRASHGUARD_H
#define PLATFORM_CRASHGUARD_H

#include <cstddef>
#include <cstdint>

namespace plat {

enum GuardVerdict : int {
    kGuardPassOn = 0,  // the fault goes on as if the guard were not there
    kGuardHandle = 1,  // the guarded call is abandoned and reports the fault
};

// Decides about a fault inside a guarded call. Runs in the signal handler on
// the faulting thread: it may use only async-signal-safe calls (the helpers
// below among them), no allocation, no stdio, no locks.
typedef int (*GuardFaultFilter)(void* filterArg, int signo);

// Calls body(bodyArg) under the guard. Returns true when the body returned
// (its result in *pResult, when pResult is not null); false when a fault
// inside it was handled (the filter answered kGuardHandle), with *pResult 0.
// Guarded calls may nest; a fault belongs to the innermost one.
bool GuardedCall(int (*body)(void*), void* bodyArg, GuardFaultFilter filter, void* filterArg, int* pResult);

// Results of CopyUntrustedUnits besides a unit count.
constexpr ptrdiff_t kCopyFaulted = -1;     // reading the source faulted
constexpr ptrdiff_t kCopyNotGuarded = -2;  // the guard is not in force here: validate instead

// Copies a string the caller does not trust (a "%s" argument that may be a
// stale pointer or an integer): units of unitSize bytes (1 or 2) from src to
// dst, at most maxUnits of them, stopping after the first zero unit.
// Returns the units copied (the zero unit included), kCopyFaulted when a
// byte could not be read, or kCopyNotGuarded when a fault on this thread
// would not reach the guard (a guarded signal is blocked on the thread, or
// the handler cannot be installed). No system call in the ordinary case. On x86-64 the copy is a leaf of its own whose faults
// the handler finishes by making it return (no jump buffer to save); other
// machines use a fault frame (sigsetjmp without the signal mask).
ptrdiff_t CopyUntrustedUnits(void* dst, const void* src, size_t maxUnits, size_t unitSize);

// Whether a fault on this thread reaches the guard now (installing or
// re-installing it as guarded calls do). For tests and diagnostics.
bool GuardInForce();

// Async-signal-safe helpers for filters. They allocate nothing.

// (The shared record file itself is opened with FaultSafeOpenSharedRecord,
// platform/SharedRecordFile.h.)
// Reads/writes up to n bytes at offset: bytes transferred, or -1.
int FaultSafeRead(int fd, void* buf, uint32_t n, uint64_t offset);
int FaultSafeWrite(int fd, const void* buf, uint32_t n, uint64_t offset);
void FaultSafeClose(int fd);
// Seconds since 1970-01-01 UTC.
int64_t FaultSafeUnixTime();

}  // namespace plat

#endif
