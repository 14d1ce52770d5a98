// The registry, read from a registry file: an INI file whose sections are key
// paths below a root ("[HKEY_LOCAL_MACHINE\SOFTWARE\Halvarn\Wendrix]") and
// whose keys are value names ("InstallDir=/opt/wendrix"). The setting
// KX_REGISTRY_FILE names the file; unset, it is "/etc/halvarn/registry.ini".
// There is only one view: the 32-bit registry view of Windows has no meaning here.
#ifndef PLATFORM_REGISTRY_H
#define PLATFORM_REGISTRY_H

#include "platform/Text.h"

namespace plat {

enum class RegRoot { LocalMachine, CurrentUser };

// The registry file in use.
WString GetRegistryFilePath();

// Reads a string value into buf (cap characters with the terminator). The
// value must fit with its terminator, as a query into a buffer of that size
// must. Returns true with the text; false with the last-error code
// KX_ERROR_FILE_NOT_FOUND (no file, key or value) or KX_ERROR_MORE_DATA.
bool RegistryReadString(RegRoot root, WStringView keyPath, WStringView valueName, char16_t* buf, size_t cap);

// Reads the value a full value path names, the way the log client reads its
// install directory: "HKEY_CURRENT_USER" or "HKEY_LOCAL_MACHINE", one
// separator character, then the key path up to the last backslash (at most
// 259 characters) and the value name after it. Into buf (cap characters);
// false when the text names no value or the value cannot be read.
bool RegistryReadValuePath(WStringView valuePath, char16_t* buf, size_t cap);

}  // namespace plat

#endif
