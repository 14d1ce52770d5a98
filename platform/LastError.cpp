/*
 * Keeps a per-thread pair, a Windows-style code and the errno behind it, and turns errno values
 * into codes and diagnostic text. The setters write both halves together, so a kept errno never
 * belongs to an earlier failure. System failures pass through ErrnoToLastError, unless the caller
 * picks the code itself. LastErrorCause reads the kept errno, while ErrnoText and CallErrorText
 * use the one passed in.
 */
#include "platform/LastError.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace plat {

// No std::to_string here: its digit table is a unique symbol, and a module
// holding one can no longer be unloaded.
namespace {
thread_local uint32_t t_lastError = 0;
thread_local int t_lastErrno = 0;
}  // namespace

uint32_t GetLastError() { return t_lastError; }
void SetLastError(uint32_t code) {
    t_lastError = code;
    t_lastErrno = 0;
}
int GetLastErrno() { return t_lastErrno; }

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
        // On Linux EAGAIN is the same number, so a separate label for it would not compile. A busy
        // flock maps to 33 here; OpenForWrite needs 32 and so sets its code through
        // SetLastErrorWithErrno.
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

// errno is read at this call, so nothing that can change it may run after the failed system call.
void SetLastErrorFromErrno() { SetLastErrorFromErrno(errno); }
void SetLastErrorFromErrno(int err) { SetLastErrorWithErrno(ErrnoToLastError(err), err); }
void SetLastErrorWithErrno(uint32_t code, int err) {
    t_lastError = code;
    t_lastErrno = err;
}

LastErrorState SaveLastError() { return LastErrorState{t_lastError, t_lastErrno}; }
void RestoreLastError(const LastErrorState& state) {
    // Both halves are assigned directly, since SetLastError would zero the errno being put back.
    t_lastError = state.code;
    t_lastErrno = state.err;
}

std::string ErrnoText(int err) {
    // Zero and negative values skip the look-up and come out as a bare number, such as "errno 0".
    const char* what = err > 0 ? ::strerrordesc_np(err) : nullptr;
    char text[256];
    if (what) std::snprintf(text, sizeof text, "%s (errno %d)", what, err);
    else std::snprintf(text, sizeof text, "errno %d", err);
    return text;
}

std::string CallErrorText(std::string_view call, std::string_view path, int err) {
    std::string text(call);
    if (!path.empty()) {
        text += '(';
        text += path;
        text += ')';
    }
    return text + ": " + ErrnoText(err);
}

WString LastErrorCause() {
    // Without this test, a code set by plain SetLastError would be printed with "Success, errno 0"
    // as its cause.
    if (t_lastErrno == 0) return WString();
    const char* what = ::strerrordesc_np(t_lastErrno);
    char text[256];
    if (what) std::snprintf(text, sizeof text, " (%s, errno %d)", what, t_lastErrno);
    else std::snprintf(text, sizeof text, " (errno %d)", t_lastErrno);
    return Utf8ToUtf16(text);
}

}  // namespace plat
