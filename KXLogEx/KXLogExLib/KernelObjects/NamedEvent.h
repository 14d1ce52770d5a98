// Opening or creating one of the library's named events.
#ifndef KXLOGEX_KERNELOBJECTS_NAMEDEVENT_H
#define KXLOGEX_KERNELOBJECTS_NAMEDEVENT_H

#include "platform/KernelObjects.h"

namespace KXLOGEX {

// Opens the event BuildObjectName(pszBaseName, pszSuffix) if it exists (its
// reset mode and state stay as they are), else creates it auto-reset and not
// signalled with the library's security attributes (default access when they
// cannot be built). Null on failure, with the last-error code of the create.
plat::HANDLE GetNamedEvent(const char16_t* pszSuffix, const char16_t* pszBaseName);

}  // namespace KXLOGEX

#endif
