#include "KernelObjects/KernelObjectName.h"

namespace KXLOGEX {

size_t BuildObjectName(char16_t (&szObjectName)[kObjectNameChars], const char16_t* pszName,
                       const char16_t* pszSuffix) {
    constexpr size_t kMax = kObjectNameChars - 1;
    size_t n = 0;
    for (const char16_t* p = pszName; p && *p && n < kMax; ++p) szObjectName[n++] = *p;
    if (pszSuffix && *pszSuffix) {
        if (n < kMax) szObjectName[n++] = u'_';
        for (const char16_t* p = pszSuffix; *p && n < kMax; ++p) szObjectName[n++] = *p;
    }
    szObjectName[n] = 0;
    return n;
}

}  // namespace KXLOGEX
