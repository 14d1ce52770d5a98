// Wide text is UTF-16 (char16_t) as on the original platform, so that CRCs
// computed over UTF-16LE bytes keep their values. Narrow text handed to HTTP
// and JSON is in the thread's narrow code page, which on Linux is UTF-8.
#ifndef PLATFORM_TEXT_H
#define PLATFORM_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace plat {

using WString = std::u16string;
using WStringView = std::u16string_view;

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD, as the original
// platform's converter does without flags.
std::string Utf16ToUtf8(WStringView text);

// UTF-8 to UTF-16. An invalid byte sequence becomes one U+FFFD per bad byte.
WString Utf8ToUtf16(std::string_view text);

// The thread's narrow code page (UTF-8 here) and back.
inline std::string WideToThreadNarrow(WStringView text) { return Utf16ToUtf8(text); }
inline WString ThreadNarrowToWide(std::string_view text) { return Utf8ToUtf16(text); }

// Length of a NUL-terminated wide text (null gives 0).
size_t WStrLen(const char16_t* text);

// Copies text into dst, a buffer of `units` wide characters (at least 1),
// cut to units - 1 characters and terminated; returns the characters
// copied. A null text copies nothing. Allocates nothing and calls nothing,
// so a fault handler may use it.
size_t WStrCopyCut(char16_t* dst, size_t units, WStringView text);
size_t WStrCopyCut(char16_t* dst, size_t units, const char16_t* text);

// Lower-cases ASCII letters only (what the original's case-insensitive
// comparisons of names amount to for the texts this system uses).
char16_t AsciiLower(char16_t c);
bool EqualsIgnoreAsciiCase(WStringView a, WStringView b);

}  // namespace plat

#endif
