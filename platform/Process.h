// Facts about the running process: command line, temporary directory,
// debugger, executable.
#ifndef PLATFORM_PROCESS_H
#define PLATFORM_PROCESS_H

#include <cstddef>

#include "platform/System.h"
#include "platform/Text.h"

namespace plat {

// GetCommandLineW: the process's arguments (/proc/self/cmdline) joined by
// single spaces. Read once; the text lives as long as the process.
const char16_t* GetCommandLine();

// The user's own temporary directory, ending with a separator: TMPDIR when it
// is set and not empty, else "/tmp/kx-<uid>/". Empty when there is none to
// use (last-error code set).
WString GetTempDirectory();

// The "kx-<uid>" directory below base: created with mode 0700 when missing,
// and used only while it is a directory (not a link to one) owned by the
// effective user and writable by no one else, so that no other user can plant
// files or links where the library writes. Returns it with a trailing
// separator, or empty (last-error code KX_ERROR_ACCESS_DENIED when it exists
// in a form that is refused).
WString GetUserTempDirectoryIn(WStringView base);

// IsDebuggerPresent: a non-zero TracerPid in /proc/self/status.
// Async-signal-safe (raw reads, no allocation).
bool IsDebuggerPresent();

// For tests of code that behaves differently under a debugger: 1 or 0 fixes
// the answer of IsDebuggerPresent, -1 (the start value) asks the system again.
void OverrideDebuggerPresent(int answer);

// The executable's full path as UTF-16 into buf (cap characters with the
// terminator); the length, or 0 when it cannot be read or does not fit.
// Async-signal-safe.
size_t GetExecutablePathSafe(char16_t* buf, size_t cap);

}  // namespace plat

#endif
