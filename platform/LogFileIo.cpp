#include "platform/LogFileIo.h"

#include "platform/File.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/LastError.h"
#include "platform/Path.h"

namespace plat {

FileHandle OpenLogFileForWrite(WStringView path, LogFileOpenMode mode) {
    // No O_TRUNC here: the file may only be emptied once the writer's lock is
    // ours, or a second writer would wipe the first one's file. O_NONBLOCK
    // keeps a FIFO planted at the path from blocking the open; it has no
    // effect on the regular files accepted below.
    int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    if (mode == LogFileOpenMode::kCreateAlways) flags |= O_CREAT;
    const int fd = ::open(ToSysPath(path).c_str(), flags, 0640);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return INVALID_FILE_HANDLE;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        SetLastError(KX_ERROR_ACCESS_DENIED);
        return INVALID_FILE_HANDLE;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        SetLastError(err == EWOULDBLOCK ? KX_ERROR_SHARING_VIOLATION : ErrnoToLastError(err));
        return INVALID_FILE_HANDLE;
    }
    if (mode == LogFileOpenMode::kCreateAlways && ::ftruncate(fd, 0) != 0) {
        SetLastErrorFromErrno();
        ::close(fd);
        return INVALID_FILE_HANDLE;
    }
    SetLastError(KX_ERROR_SUCCESS);
    return fd;
}

bool WriteLogFileAt(FileHandle file, uint64_t offset, const void* data, size_t size, size_t* written) {
    return WriteFileAt(file, offset, data, size, written);
}

bool SetLogFileLength(FileHandle file, uint64_t length) {
    int rc;
    do {
        rc = ::ftruncate(file, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool GetLogFileSize(FileHandle file, uint64_t* size) {
    struct stat st;
    if (::fstat(file, &st) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool FlushLogFile(FileHandle file) {
    if (::fdatasync(file) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool CloseLogFile(FileHandle file) {
    if (file < 0) {
        SetLastError(KX_ERROR_INVALID_HANDLE);
        return false;
    }
    // The writer's lock goes with the last descriptor of this open file.
    if (::close(file) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

}  // namespace plat
