// The thread's last-error code, with the Windows numbers, so the
// logic can test and keep outcomes exactly as it does there. Errors from the
// system are mapped to these numbers once, here.
#ifndef PLATFORM_LASTERROR_H
#define PLATFORM_LASTERROR_H

#include <cstdint>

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
void SetLastError(uint32_t code);

// Maps an errno value to the numbers above (unknown values map to
// KX_ERROR_GEN_FAILURE).
uint32_t ErrnoToLastError(int err);
// SetLastError(ErrnoToLastError(errno)).
void SetLastErrorFromErrno();

}  // namespace plat

#endif
