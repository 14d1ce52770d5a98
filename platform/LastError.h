// The thread's last-error code, with the Windows numbers, so the
// logic can test and keep outcomes exactly as it does there. Errors from the
// system are mapped to these numbers once, here; the errno they were mapped
// from is kept beside the code, so that a diagnostic line can name the cause
// that the code alone (a few values and KX_ERROR_GEN_FAILURE for the rest)
// no longer tells.
#ifndef PLATFORM_LASTERROR_H
#define PLATFORM_LASTERROR_H

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Text.h"

namespace plat {

enum : uint32_t {
    KX_ERROR_SUCCESS = 0,
    KX_ERROR_FILE_NOT_FOUND = 2,
    KX_ERROR_PATH_NOT_FOUND = 3,
    KX_ERROR_TOO_MANY_OPEN_FILES = 4,
    KX_ERROR_ACCESS_DENIED = 5,
    KX_ERROR_INVALID_HANDLE = 6,
    KX_ERROR_NOT_ENOUGH_MEMORY = 8,
    KX_ERROR_OUTOFMEMORY = 14,
    KX_ERROR_SHARING_VIOLATION = 32,
    KX_ERROR_LOCK_VIOLATION = 33,
    KX_ERROR_HANDLE_EOF = 38,
    KX_ERROR_NOT_SUPPORTED = 50,
    KX_ERROR_FILE_EXISTS = 80,
    KX_ERROR_INVALID_PARAMETER = 87,
    KX_ERROR_DISK_FULL = 112,
    KX_ERROR_INSUFFICIENT_BUFFER = 122,
    KX_ERROR_INVALID_NAME = 123,
    KX_ERROR_ALREADY_EXISTS = 183,
    KX_ERROR_FILENAME_EXCED_RANGE = 206,
    KX_ERROR_MORE_DATA = 234,
    KX_ERROR_NO_MORE_ITEMS = 259,
    KX_ERROR_INVALID_ADDRESS = 487,
    KX_ERROR_TIMEOUT = 1460,
    KX_ERROR_GEN_FAILURE = 31,
};

uint32_t GetLastError();
// Sets the code; the errno beside it becomes 0 (the code did not come from
// the system).
void SetLastError(uint32_t code);

// The errno the last-error code was set from; 0 when it was set from none.
int GetLastErrno();

// Maps an errno value to the numbers above (unknown values map to
// KX_ERROR_GEN_FAILURE).
uint32_t ErrnoToLastError(int err);
// SetLastError(ErrnoToLastError(err)), keeping err beside the code; the
// first form takes errno.
void SetLastErrorFromErrno();
void SetLastErrorFromErrno(int err);
// A code chosen for an errno by the caller (EWOULDBLOCK taken as a sharing
// violation, say), keeping err beside it.
void SetLastErrorWithErrno(uint32_t code, int err);

// The code and errno together, for code that must leave them as it found
// them (a destructor that closes, a logging call on an error path).
struct LastErrorState {
    uint32_t code = 0;
    int err = 0;
};
LastErrorState SaveLastError();
void RestoreLastError(const LastErrorState& state);

// --- the cause for diagnostic lines -----------------------------------------

// "No such file or directory (errno 2)": the system's description of err
// (not translated, thread-safe) with its number; "errno N" alone for a value
// the system does not know.
std::string ErrnoText(int err);

// "open(/var/log/x): No such file or directory (errno 2)", the call and path
// of a failure with its cause; "open: ..." without a path.
std::string CallErrorText(std::string_view call, std::string_view path, int err);

// The cause of the last error for a wide diagnostic line that prints the
// code ("failed: %u%s"): u" (Permission denied, errno 13)" when the code was
// set from an errno, else empty.
WString LastErrorCause();

}  // namespace plat

#endif
