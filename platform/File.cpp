#include "platform/File.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/LastError.h"
#include "platform/Path.h"

namespace plat {

FileHandle CreateFileAlways(WStringView path) {
    const int fd = ::open(ToSysPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return INVALID_FILE_HANDLE;
    }
    SetLastError(KX_ERROR_SUCCESS);
    return fd;
}

namespace {

// Writes all bytes with the given call (write or pwrite at a moving offset).
template <class Call>
bool WriteAll(Call call, const void* data, size_t size, size_t* written) {
    size_t done = 0;
    const char* p = static_cast<const char*>(data);
    while (done < size) {
        const ssize_t n = call(p + done, size - done, done);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetLastErrorFromErrno();
            break;
        }
        if (n == 0) {
            SetLastError(KX_ERROR_DISK_FULL);
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (written) *written = done;
    return done == size;
}

}  // namespace

bool WriteFile(FileHandle file, const void* data, size_t size, size_t* written) {
    return WriteAll([file](const char* p, size_t n, size_t) { return ::write(file, p, n); }, data, size, written);
}

bool WriteFileAt(FileHandle file, uint64_t offset, const void* data, size_t size, size_t* written) {
    return WriteAll(
        [file, offset](const char* p, size_t n, size_t done) {
            return ::pwrite(file, p, n, static_cast<off_t>(offset + done));
        },
        data, size, written);
}

bool SetFilePointer(FileHandle file, uint64_t offset) {
    if (::lseek(file, static_cast<off_t>(offset), SEEK_SET) < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool CloseFile(FileHandle file) {
    if (file < 0) {
        SetLastError(KX_ERROR_INVALID_HANDLE);
        return false;
    }
    return ::close(file) == 0;
}

}  // namespace plat
