// Small text and checksum helpers of the logging library. All state lives on
// the caller's stack; any thread may call them at any time. None allocates.
#ifndef KXLOGEX_LOGUTILS_TEXTUTILS_H
#define KXLOGEX_LOGUTILS_TEXTUTILS_H

#include <cstddef>
#include <cstdint>

namespace KXLogUtils {

constexpr int kMaxPath = 260;

// Joins a directory and a file name into out (kMaxPath wide characters):
// one separator between them ('/'; a directory that already ends in '/' or
// '\\' gets none). A null or empty directory means the directory of the
// process's executable. Returns 1, or 0 (out untouched) when the file name is
// null, empty or kMaxPath characters or longer, or when the path would not
// fit in kMaxPath characters with its terminator.
int JoinDirFile(char16_t* out, const char16_t* pszDir, const char16_t* pszFile);

// Converts wide text (nChars characters, -1: up to the terminator) to UTF-8
// in out (cbOut bytes) and returns the bytes produced; no terminator is
// written. Text that does not fit is cut at its end (whole characters).
// With no output or a zero capacity it returns the bytes the whole text
// needs. An unpaired surrogate becomes U+FFFD.
int ToUtf8(const char16_t* pszText, int nChars, char* out, int cbOut);

// The first maxBytes bytes (at most; up to its terminator) of a narrow text
// in the library's code page 936, as wide text in out (maxBytes + 1 wide
// characters), terminated; returns its length. A character cut at the bound
// is left out. Used wherever a narrow format is shown or keyed as wide text.
size_t Cp936PrefixToWide(const char* text, size_t maxBytes, char16_t* out);

// CRC-32 of IEEE 802.3 as zlib computes it, continued from crc (0 starts a
// new one). No bytes or a count below 1 give crc unchanged.
uint32_t Crc32Update(uint32_t crc, const void* pData, int nCount);

}  // namespace KXLogUtils

#endif
