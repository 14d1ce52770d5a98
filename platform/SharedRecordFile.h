// The small record file that every user's processes of one product folder
// share (the crash guard's "LastException.dat"): opened for reading and
// writing by any of them, never through a link. Async-signal-safe: it runs
// in fault handlers.
#ifndef PLATFORM_SHAREDRECORDFILE_H
#define PLATFORM_SHAREDRECORDFILE_H

namespace plat {

// Opens the file for reading and writing, creating it when missing with mode
// 0666 (set with fchmod, so the creator's umask cannot narrow it; a record
// of ours left narrower by an older build is widened too). A link in its
// last component is never followed: a link, a second name of another file
// or anything but a regular file with one link in its place is unlinked
// (the name only) and a fresh record made. While it stays open, others may only read it: a
// second writer through this function fails (flock, no waiting). -1 on
// failure. path: a NUL-terminated UTF-16 path of at most 1023 characters.
// The file descriptor is closed with FaultSafeClose (platform/CrashGuard.h).
int FaultSafeOpenSharedRecord(const char16_t* path);

}  // namespace plat

#endif
