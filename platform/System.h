// Process, module and folder services.
#ifndef PLATFORM_SYSTEM_H
#define PLATFORM_SYSTEM_H

#include <optional>
#include <string>

#include "platform/Text.h"

namespace plat {

// A setting from the environment: nullopt when unset (an empty value is a value).
std::optional<std::string> GetSetting(const char* name);

// The machine-wide application data folder, which the setting
// KX_COMMON_APPDATA names; unset it is "/var/lib". Set but empty, the system
// cannot name it and the result is empty. With create, the folder is created
// when it is missing (the result does not depend on that succeeding).
WString GetCommonAppDataFolder(bool create);

// Full path of the loaded module (shared library or executable) that holds
// the given address; empty when it cannot be found.
WString GetModuleFileNameOf(const void* addressInModule);

// Full path of the process's executable; empty when it cannot be read.
WString GetExecutablePath();

// Creates one directory (mode 0755 minus umask). Returns false and sets the
// last-error code (183 when it exists, 3 when the parent is missing) on failure.
bool CreateDirectory(WStringView path);

// Sleeps for the given number of milliseconds.
void SleepMs(uint32_t ms);

}  // namespace plat

#endif
