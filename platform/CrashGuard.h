// Guarded calls: a processor fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL) raised
// inside a guarded call returns control to the guard on the same thread,
// when the caller's filter decides so; otherwise the fault reaches the
// process exactly as if the guard were not there.
//
// The ordinary path makes no system call: a guarded call saves its jump
// target without the signal mask (the handler is installed with SA_NODEFER,
// so nothing is left blocked after a jump back) and links a frame into a
// per-thread list. The process-wide handler is installed once, and again
// only after a fault was passed on; each thread gets an alternate signal
// stack on its first guarded call, so a stack overflow inside a guarded call
// is caught too.
//
// Passing a fault on restores the disposition the signal had before the
// guard was installed and returns from the handler: the faulting instruction
// runs again and the fault reaches the previous handler or the default action.
// Faults outside guarded calls take the same way. The guard installs itself
// again at the next guarded call, in case the previous handler recovered.
#ifndef PLATFORM_CRASHGUARD_H
#define PLATFORM_CRASHGUARD_H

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

// Async-signal-safe helpers for filters. They allocate nothing.

// Opens a file for reading and writing, creating it (mode 0644 minus umask)
// when missing, without following a symbolic link in its last component.
// While it stays open, others may only read it: a second writer through this
// function fails. -1 on failure. path: a NUL-terminated UTF-16 path of at
// most 1023 characters.
int FaultSafeOpenShared(const char16_t* path);
// Reads/writes up to n bytes at offset: bytes transferred, or -1.
int FaultSafeRead(int fd, void* buf, uint32_t n, uint64_t offset);
int FaultSafeWrite(int fd, const void* buf, uint32_t n, uint64_t offset);
void FaultSafeClose(int fd);
// Seconds since 1970-01-01 UTC.
int64_t FaultSafeUnixTime();

}  // namespace plat

#endif
