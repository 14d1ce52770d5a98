/*
 * Wraps environment, loader and POSIX calls, converting between the system's UTF-8 paths and
 * UTF-16. The functions share no state; the queries report failure by an empty result, and
 * CreateDirectory by the last-error code.
 */
#include "platform/System.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/LastError.h"
#include "platform/Path.h"

namespace plat {

std::optional<std::string> GetSetting(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    // Copied because a later change to the environment may invalidate getenv's pointer.
    return std::string(v);
}

WString GetCommonAppDataFolder(bool create) {
    std::optional<std::string> dir = GetSetting("KX_COMMON_APPDATA");
    std::string path = dir ? *dir : std::string("/var/lib");
    if (path.empty()) return WString();
    if (create) ::mkdir(path.c_str(), 0755);
    return FromSysPath(path);
}

WString GetModuleFileNameOf(const void* addressInModule) {
    Dl_info info{};
    if (!::dladdr(addressInModule, &info) || !info.dli_fname || !*info.dli_fname) return WString();
    char resolved[PATH_MAX];
    // The loader's name may be relative or a link; it is used as it stands when realpath fails.
    if (::realpath(info.dli_fname, resolved)) return FromSysPath(resolved);
    return FromSysPath(info.dli_fname);
}

WString GetExecutablePath() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return WString();
    // readlink writes no terminator, so n bounds the text.
    return FromSysPath(std::string_view(buf, static_cast<size_t>(n)));
}

bool CreateDirectory(WStringView path) {
    if (::mkdir(ToSysPath(path).c_str(), 0755) == 0) return true;
    if (errno == ENOENT) SetLastErrorWithErrno(KX_ERROR_PATH_NOT_FOUND, ENOENT);
    else SetLastErrorFromErrno();
    return false;
}

void SleepMs(uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep stores the time left in ts, so a signal does not restart the full wait.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace plat
