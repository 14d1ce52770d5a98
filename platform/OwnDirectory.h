// A folder in which the logging library creates and deletes its own files:
// one that no other user can steer. It must be a real directory (a link in
// its place is never followed), owned by root, the service user "kxlog" or
// the effective user, and writable by no one else.
#ifndef PLATFORM_OWNDIRECTORY_H
#define PLATFORM_OWNDIRECTORY_H

#include <cstdint>

#include "platform/Text.h"
#include "platform/UniqueFd.h"

namespace plat {

// Opens the directory (O_DIRECTORY | O_NOFOLLOW, close-on-exec), creating it
// with mode 0755 when it is missing and create is true (parents are not
// created). Returns the descriptor's owner, or an empty one with the
// last-error code (and the errno behind it):
// KX_ERROR_ACCESS_DENIED when what is there is refused (a link, not a
// directory, another user's, writable by group or others, or in a parent
// everyone may write that is not sticky), else the error
// of the failing call (3 for a missing parent, for instance).
UniqueFd OpenOwnDirectory(WStringView path, bool create);
// The same test without keeping the descriptor: true when the folder passes.
bool CheckOwnDirectory(WStringView path, bool create);
// The owner and mode test alone, on a directory held open: a directory,
// owned by root, "kxlog" or the effective user, writable by neither group
// nor others.
bool IsOwnDirectoryFd(int dirFd);
// Whether two descriptors are the same directory (device and inode).
bool SameDirectory(int a, int b);

// In the directory path (which must pass OpenOwnDirectory), deletes every
// regular file whose name starts with prefix (exactly) and ends with suffix
// (ASCII case ignored) and that was last written before cutoff (UTC,
// 100-nanosecond units since 1601). Links, directories and other entries
// are never touched, nor anything a link points to. Returns how many it
// tried to delete; 0 when the directory is refused or cannot be read.
int DeleteOwnFilesOlderThan(WStringView path, WStringView prefix, WStringView suffix, uint64_t cutoff);
// The same in a directory held open (that passed OpenOwnDirectory).
int DeleteOwnFilesOlderThanAt(int dirFd, WStringView prefix, WStringView suffix, uint64_t cutoff);

}  // namespace plat

#endif
