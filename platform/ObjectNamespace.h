// Where the records of named objects live in the file system, and how a
// wide object name becomes a file name there (the memory of sections and
// events is elsewhere, see KernelObjects.cpp).
//
// Layout under the root (KXLOG_OBJECT_ROOT, else /dev/shm/kxlogex):
//   <root>/global/        names with the "Global\" prefix; mode 01777 like /tmp
//   <root>/user-<uid>/    every other name of that user; mode 0700, owned by it
// A name is never used as a path: it is encoded into one file name of a
// restricted alphabet, so "/", "..", "\" or control characters cannot leave
// the namespace directory.
#ifndef PLATFORM_OBJECTNAMESPACE_H
#define PLATFORM_OBJECTNAMESPACE_H

#include <string>

#include "platform/UniqueFd.h"

namespace plat {

struct ObjectPlace {
    bool global = false;   // "Global\" prefix: the machine-wide namespace
    std::string fileName;  // one path component, never "." or ".."
};

// Maps an object name to its namespace and file name. A "Global\" or
// "Local\" prefix is matched without regard to ASCII case and removed; the
// rest is kept as is (names are case-sensitive). Letters, digits, '_', '-',
// '{' and '}' stay; every other UTF-16 unit becomes "+hhhh". An encoding
// longer than 200 bytes is cut to 150 and followed by '~' and a 128-bit hash
// of the whole name. False with error 123 (ERROR_INVALID_NAME) when nothing
// is left of the name, 87 when it is null.
bool MapObjectName(const char16_t* name, ObjectPlace* place);

// The root directory: KXLOG_OBJECT_ROOT when set and not empty, else the
// machine-wide default.
std::string GetObjectRoot();

// Opens the namespace directory (O_DIRECTORY, close-on-exec), creating the
// root and the namespace when missing and create is true. A per-user
// namespace that another user owns or that others may write is refused.
// Returns the descriptor's owner, empty with the last-error code (and the
// errno behind it) set: 2 when it is missing and create is false, 3 when the
// root's parent is missing, 5 on refusal or no access.
UniqueFd OpenNamespaceDir(bool global, bool create);

}  // namespace plat

#endif
