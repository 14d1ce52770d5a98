// Who holds a right: the process whose exclusive lock keeps the right's
// object, as the kernel lists it in /proc/locks.
#ifndef PLATFORM_RIGHTHOLDER_H
#define PLATFORM_RIGHTHOLDER_H

#include <cstdint>
#include <optional>

namespace plat {

// The process id of the right's holder; nothing when the right is free, its
// object cannot be found, or the lock list does not name a process (another
// pid namespace shows the holder as 0 or not at all).
std::optional<uint32_t> GetRightHolderPid(const char16_t* name);

}  // namespace plat

#endif
