#include "platform/LastError.h"

#include <cerrno>

namespace plat {

namespace {
thread_local uint32_t t_lastError = 0;
}

uint32_t GetLastError() { return t_lastError; }
void SetLastError(uint32_t code) { t_lastError = code; }

uint32_t ErrnoToLastError(int err) {
    switch (err) {
        case 0: return KX_ERROR_SUCCESS;
        case ENOENT: return KX_ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return KX_ERROR_PATH_NOT_FOUND;
        case EMFILE: case ENFILE: return KX_ERROR_TOO_MANY_OPEN_FILES;
        case EACCES: case EPERM: case EROFS: case ELOOP: return KX_ERROR_ACCESS_DENIED;
        case EBADF: return KX_ERROR_INVALID_HANDLE;
        case ENOMEM: return KX_ERROR_NOT_ENOUGH_MEMORY;
        case EBUSY: case ETXTBSY: return KX_ERROR_SHARING_VIOLATION;
        case EWOULDBLOCK: return KX_ERROR_LOCK_VIOLATION;
        case EEXIST: return KX_ERROR_ALREADY_EXISTS;
        case EINVAL: return KX_ERROR_INVALID_PARAMETER;
        case ENOSPC: case EDQUOT: return KX_ERROR_DISK_FULL;
        case ENAMETOOLONG: return KX_ERROR_FILENAME_EXCED_RANGE;
        case EFAULT: return KX_ERROR_INVALID_ADDRESS;
        case ETIMEDOUT: return KX_ERROR_TIMEOUT;
        case ENOTSUP: return KX_ERROR_NOT_SUPPORTED;
        default: return KX_ERROR_GEN_FAILURE;
    }
}

void SetLastErrorFromErrno() { t_lastError = ErrnoToLastError(errno); }

}  // namespace plat
