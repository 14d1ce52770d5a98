// Who holds a right: the process whose exclusive lock keeps the right's
// record (under its name or one of the alternate names), as the kernel
// lists it in /proc/locks. Only the record's name is looked at (no open),
// so any user can ask, also about a record only its owner may open.
#ifndef PLATFORM_RIGHTHOLDER_H
#define PLATFORM_RIGHTHOLDER_H

#include <cstdint>
#include <optional>

namespace plat {

struct RightHolder {
    uint32_t pid = 0;
    std::optional<uint32_t> uid;  // the holder process's user, when /proc tells it
};

// The right's holder; nothing when the right is free, its record cannot be
// found, or the lock list does not name a process (another pid namespace
// shows the holder as 0 or not at all).
std::optional<RightHolder> GetRightHolder(const char16_t* name);
std::optional<uint32_t> GetRightHolderPid(const char16_t* name);

}  // namespace plat

#endif
