// The library's locale for narrow text: narrow formats and texts are code
// page 936 (Simplified Chinese, GBK), whatever the process's own locale is.
//
// Code page 936 is what the Windows C run-time's locale "chs" stands for.
// This system needs no such locale object: the conversions the library
// makes go through plat::Cp936ToWide, which is code page 936 always. The
// holder keeps a "C" locale object for any locale-taking call a later piece
// may make (so the process's locale never changes the library's output)
// together with the code page, and lives as the library's other process-wide
// objects do: created on first use, published under its critical section,
// freed by its exit hook.
#ifndef KXLOGEX_LOGUTILS_LOGLOCALE_H
#define KXLOGEX_LOGUTILS_LOGLOCALE_H

#include <locale.h>

#include <cstddef>
#include <cstdint>

#include "platform/CriticalSection.h"

namespace KXLogUtils {

class LogLocale {
public:
    // The process-wide holder (once-only accessor); null only during exit.
    static LogLocale* Get();

    // The locale object, created on first call; (locale_t)0 when it cannot be.
    locale_t GetLocale();
    // 936 while the locale exists, else 0 (the system's narrow code page).
    uint32_t GetCodePage();

    // Narrow text in the library's code page to wide: at most outCount - 1
    // characters and a terminator; returns the characters written.
    // nBytes -1: up to the terminator.
    static size_t NarrowToWide(const char* pszText, ptrdiff_t nBytes, char16_t* out, size_t outCount);

protected:
    LogLocale();
    ~LogLocale();

private:
    locale_t m_locale;
    plat::CriticalSection m_cs;
};

constexpr uint32_t kLogCodePage = 936;

}  // namespace KXLogUtils

#endif
