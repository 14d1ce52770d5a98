// Where the records of named objects live in the file system, and how a
// wide object name becomes a file name there (the memory of sections and
// events is elsewhere, see ObjectRecords.cpp).
//
// Layout under the root (KXLOG_OBJECT_ROOT, else /dev/shm/kxlogex):
//   <root>/               mode 01777 like /tmp
//   <root>/global/        names with the "Global\" prefix; mode 01777 like /tmp
//   <root>/user-<uid>/    every other name of that user; mode 0700, owned by it
// The package's tmpfiles.d entry makes the root and global/ at boot, owned
// by root. A root or global/ folder is used only when its owner is trusted
// (root, the service user "kxlog" or the process's own user) and no one else
// may rename or remove entries in it (not writable by group or others, or
// sticky): a folder someone else made first would let that user swap every
// object in it.
// A name is never used as a path: it is encoded into one file name of a
// restricted alphabet, so "/", "..", "\" or control characters cannot leave
// the namespace directory.
#ifndef PLATFORM_OBJECTNAMESPACE_H
#define PLATFORM_OBJECTNAMESPACE_H

#include <sys/types.h>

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
// A root or global/ folder with an untrusted owner or mode is refused the
// same way (5), and the first refusal is kept for GetNamespaceRefusal.
UniqueFd OpenNamespaceDir(bool global, bool create);

// The service user's uid ("kxlog", looked up once); -1 when there is none.
// The setting KXLOG_SERVICE_USER names another user (tests).
uid_t GetServiceUid();
// Root or the service user: who may own the machine's objects and drain them.
bool IsMachineUser(uid_t uid);
// Root, the service user or this process's effective user.
bool IsTrustedOwner(uid_t uid);

// Whether the machine's rules hold for the object root: always for the
// default root; for a configured root only with KXLOG_OBJECT_ROOT_MACHINE=1
// (tests that play the machine). Under them, objects made by an untrusted
// user are skipped and only root or the service user takes a right in the
// machine-wide namespace. A private root of one's own works without them:
// every user's objects are used there.
bool MachineRulesApply();

// The first folder this process refused: its path, owner and mode.
struct NamespaceRefusal {
    std::string folder;
    uid_t owner = 0;
    mode_t mode = 0;
};
bool GetNamespaceRefusal(NamespaceRefusal* refusal);
// One line for a person: "the object folder F is owned by uid U (name), mode M:
// not trusted"; empty when nothing was refused.
std::string DescribeNamespaceRefusal();

}  // namespace plat

#endif
