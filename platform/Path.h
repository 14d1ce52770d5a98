// Path texts. The platform separator is '/'; code that splits a path accepts
// both '/' and '\\', so texts written on Windows still split.
#ifndef PLATFORM_PATH_H
#define PLATFORM_PATH_H

#include "platform/Text.h"

namespace plat {

inline constexpr char16_t kPathSep = u'/';
inline bool IsPathSep(char16_t c) { return c == u'/' || c == u'\\'; }

// Adds a trailing separator unless the text ends with one; an empty text stays empty.
WString PathAddSeparator(WString path);
// Removes the last component ("/a/b/c.so" -> "/a/b"; "/a" -> "/"; "c.so" -> "").
WString PathRemoveFileSpec(WString path);
// The part after the last separator (the whole text when there is none).
WStringView PathFindFileName(WStringView path);
// Resolves "." and ".." components textually; keeps a trailing separator.
WString PathCanonicalize(WStringView path);
// dir + name with exactly one separator between them.
WString PathJoin(WStringView dir, WStringView name);

// Narrow (UTF-8) form of a path for system calls, and back.
inline std::string ToSysPath(WStringView path) { return Utf16ToUtf8(path); }
inline WString FromSysPath(std::string_view path) { return Utf8ToUtf16(path); }

}  // namespace plat

#endif
