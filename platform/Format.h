// printf-style formatting with the semantics of the Windows C run-time's
// bounded formatters (_vsnwprintf_s_l / _vsnprintf_s_l with
// truncation), for UTF-16 wide text and narrow text alike.
//
// In a wide format "%s" is a wide string and "%S" a narrow one; in a narrow
// format the reverse. "%hs" is always narrow and "%ls"/"%ws" always wide; the
// same holds for c/C. Narrow text is code page 936 (GBK): a narrow argument in
// a wide format and a wide argument in a narrow format are converted.
//
// Conversions: d i u o x X c C s S p e E f F g G a A and "%%"; flags
// - + space # 0; width and precision, also "*" (a negative "*" width means
// left-justified, a negative "*" precision none).
//
// Argument sizes follow the 32-bit Windows world so that statements stay
// portable on every build: no prefix and "l" are 32-bit ("long" was 32-bit there);
// "ll", "I64", "j", "z", "t" and "I" (pointer-sized) are 64-bit; "I32" is
// 32-bit; "h" is short and "hh" char. "L" reads a long double.
//
// Details chosen to match the Windows C run-time:
// - "%p" is upper-case hex zero-padded to the pointer width: 16 digits on
//   this 64-bit system (8 where pointers are 32-bit).
// - A null string pointer prints "(null)" (precision applies to it).
// - The "0" flag pads strings and characters with zeros too; with a precision
//   an integer's "0" flag is ignored.
// - A character argument that cannot be converted between the code pages
//   prints nothing; a string argument that cannot be converted fails the
//   whole call with kFormatBadText (EILSEQ on Windows).
// - Width counts output characters (UTF-16 units in a wide format, bytes in
//   a narrow one). Precision counts the argument's own units, as the Windows
//   C run-time reads them: "%.*S" with a byte count reads no further; a character that
//   the precision cuts is left out.
// - Floating point digits come from the C library in the "C" locale: a
//   two-digit exponent, "inf" and "nan".
// - "%n", "%Z", positional arguments and unknown conversions are rejected
//   with kFormatBadFormat, as is a format that ends inside a conversion.
//
// String arguments are never dereferenced unguarded: they are copied under
// the crash guard's per-thread fault frame (platform/CrashGuard.h), so a
// stale or bogus pointer (an integer passed for "%s", an unmapped or
// PROT_NONE page, a string that runs into a hole) gives kFormatBadPointer
// instead of a fault, with no system call. Where a fault would not reach the
// guard (a guarded signal blocked on the thread), the bytes are copied page
// by page through the kernel instead (one system call per page; strings on
// the calling thread's own stack are read directly). Formatting stops at the
// first character that does not fit, so arguments after a cut are not read.
//
// The formatters keep all state on the stack (iconv descriptors are cached
// per thread) and do not allocate after a thread's first conversion.
#ifndef PLATFORM_FORMAT_H
#define PLATFORM_FORMAT_H

#include <cstdarg>
#include <cstddef>

namespace plat {

// Result codes besides a character count.
constexpr int kFormatTruncated = -1;   // output cut to count - 1 characters (still terminated)
constexpr int kFormatBadPointer = -2;  // a string argument was not a readable address; output terminated
constexpr int kFormatBadFormat = -3;   // invalid format text; output terminated
constexpr int kFormatBadText = -4;     // a string argument could not be converted (code page 936 <-> UTF-16); output terminated

// Writes at most count - 1 characters and a terminator. Returns the number of
// characters written (without the terminator) or one of the codes above.
// On kFormatBadPointer, kFormatBadFormat and kFormatBadText the buffer holds
// an empty text. count 0 writes nothing and returns kFormatTruncated; a null
// buffer (count above 0) or a null format gives kFormatBadFormat.
int FormatWideV(char16_t* buffer, size_t count, const char16_t* format, va_list args);
int FormatNarrowV(char* buffer, size_t count, const char* format, va_list args);
int FormatWide(char16_t* buffer, size_t count, const char16_t* format, ...);
int FormatNarrow(char* buffer, size_t count, const char* format, ...);

// The same without the argument checks: string arguments are read directly.
// Only for texts the caller itself owns (level names, its own buffers).
int FormatWideTrustedV(char16_t* buffer, size_t count, const char16_t* format, va_list args);
int FormatWideTrusted(char16_t* buffer, size_t count, const char16_t* format, ...);

// The Windows C run-time's error number ("errno") that goes with a
// result: 34 (ERANGE) for kFormatTruncated, 22 (EINVAL) for kFormatBadFormat,
// 42 (EILSEQ) for kFormatBadText; 0 for a count and for kFormatBadPointer,
// which stands for a fault rather than an error number.
int FormatErrorNumber(int result);

// Code page 936 (GBK) text to UTF-16 and back; unconvertible input becomes
// U+FFFD / '?'. len -1: up to the terminator. Writes at most outCount - 1
// characters (never half a character) and a terminator, and returns the
// characters written; with a null out or an outCount of 0 it writes nothing
// and returns the number of characters the whole text needs.
size_t Cp936ToWide(const char* text, ptrdiff_t len, char16_t* out, size_t outCount);
size_t WideToCp936(const char16_t* text, ptrdiff_t len, char* out, size_t outCount);

// True when [p, p + n) is readable memory of this process, tested without
// signals (for string arguments that may be stale pointers). n 0 is true for
// any non-null p.
bool IsReadableMemory(const void* p, size_t n);

}  // namespace plat

#endif
