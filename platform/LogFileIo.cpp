#include "platform/LogFileIo.h"

#include "platform/File.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/LastError.h"
#include "platform/Path.h"
#include "platform/UniqueFd.h"

namespace plat {

namespace {

FileHandle OpenForWrite(int dirFd, const std::string& sysPath, LogFileOpenMode mode) {
    // No O_TRUNC here: the file may only be emptied once the writer's lock is
    // ours, or a second writer would wipe the first one's file. O_NONBLOCK
    // keeps a FIFO planted at the path from blocking the open; it has no
    // effect on the regular files accepted below.
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    UniqueFd fd;
    bool fresh = false;
    if (mode == LogFileOpenMode::kCreateAlways) {
        // A new name (the usual case) needs no emptying; emptying a file
        // makes the file system flush it when it is closed.
        fd.reset(::openat(dirFd, sysPath.c_str(), flags | O_CREAT | O_EXCL, 0640));
        fresh = static_cast<bool>(fd);
    }
    if (!fd && (mode != LogFileOpenMode::kCreateAlways || errno == EEXIST)) fd.reset(::openat(dirFd, sysPath.c_str(), flags, 0640));
    if (!fd) {
        SetLastErrorFromErrno();
        return INVALID_FILE_HANDLE;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        SetLastErrorWithErrno(KX_ERROR_ACCESS_DENIED, errno);
        return INVALID_FILE_HANDLE;
    }
    if (!S_ISREG(st.st_mode)) {
        SetLastError(KX_ERROR_ACCESS_DENIED);
        return INVALID_FILE_HANDLE;
    }
    int rc;
    do {
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK)
            SetLastErrorWithErrno(KX_ERROR_SHARING_VIOLATION, err);
        else
            SetLastErrorFromErrno(err);
        return INVALID_FILE_HANDLE;
    }
    if (mode == LogFileOpenMode::kCreateAlways && !fresh && ::ftruncate(fd.get(), 0) != 0) {
        SetLastErrorFromErrno();
        return INVALID_FILE_HANDLE;
    }
    SetLastError(KX_ERROR_SUCCESS);
    return fd.release();
}

}  // namespace

FileHandle OpenLogFileForWrite(WStringView path, LogFileOpenMode mode) {
    return OpenForWrite(AT_FDCWD, ToSysPath(path), mode);
}

FileHandle OpenLogFileForWriteAt(int dirFd, WStringView name, LogFileOpenMode mode) {
    const std::string sysName = ToSysPath(name);
    if (dirFd < 0 || sysName.empty() || sysName.find('/') != std::string::npos || sysName == "." || sysName == "..") {
        SetLastError(KX_ERROR_INVALID_PARAMETER);
        return INVALID_FILE_HANDLE;
    }
    return OpenForWrite(dirFd, sysName, mode);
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
