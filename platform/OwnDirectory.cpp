#include "platform/OwnDirectory.h"

#include <dirent.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/LastError.h"
#include "platform/Path.h"
#include "platform/System.h"

namespace plat {

namespace {

constexpr uint64_t kEpochDiff100ns = 116444736000000000ull;  // 1601-01-01 to 1970-01-01
constexpr uint64_t kTicksPerSecond = 10000000ull;             // 100-nanosecond units
constexpr uint64_t kNsPerTick = 100;
constexpr mode_t kNewDirMode = 0755;  // the umask may narrow it, never widen it

uint64_t FileTimeOf(const timespec& t) {
    return kEpochDiff100ns + static_cast<uint64_t>(t.tv_sec) * kTicksPerSecond +
           static_cast<uint64_t>(t.tv_nsec) / kNsPerTick;
}

bool EndsWithIgnoreCase(const std::string& name, const std::string& suffix) {
    if (name.size() < suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i) {
        char a = name[name.size() - suffix.size() + i], b = suffix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

UniqueFd OpenNoFollow(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return UniqueFd(fd);
}

// The service user's id, looked up once per call (the account may be made
// after the process started); -1 when there is none.
uid_t ServiceUid() {
    passwd entry{}, *found = nullptr;
    char buffer[1024];
    if (::getpwnam_r("kxlog", &entry, buffer, sizeof(buffer), &found) != 0 || !found) return static_cast<uid_t>(-1);
    return found->pw_uid;
}

bool TrustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid() || uid == ServiceUid(); }

// Closes a directory stream on every way out.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

UniqueFd OpenOwnDirectory(WStringView path, bool create) {
    std::string sys = ToSysPath(path);
    while (sys.size() > 1 && sys.back() == '/') sys.pop_back();  // "dir/" would follow a link at dir
    if (sys.empty()) {
        SetLastError(KX_ERROR_PATH_NOT_FOUND);
        return UniqueFd();
    }
    // mkdir never follows a link in the last component: a planted link
    // makes it fail with EEXIST, and the open below refuses the link. The
    // umask may narrow 0755, never widen it.
    if (create && ::mkdir(sys.c_str(), kNewDirMode) != 0 && errno != EEXIST) {
        SetLastErrorFromErrno();
        return UniqueFd();
    }
    UniqueFd fd = OpenNoFollow(sys);
    if (!fd) {
        const int err = errno;
        if (err == ELOOP || err == ENOTDIR) SetLastErrorWithErrno(KX_ERROR_ACCESS_DENIED, err);
        else SetLastErrorFromErrno(err);
        return UniqueFd();
    }
    // A parent that everyone may write without the sticky bit would let
    // anyone swap the folder for a link after this test.
    const size_t cut = sys.find_last_of('/');
    const std::string parent = cut == std::string::npos ? "." : (cut == 0 ? "/" : sys.substr(0, cut));
    struct stat ps {};
    const bool parentSafe = ::stat(parent.c_str(), &ps) == 0 && ((ps.st_mode & S_IWOTH) == 0 || (ps.st_mode & S_ISVTX) != 0);
    if (!parentSafe || !IsOwnDirectoryFd(fd.get())) {
        SetLastError(KX_ERROR_ACCESS_DENIED);
        return UniqueFd();
    }
    return fd;
}

bool CheckOwnDirectory(WStringView path, bool create) {
    return OpenOwnDirectory(path, create).valid();
}

bool IsOwnDirectoryFd(int dirFd) {
    struct stat st {};
    return ::fstat(dirFd, &st) == 0 && S_ISDIR(st.st_mode) && TrustedOwner(st.st_uid) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool SameDirectory(int a, int b) {
    struct stat sa {}, sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int DeleteOwnFilesOlderThan(WStringView path, WStringView prefix, WStringView suffix, uint64_t cutoff) {
    const UniqueFd fd = OpenOwnDirectory(path, false);
    if (!fd) return 0;
    return DeleteOwnFilesOlderThanAt(fd.get(), prefix, suffix, cutoff);
}

int DeleteOwnFilesOlderThanAt(int dirFd, WStringView prefix, WStringView suffix, uint64_t cutoff) {
    // A stream of its own, so the position of dirFd is left alone.
    UniqueFd listFd(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::unique_ptr<DIR, DirCloser> dir(listFd ? ::fdopendir(listFd.get()) : nullptr);
    if (!dir) return 0;
    listFd.release();  // the stream owns it now
    const std::string pre = ToSysPath(prefix), suf = ToSysPath(suffix);
    int count = 0;
    while (dirent* e = ::readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name.compare(0, pre.size(), pre) != 0 || !EndsWithIgnoreCase(name, suf)) continue;
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (FileTimeOf(st.st_mtim) >= cutoff) continue;
        ::unlinkat(dirFd, name.c_str(), 0);  // the entry itself, never what a link names
        ++count;
    }
    return count;
}

}  // namespace plat
