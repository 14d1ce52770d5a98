// printf-style formatting with the semantics of the original run-time
// library's bounded formatters (_vsnwprintf_s_l / _vsnprintf_s_l with
// truncation), for UTF-16 wide text and narrow text alike.
//
// In a wide format "%s" is a wide string and "%S" a narrow one; in a narrow
// format the reverse. "%hs" is always narrow and "%ls"/"%ws" always wide.
// Narrow string arguments are code page 936 text when converted to wide.
// Supported: d i u x X o c p s S, "%I64d"/"%I64u"/"%I32d", "ll", "l", "h",
// flags (- + space # 0), width and precision (also "*"), "%%".
#ifndef PLATFORM_FORMAT_H
#define PLATFORM_FORMAT_H

#include <cstdarg>
#include <cstddef>

namespace plat {

// Result codes besides a character count.
constexpr int kFormatTruncated = -1;   // output cut to count - 1 characters (still terminated)
constexpr int kFormatBadPointer = -2;  // a string argument was not a readable address; output terminated
constexpr int kFormatBadFormat = -3;   // invalid format text; output terminated

// Writes at most count - 1 characters and a terminator. Returns the number of
// characters written (without the terminator) or one of the codes above.
// count 0 writes nothing and returns kFormatTruncated.
int FormatWideV(char16_t* buffer, size_t count, const char16_t* format, va_list args);
int FormatNarrowV(char* buffer, size_t count, const char* format, va_list args);
int FormatWide(char16_t* buffer, size_t count, const char16_t* format, ...);
int FormatNarrow(char* buffer, size_t count, const char* format, ...);

// Code page 936 (GBK) text to UTF-16 and back; unconvertible input becomes
// U+FFFD / '?'. len -1: up to the terminator.
size_t Cp936ToWide(const char* text, ptrdiff_t len, char16_t* out, size_t outCount);

// True when [p, p + n) is readable memory of this process, tested without
// signals (for string arguments that may be stale pointers).
bool IsReadableMemory(const void* p, size_t n);

}  // namespace plat

#endif
