#include "platform/ObjectNamespace.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "platform/LastError.h"
#include "platform/System.h"
#include "platform/Text.h"

namespace plat {

namespace {

constexpr char kDefaultRoot[] = "/dev/shm/kxlogex";
constexpr size_t kMaxPlainName = 200;  // well below NAME_MAX (255)
constexpr size_t kHashedPrefix = 150;
constexpr mode_t kNewDirMode = 0700;        // until the directory's own mode is set on it
constexpr mode_t kGlobalDirMode = 01777;    // the root and the machine-wide namespace: like /tmp
constexpr mode_t kUserDirMode = 0700;       // a user's namespace: that user's only
constexpr mode_t kWritableByOthers = 022;   // group or others may write
constexpr char kServiceUser[] = "kxlog";

std::mutex g_refusalLock;
bool g_refused = false;
NamespaceRefusal g_refusal;

void KeepRefusal(const std::string& folder, const struct stat& st) {
    std::lock_guard<std::mutex> lock(g_refusalLock);
    if (g_refused) return;
    try {
        g_refusal.folder = folder;
    } catch (...) {
        return;
    }
    g_refusal.owner = st.st_uid;
    g_refusal.mode = st.st_mode & 07777;
    g_refused = true;
}

// A root or global/ folder: a trusted owner, and nobody else can rename or
// remove what is in it (sticky when others may write).
bool TrustedSharedDir(int fd, const std::string& folder) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const bool ownerOk = IsTrustedOwner(st.st_uid);
    const bool modeOk = (st.st_mode & kWritableByOthers) == 0 || (st.st_mode & S_ISVTX) != 0;
    if (ownerOk && modeOk) return true;
    KeepRefusal(folder, st);
    return false;
}

bool StripPrefix(WStringView& rest, WStringView prefix) {
    if (rest.size() < prefix.size() || !EqualsIgnoreAsciiCase(rest.substr(0, prefix.size()), prefix)) return false;
    rest.remove_prefix(prefix.size());
    return true;
}

bool KeptAsIs(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
           c == u'-' || c == u'{' || c == u'}';
}

uint64_t Mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return x;
}

// Two independent 64-bit FNV-1a runs over the UTF-16 units, each finished by
// a mixer: collisions between names a program could choose by chance are
// out of reach; a hostile user of the namespace could open any name anyway.
std::string HashHex(WStringView name) {
    uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull ^ name.size();
    for (char16_t c : name) {
        a = (a ^ c) * 0x100000001b3ull;
        b = (b ^ (c ^ 0x5a5au)) * 0x100000001b3ull;
    }
    a = Mix(a);
    b = Mix(b ^ a);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint64_t v : {a, b})
        for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 15]);
    return out;
}

UniqueFd OpenDir(int at, const char* path, bool noFollow) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
    int fd;
    do {
        fd = ::openat(at, path, flags);
    } while (fd < 0 && errno == EINTR);
    return UniqueFd(fd);
}

// Opens (creating with the given mode when missing and allowed) one
// directory; empty with errno set when it cannot.
UniqueFd OpenOrMakeDir(int at, const char* path, bool noFollow, bool create, mode_t mode, bool* missingParent) {
    UniqueFd fd = OpenDir(at, path, noFollow);
    if (fd || errno != ENOENT || !create) return fd;
    if (::mkdirat(at, path, kNewDirMode) == 0) {
        fd = OpenDir(at, path, true);
        // The mode is set on the descriptor, so the process umask cannot narrow it.
        if (fd) ::fchmod(fd.get(), mode);
        return fd;
    }
    if (errno == EEXIST) return OpenDir(at, path, noFollow);
    if (errno == ENOENT && missingParent) *missingParent = true;
    return UniqueFd();
}

void SetDirError(int err, bool missingParent) {
    if (missingParent) SetLastErrorWithErrno(KX_ERROR_PATH_NOT_FOUND, err);
    else if (err == ENOENT) SetLastErrorWithErrno(KX_ERROR_FILE_NOT_FOUND, err);
    else if (err == ELOOP || err == ENOTDIR) SetLastErrorWithErrno(KX_ERROR_ACCESS_DENIED, err);
    else SetLastErrorFromErrno(err);
}

}  // namespace

