#include "platform/RightHolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "platform/ObjectNamespace.h"
#include "platform/UniqueFd.h"

namespace plat {

namespace {

constexpr int kRecordSlots = 8;  // the right's name and its alternates, as ObjectRecords.cpp makes them

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The pid holding an exclusive flock on the file (dev, ino), from /proc/locks.
std::optional<uint32_t> LockHolder(dev_t dev, ino_t ino) {
    // "1: FLOCK  ADVISORY  WRITE 4711 00:19:12345 0 EOF"; waiters ("1: -> FLOCK")
    // are left out, and a holder's lock is the only exclusive one on the file.
    const std::unique_ptr<std::FILE, FileCloser> locks(std::fopen("/proc/locks", "re"));
    if (!locks) return std::nullopt;
    char line[256];
    while (std::fgets(line, sizeof line, locks.get())) {
        char kind[16], mode[16];
        unsigned long long holder = 0, inode = 0;
        unsigned major = 0, minor = 0;
        if (std::sscanf(line, "%*[^:]: %15s %*s %15s %llu %x:%x:%llu", kind, mode, &holder, &major, &minor, &inode) != 6)
            continue;
        if (std::strcmp(kind, "FLOCK") != 0 || std::strcmp(mode, "WRITE") != 0) continue;
        if (major != ::major(dev) || minor != ::minor(dev) || inode != ino) continue;
        if (holder != 0 && holder <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(holder);
    }
    return std::nullopt;
}

}  // namespace

std::optional<RightHolder> GetRightHolder(const char16_t* name) {
    ObjectPlace place;
    if (!MapObjectName(name, &place)) return std::nullopt;
    const UniqueFd dirFd(OpenNamespaceDir(place.global, false));
    if (!dirFd) return std::nullopt;
    for (int slot = 0; slot < kRecordSlots; ++slot) {
        const std::string fn = slot == 0 ? place.fileName : place.fileName + "#" + static_cast<char>('0' + slot);
        struct stat st {};
        if (::fstatat(dirFd.get(), fn.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::optional<uint32_t> pid = LockHolder(st.st_dev, st.st_ino);
        if (!pid) continue;
        RightHolder holder;
        holder.pid = *pid;
        struct stat ps {};
        if (::stat(("/proc/" + std::to_string(*pid)).c_str(), &ps) == 0) holder.uid = ps.st_uid;
        // A lock on a squatted record of someone untrusted is no holder of the right.
        if (MachineRulesApply() && !IsTrustedOwner(st.st_uid) && !(holder.uid && IsMachineUser(*holder.uid))) continue;
        return holder;
    }
    return std::nullopt;
}

std::optional<uint32_t> GetRightHolderPid(const char16_t* name) {
    const std::optional<RightHolder> holder = GetRightHolder(name);
    if (!holder) return std::nullopt;
    return holder->pid;
}

}  // namespace plat
