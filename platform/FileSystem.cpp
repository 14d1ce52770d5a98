/*
 * Answers Windows-style file queries with POSIX calls. Wide paths are converted on the way in and
 * entry names on the way out, while the two stat wrappers take system paths and return errno
 * directly. Both listing functions differ only in how they open the stream; one shared loop then
 * fills the entries. File times and the system clock go through the same tick conversion, so they
 * can be compared.
 */
#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/LastError.h"
#include "platform/Path.h"

namespace plat {

namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDelta = 11644473600ULL;
// A file time counts 100-nanosecond ticks.
constexpr uint64_t kTicksPerSecond = 10000000ULL;
constexpr uint64_t kNanosecondsPerTick = 100;

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// One second and 250 ns after the 1970 epoch gives 11644473601 * 10000000 + 2 =
// 116444736010000002; the odd 50 ns are dropped.
uint64_t ToFileTime(const timespec& ts) {
    return (static_cast<uint64_t>(ts.tv_sec) + kEpochDelta) * kTicksPerSecond +
           static_cast<uint64_t>(ts.tv_nsec) / kNanosecondsPerTick;
}

}  // namespace

uint32_t GetFileAttributes(WStringView path) {
    struct stat st {};
    if (::lstat(ToSysPath(path).c_str(), &st) != 0) {
        // Saved because the parent lookup below makes calls that can overwrite errno.
        const int err = errno;
        if (err == ENOENT) {
            // A missing parent is a missing path, as Windows tells them apart.
            WString parent = PathRemoveFileSpec(WString(path));
            struct stat pst {};
            // An empty parent means a bare name in the working directory, which counts as present.
            // For /a/b/c.txt, the code is "file not found" if /a/b can be examined, else "path not
            // found".
            const bool parentOk = parent.empty() || ::stat(ToSysPath(parent).c_str(), &pst) == 0;
            SetLastErrorWithErrno(parentOk ? KX_ERROR_FILE_NOT_FOUND : KX_ERROR_PATH_NOT_FOUND, err);
        } else if (err == ENOTDIR) {
            SetLastErrorWithErrno(KX_ERROR_PATH_NOT_FOUND, err);
        } else {
            SetLastErrorFromErrno();
        }
        return INVALID_FILE_ATTRIBUTES;
    }
    // Whatever is not a directory counts as normal, including a symbolic link that points to one.
    return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

// Any failed query reads as false, a denied one too; the last-error code tells them apart.
bool PathFileExists(WStringView path) { return GetFileAttributes(path) != INVALID_FILE_ATTRIBUTES; }

namespace {

bool ReadEntries(DIR* d, std::vector<DirEntry>& entries) {
    const int dfd = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        DirEntry entry;
        entry.name = FromSysPath(name);
        struct stat st {};
        // Looks the name up in the open directory itself, so a rename of its path does no harm. If
        // the entry has vanished meanwhile, it is still listed, with the default flag and time.
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.isDirectory = S_ISDIR(st.st_mode);
            entry.lastWriteTime = ToFileTime(st.st_mtim);
        }
        entries.push_back(std::move(entry));
    }
    return true;
}

}  // namespace

bool ListDirectory(WStringView dir, std::vector<DirEntry>& entries) {
    const std::string sysDir = ToSysPath(dir);
    const std::unique_ptr<DIR, DirCloser> d(::opendir(sysDir.c_str()));
    if (!d) {
        SetLastErrorFromErrno();
        return false;
    }
    return ReadEntries(d.get(), entries);
}

bool ListDirectoryAt(int dirFd, std::vector<DirEntry>& entries) {
    // A stream of its own: the position of dirFd is shared with any dup.
    int fd;
    do {
        fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    // On success the stream owns fd and closes it; on failure fd is still ours to close.
    const std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
    if (!d) {
        // Must come before close, which may change errno.
        SetLastErrorFromErrno();
        ::close(fd);
        return false;
    }
    return ReadEntries(d.get(), entries);
}

int StatPath(const std::string& path, struct stat* facts) {
    return ::stat(path.c_str(), facts) == 0 ? 0 : errno;
}

int LStatPath(const std::string& path, struct stat* facts) {
    return ::lstat(path.c_str(), facts) == 0 ? 0 : errno;
}

// Removes a symbolic link itself, not its target.
bool DeleteFile(WStringView path) {
    if (::unlink(ToSysPath(path).c_str()) == 0) return true;
    SetLastErrorFromErrno();
    return false;
}

uint64_t GetSystemTimeAsFileTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ToFileTime(ts);
}

WString GetFullPathName(WStringView path) {
    if (!path.empty() && IsPathSep(path.front())) return PathCanonicalize(path);
    char cwd[PATH_MAX];
    // Without a working directory to join, the path is canonicalized as given.
    if (!::getcwd(cwd, sizeof(cwd))) return PathCanonicalize(path);
    return PathCanonicalize(PathJoin(FromSysPath(cwd), path));
}

}  // namespace plat
