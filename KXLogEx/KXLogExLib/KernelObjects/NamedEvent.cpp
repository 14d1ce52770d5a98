/*
 * Opens a named event or, when the open fails, creates it with the library's access attributes.
 */
#include "KernelObjects/NamedEvent.h"

#include "DiagLog.h"
#include "KernelObjects/KernelObjectName.h"
#include "KernelObjects/SecurityAttr.h"

namespace KXLOGEX {

plat::HANDLE GetNamedEvent(const char16_t* pszSuffix, const char16_t* pszBaseName) {
    char16_t szName[kObjectNameChars];
    BuildObjectName(szName, pszBaseName, pszSuffix);
    plat::HANDLE hEvent = plat::OpenEvent(szName);
    if (!hEvent) {
        // The holder must live until the create call returns, because Get() can point into it.
        CSecurityAttr sa;
        hEvent = plat::CreateEvent(sa.Get(), false, false, szName);
    }
    KXDIAG(5, u"GetEvent: %s, %p", szName, static_cast<void*>(hEvent));
    return hEvent;
}

}  // namespace KXLOGEX
