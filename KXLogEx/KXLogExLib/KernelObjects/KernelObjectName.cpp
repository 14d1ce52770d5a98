/*
 * Joins a base name and a suffix into one bounded object name.
 */
#include "KernelObjects/KernelObjectName.h"

#include "platform/Text.h"

namespace KXLOGEX {

size_t BuildObjectName(char16_t (&szObjectName)[kObjectNameChars], const char16_t* pszName,
                       const char16_t* pszSuffix) {
    constexpr size_t kMax = kObjectNameChars - 1;
    size_t n = plat::CopyWString(szObjectName, kObjectNameChars, pszName);
    if (pszSuffix && *pszSuffix) {
        // A name that already fills 127 characters gets no underscore, and the suffix copy has one
        // slot left, for the terminator.
        if (n < kMax) szObjectName[n++] = u'_';
        n += plat::CopyWString(szObjectName + n, kObjectNameChars - n, pszSuffix);
    }
    return n;
}

}  // namespace KXLOGEX
