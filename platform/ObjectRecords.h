// The records that name sections, events and rights in a namespace folder,
// their alternate names and the trust of their owners (ObjectRecords.cpp
// says how they work).
#ifndef PLATFORM_OBJECTRECORDS_H
#define PLATFORM_OBJECTRECORDS_H

#include <cstdint>
#include <string>

#include "platform/KernelObjectsInternal.h"

namespace plat {
namespace kobj {

// flock, again after a signal.
int FlockRetry(int fd, int op);

// Whether the name fn still is the record open on fd.
bool StillNamed(int dirFd, const std::string& fn, int fd);

// Opens the named section, event or right of kind, creating it when args is
// not null (*existed: it was there). Null with the last-error code set.
Backing* OpenNamed(const char16_t* name, uint32_t kind, const CreateArgs* args, bool* existed);

}  // namespace kobj
}  // namespace plat

#endif
