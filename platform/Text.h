// Wide text is UTF-16 (char16_t) as on Windows, so that CRCs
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

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD, as the Windows
// converter does without flags.
std::string Utf16ToUtf8(WStringView text);

// UTF-8 to UTF-16. An invalid byte sequence becomes one U+FFFD per bad byte.
WString Utf8ToUtf16(std::string_view text);

// The thread's narrow code page (UTF-8 here) and back.
inline std::string WideToThreadNarrow(WStringView text) { return Utf16ToUtf8(text); }
inline WString ThreadNarrowToWide(std::string_view text) { return Utf8ToUtf16(text); }

// Length of a NUL-terminated wide text (null gives 0).
size_t WStrLen(const char16_t* text);
// The same, looking at no more than max units (max when no NUL is among them).
size_t WStrLen(const char16_t* text, size_t max);

// Bounded copy into a fixed buffer of capacity units, as lstrcpyn does: at
// most capacity - 1 units of text, up to its NUL, then a NUL. Returns the
// units copied (without the NUL). Null text copies nothing; capacity 0 writes
// nothing. A cut may fall inside a surrogate pair, as on Windows. Fault-free
// and allocation-free, so crash paths may use it.
size_t CopyWString(char16_t* dest, size_t capacity, const char16_t* text);
size_t CopyWString(char16_t* dest, size_t capacity, WStringView text);

// Lower-cases ASCII letters only (what the Windows case-insensitive
// comparisons of names amount to for the texts this system uses).
char16_t AsciiLower(char16_t c);
bool EqualsIgnoreAsciiCase(WStringView a, WStringView b);

}  // namespace plat

#endif
