// How the library names its shared kernel objects: the logger name, an
// underscore and a suffix ("LogParam", "LogSession", "LogChange",
// "LogMessage", "LogOpenFail", "LogConfigUpdate", "MonitorRight").
#ifndef KXLOGEX_KERNELOBJECTS_KERNELOBJECTNAME_H
#define KXLOGEX_KERNELOBJECTS_KERNELOBJECTNAME_H

#include <cstddef>

namespace KXLOGEX {

// Object names live in buffers of this many wide characters.
constexpr size_t kObjectNameChars = 128;

// "<name>_<suffix>", or the name alone when the suffix is null or empty, cut
// to 127 characters and terminated. A null name counts as empty. Returns the
// length written.
size_t BuildObjectName(char16_t (&szObjectName)[kObjectNameChars], const char16_t* pszName,
                       const char16_t* pszSuffix);

}  // namespace KXLOGEX

#endif
