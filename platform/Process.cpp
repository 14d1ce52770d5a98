/*
 * Gathers facts about the running process from /proc, the environment and the file system.
 * GetCommandLine and the temporary directory functions build strings, while IsDebuggerPresent and
 * GetExecutablePathSafe work in stack or caller buffers with raw system calls. GetTempDirectory
 * falls back on GetUserTempDirectoryIn, which checks the directory on every call. The state kept
 * between calls is the debugger override and the cached command line.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/LastError.h"
#include "platform/Path.h"
#include "platform/UniqueFd.h"

namespace plat {
namespace {

// -1 asks the system, 0 and 1 are fixed answers. Relaxed order is enough because no other data is
// published through it.
std::atomic<int> g_debuggerOverride{-1};

constexpr size_t kReadChunk = 4096;     // one read of the command line
constexpr size_t kStatusBytes = 8192;   // /proc/self/status is well below
constexpr size_t kMaxPathBytes = 4096;  // PATH_MAX
constexpr mode_t kUserTempMode = 0700;

// Reads a whole /proc file into buf with raw reads (NUL-terminated, cut to
// cap - 1 bytes); false when it cannot be opened. No allocation.
bool ReadProcFile(const char* path, char* buf, size_t cap, size_t* len) {
    const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    size_t n = 0;
    // One read may return less than was asked for, so reading goes on to the end of the file, with
    // one byte kept back for the NUL.
    while (n + 1 < cap) {
        ssize_t r = ::read(fd.get(), buf + n, cap - 1 - n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += static_cast<size_t>(r);
    }
    buf[n] = 0;
    *len = n;
    return true;
}

}  // namespace

const char16_t* GetCommandLine() {
    // The initializer runs once even when threads race here. The string is never deleted, so the
    // pointer stays valid while static destructors run.
    static const WString* s_line = [] {
        std::string raw;
        const UniqueFd fd(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
        if (fd) {
            char buf[kReadChunk];
            for (;;) {
                ssize_t r = ::read(fd.get(), buf, sizeof(buf));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) break;
                raw.append(buf, static_cast<size_t>(r));
            }
        }
        while (!raw.empty() && raw.back() == '\0') raw.pop_back();
        for (char& c : raw)
            if (c == '\0') c = ' ';
        return new WString(FromSysPath(raw));
    }();
    return s_line->c_str();
}

WString GetUserTempDirectoryIn(WStringView base) {
    // PathJoin with an empty base would give a relative name, and the directory would land in the
    // current directory.
    if (base.empty()) {
        SetLastError(KX_ERROR_PATH_NOT_FOUND);
        return WString();
    }
    uid_t uid = ::geteuid();
    WString dir = PathJoin(base, FromSysPath("kx-" + std::to_string(uid)));
    std::string sys = ToSysPath(dir);
    // EEXIST is no failure yet: the checks below decide whether what is there may be used.
    if (::mkdir(sys.c_str(), kUserTempMode) != 0 && errno != EEXIST) {
        SetLastErrorFromErrno();
        return WString();
    }
    struct stat st;
    // lstat describes a link itself and not its target, so a link fails the S_ISDIR test.
    if (::lstat(sys.c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return WString();
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        SetLastError(KX_ERROR_ACCESS_DENIED);
        return WString();
    }
    return PathAddSeparator(dir);
}

WString GetTempDirectory() {
    std::optional<std::string> tmp = GetSetting("TMPDIR");
    if (tmp && !tmp->empty()) return PathAddSeparator(FromSysPath(*tmp));
    return GetUserTempDirectoryIn(u"/tmp");
}

bool IsDebuggerPresent() {
    int forced = g_debuggerOverride.load(std::memory_order_relaxed);
    if (forced >= 0) return forced != 0;
    char buf[kStatusBytes];
    size_t len = 0;
    if (!ReadProcFile("/proc/self/status", buf, sizeof(buf), &len)) return false;
    // The leading newline ties the match to the start of a line. sizeof counts the NUL, hence the
    // - 1 below.
    static const char kKey[] = "\nTracerPid:";
    for (size_t i = 0; i + sizeof(kKey) - 1 <= len; ++i) {
        if (std::memcmp(buf + i, kKey, sizeof(kKey) - 1) != 0) continue;
        size_t p = i + sizeof(kKey) - 1;
        while (p < len && (buf[p] == ' ' || buf[p] == '\t')) ++p;
        // The pid is decimal without leading zeros, so its first digit decides: "0" means no
        // tracer, "4711" means one.
        return p < len && buf[p] >= '1' && buf[p] <= '9';
    }
    return false;
}

void OverrideDebuggerPresent(int answer) {
    g_debuggerOverride.store(answer < 0 ? -1 : (answer ? 1 : 0), std::memory_order_relaxed);
}

size_t GetExecutablePathSafe(char16_t* buf, size_t cap) {
    if (!buf || cap == 0) return 0;
    char narrow[kMaxPathBytes];
    ssize_t n = ::readlink("/proc/self/exe", narrow, sizeof(narrow));
    // readlink cuts a long path without an error, so a completely filled buffer counts as too
    // long.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(narrow)) return 0;
    size_t out = 0;
    for (ssize_t i = 0; i < n;) {
        unsigned char b = static_cast<unsigned char>(narrow[i]);
        // The lead byte gives the top bits and the number of bytes to follow: E2 82 AC starts with
        // c = 2 and extra = 2, then becomes 0x82 and 0x20AC.
        uint32_t c;
        int extra;
        if (b < 0x80) { c = b; extra = 0; }
        else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; extra = 1; }
        else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; extra = 2; }
        else if ((b & 0xF8) == 0xF0) { c = b & 0x07; extra = 3; }
        else { c = 0xFFFD; extra = 0; }
        ++i;
        for (int k = 0; k < extra; ++k, ++i) {
            // The break leaves i on the byte that did not fit, which is then decoded afresh: C3 41
            // gives U+FFFD and 'A'.
            if (i >= n || (static_cast<unsigned char>(narrow[i]) & 0xC0) != 0x80) { c = 0xFFFD; break; }
            c = (c << 6) | (static_cast<unsigned char>(narrow[i]) & 0x3F);
        }
        size_t units = c >= 0x10000 ? 2 : 1;
        // The + 1 keeps room for the terminator. After a 0 from here buf may hold an unterminated
        // part of the path.
        if (out + units + 1 > cap) return 0;
        if (units == 2) {
            // U+1F600 leaves 0xF600, which splits into D83D and DE00.
            c -= 0x10000;
            buf[out++] = static_cast<char16_t>(0xD800 + (c >> 10));
            buf[out++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            buf[out++] = static_cast<char16_t>(c);
        }
    }
    buf[out] = 0;
    return out;
}

}  // namespace plat
