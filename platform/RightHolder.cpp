#include "platform/RightHolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/ObjectNamespace.h"
#include "platform/UniqueFd.h"

namespace plat {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::optional<uint32_t> GetRightHolderPid(const char16_t* name) {
    ObjectPlace place;
    if (!MapObjectName(name, &place)) return std::nullopt;
    const UniqueFd dirFd(OpenNamespaceDir(place.global, false));
    if (!dirFd) return std::nullopt;
    struct stat st {};
    if (::fstatat(dirFd.get(), place.fileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

    // "1: FLOCK  ADVISORY  WRITE 4711 00:19:12345 0 EOF"; waiters ("1: -> FLOCK")
    // are left out, and a holder's lock is the only exclusive one on the file.
    const std::unique_ptr<std::FILE, FileCloser> locks(std::fopen("/proc/locks", "re"));
    if (!locks) return std::nullopt;
    std::optional<uint32_t> pid;
    char line[256];
    while (!pid && std::fgets(line, sizeof line, locks.get())) {
        char kind[16], mode[16];
        unsigned long long holder = 0, inode = 0;
        unsigned major = 0, minor = 0;
        if (std::sscanf(line, "%*[^:]: %15s %*s %15s %llu %x:%x:%llu", kind, mode, &holder, &major, &minor, &inode) != 6)
            continue;
        if (std::strcmp(kind, "FLOCK") != 0 || std::strcmp(mode, "WRITE") != 0) continue;
        if (major != ::major(st.st_dev) || minor != ::minor(st.st_dev) || inode != st.st_ino) continue;
        if (holder != 0 && holder <= std::numeric_limits<uint32_t>::max()) pid = static_cast<uint32_t>(holder);
    }
    return pid;
}

}  // namespace plat
