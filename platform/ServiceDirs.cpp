#include "platform/ServiceDirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/Path.h"
#include "platform/System.h"

namespace plat {

namespace {

// The longest folder the file manager takes for its log folder, as it takes
// the temporary folder.
constexpr size_t kMaxLogsDirChars = 228;

}  // namespace

WString GetServiceLogsDirectory() {
    const std::optional<std::string> setting = GetSetting("LOGS_DIRECTORY");
    if (!setting) return WString();
    // Several LogsDirectory= entries are joined with ':'; the first is ours.
    const std::string dir = setting->substr(0, setting->find(':'));
    if (dir.empty() || dir[0] != '/' || dir.size() > kMaxLogsDirChars) return WString();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return WString();
    return PathAddSeparator(FromSysPath(dir));
}

}  // namespace plat
