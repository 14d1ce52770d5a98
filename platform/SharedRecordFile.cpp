#include "platform/SharedRecordFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "platform/UniqueFd.h"

namespace plat {

namespace {

constexpr size_t kMaxPathBytes = 4096;  // PATH_MAX
constexpr mode_t kSharedMode = 0666;    // every user's processes write the record

// UTF-16 to UTF-8 into a fixed buffer, no allocation (a lone surrogate
// becomes U+FFFD). False when it does not fit or is empty.
bool ToUtf8Fixed(const char16_t* path, char* out, size_t cap) {
    size_t n = 0;
    for (size_t i = 0; path[i]; ++i) {
        uint32_t c = path[i];
        if (c >= 0xD800 && c <= 0xDBFF && path[i + 1] >= 0xDC00 && path[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (path[i + 1] - 0xDC00u);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        char b[4];
        size_t len;
        if (c < 0x80) {
            b[0] = static_cast<char>(c);
            len = 1;
        } else if (c < 0x800) {
            b[0] = static_cast<char>(0xC0 | (c >> 6));
            b[1] = static_cast<char>(0x80 | (c & 0x3F));
            len = 2;
        } else if (c < 0x10000) {
            b[0] = static_cast<char>(0xE0 | (c >> 12));
            b[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            b[2] = static_cast<char>(0x80 | (c & 0x3F));
            len = 3;
        } else {
            b[0] = static_cast<char>(0xF0 | (c >> 18));
            b[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            b[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            b[3] = static_cast<char>(0x80 | (c & 0x3F));
            len = 4;
        }
        if (n + len + 1 > cap) return false;
        for (size_t k = 0; k < len; ++k) out[n++] = b[k];
    }
    if (n == 0) return false;
    out[n] = 0;
    return true;
}

}  // namespace

int FaultSafeOpenSharedRecord(const char16_t* path) {
    if (!path) return -1;
    char narrow[kMaxPathBytes];
    if (!ToUtf8Fixed(path, narrow, sizeof(narrow))) return -1;
    // O_NONBLOCK and the type check: a FIFO planted under this name must not
    // hang a fault handler.
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    UniqueFd fd(::open(narrow, flags));
    if (!fd && errno == ENOENT) fd.reset(::open(narrow, flags | O_CREAT | O_EXCL, kSharedMode));
    struct stat st;
    bool usable = fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
    if (!usable && (fd || errno == ELOOP)) {
        // A link, a second name or anything but a plain file in its place:
        // that name is taken away (never what it points to) and a fresh
        // record made, so that nobody can switch the record off this way.
        fd.reset();
        if (::unlink(narrow) != 0 && errno != ENOENT) return -1;
        fd.reset(::open(narrow, flags | O_CREAT | O_EXCL, kSharedMode));
        usable = fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
    }
    if (!usable || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return -1;
    if (st.st_uid == ::geteuid() && (st.st_mode & kSharedMode) != kSharedMode) ::fchmod(fd.get(), kSharedMode);
    return fd.release();
}

}  // namespace plat