bool MapObjectName(const char16_t* name, ObjectPlace* place) {
    if (!name || !place) {
        SetLastError(KX_ERROR_INVALID_PARAMETER);
        return false;
    }
    WStringView rest(name, WStrLen(name));
    place->global = false;
    if (StripPrefix(rest, u"Global\\")) place->global = true;
    else StripPrefix(rest, u"Local\\");
    if (rest.empty()) {
        SetLastError(KX_ERROR_INVALID_NAME);
        return false;
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(rest.size());
    for (char16_t c : rest) {
        if (KeptAsIs(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('+');
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 15]);
        }
    }
    if (out.size() > kMaxPlainName) {
        out.resize(kHashedPrefix);
        out.push_back('~');
        out += HashHex(rest);
    }
    place->fileName = std::move(out);
    return true;
}

uid_t GetServiceUid() {
    static uid_t s_uid = static_cast<uid_t>(-1);
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        const std::optional<std::string> name = GetSetting("KXLOG_SERVICE_USER");
        const std::string user = name && !name->empty() ? *name : std::string(kServiceUser);
        struct passwd pw {};
        struct passwd* found = nullptr;
        char buf[4096];
        if (::getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found) == 0 && found) s_uid = found->pw_uid;
    });
    return s_uid;
}

// Root and the process's own user are known without a look-up: the service
// user is looked up (through NSS, about a hundred system calls) only for an
// owner that is neither.
bool IsMachineUser(uid_t uid) {
    if (uid == 0) return true;
    const uid_t service = GetServiceUid();
    return service != static_cast<uid_t>(-1) && uid == service;
}

bool IsTrustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid() || IsMachineUser(uid); }

bool MachineRulesApply() {
    const std::optional<std::string> root = GetSetting("KXLOG_OBJECT_ROOT");
    if (!root || root->empty()) return true;
    const std::optional<std::string> machine = GetSetting("KXLOG_OBJECT_ROOT_MACHINE");
    return machine && *machine == "1";
}

bool GetNamespaceRefusal(NamespaceRefusal* refusal) {
    std::lock_guard<std::mutex> lock(g_refusalLock);
    if (!g_refused) return false;
    if (refusal) {
        try {
            *refusal = g_refusal;
        } catch (...) {
            return false;
        }
    }
    return true;
}

std::string DescribeNamespaceRefusal() {
    NamespaceRefusal r;
    if (!GetNamespaceRefusal(&r)) return std::string();
    std::string owner = std::to_string(r.owner);
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(r.owner, &pw, buf, sizeof buf, &found) == 0 && found) owner += std::string(" (") + found->pw_name + ")";
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(r.mode));
    return "the object folder " + r.folder + " is owned by uid " + owner + ", mode " + mode +
           ": not trusted (it must belong to root, the service user or this user, and be sticky when others may write)";
}

std::string GetObjectRoot() {
    std::optional<std::string> root = GetSetting("KXLOG_OBJECT_ROOT");
    if (root && !root->empty()) return *root;
    return kDefaultRoot;
}

UniqueFd OpenNamespaceDir(bool global, bool create) {
    std::optional<std::string> setting = GetSetting("KXLOG_OBJECT_ROOT");
    const bool configured = setting && !setting->empty();
    const std::string root = configured ? *setting : std::string(kDefaultRoot);

    // The default root sits in a world-writable directory, so a planted link
    // there is refused; a configured root is the operator's path and may be one.
    bool missingParent = false;
    const UniqueFd rootFd =
        OpenOrMakeDir(AT_FDCWD, root.c_str(), !configured, create, kGlobalDirMode, &missingParent);
    if (!rootFd) {
        SetDirError(errno, missingParent);
        return UniqueFd();
    }
    if (!TrustedSharedDir(rootFd.get(), root)) {
        SetLastError(KX_ERROR_ACCESS_DENIED);
        return UniqueFd();
    }
    const uid_t uid = ::geteuid();
    const std::string ns = global ? std::string("global") : "user-" + std::to_string(uid);
    UniqueFd fd = OpenOrMakeDir(rootFd.get(), ns.c_str(), true, create, global ? kGlobalDirMode : kUserDirMode, nullptr);
    if (!fd) {
        SetDirError(errno, false);
        return UniqueFd();
    }
    if (global && !TrustedSharedDir(fd.get(), root + "/" + ns)) {
        SetLastError(KX_ERROR_ACCESS_DENIED);
        return UniqueFd();
    }
    if (!global) {
        // Someone else's directory in our name would see or swap our objects.
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || st.st_uid != uid || (st.st_mode & kWritableByOthers) != 0) {
            SetLastError(KX_ERROR_ACCESS_DENIED);
            return UniqueFd();
        }
    }
    return fd;
}

}  // namespace plat
