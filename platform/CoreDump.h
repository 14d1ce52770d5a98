// Core dumps of the calling process: an ELF core file that gdb reads, with
// the calling thread's registers as captured by its caller.
//
// The file is written by a forked child that uses only async-signal-safe
// calls and writes its own copy-on-write image of the address space, which
// right after the fork is the caller's; the other threads of the process are
// not stopped or disturbed. The caller waits for the child.
#ifndef PLATFORM_COREDUMP_H
#define PLATFORM_COREDUMP_H

#include <ucontext.h>

#include "platform/Text.h"

namespace plat {

struct ThreadContext {
    ucontext_t uc;
};

// Captures the calling thread's registers at this point of the function that
// uses it (a macro, so the instruction pointer and the stack pointer are that
// function's). Zero the context before. 0 on success.
#define PLAT_CAPTURE_THREAD_CONTEXT(context) ::getcontext(&(context)->uc)

enum CoreDumpContents {
    // The calling thread's stack (from its stack pointer up) and the data of
    // the loaded modules (their writable and modified mappings).
    kCoreDumpThreadAndData = 1,
    // Every readable mapping, except those marked not to be dumped.
    kCoreDumpAllMemory = 2,
};

// Writes the core file at path (replacing a file of that name), mode 0600.
// It is written under a temporary name in the same directory, created
// exclusively and without following links, and renamed to path on success;
// on failure no file is left. The notes hold the process information
// (NT_PRPSINFO), the thread's status with its registers (NT_PRSTATUS, signal
// SIGTRAP: a breakpoint in the caller), the auxiliary vector (NT_AUXV) and
// the file mappings (NT_FILE). Returns false with the last-error code set.
bool WriteCoreDump(WStringView path, CoreDumpContents contents, const ThreadContext* context);

}  // namespace plat

#endif
