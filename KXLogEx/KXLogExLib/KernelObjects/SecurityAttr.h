// The access with which the library creates its shared sections and events:
// every process of every user that uses the library must be able to open
// them for reading and writing, so they are readable and writable by all
// users and never executable. (On Windows this is a security
// descriptor with an allow-all list and a low integrity label; here it is the
// permission bits the platform layer applies to a new object.)
//
// A holder is kept only around the creation of an object; an object that
// already exists is opened instead, and the attributes do not apply.
#ifndef KXLOGEX_KERNELOBJECTS_SECURITYATTR_H
#define KXLOGEX_KERNELOBJECTS_SECURITYATTR_H

#include <cstdint>

#include "platform/KernelObjects.h"

namespace KXLOGEX {

// The access list that lets everyone read and write: the permission bits
// 0666. No output slot: 0. Else fills the slot and returns 1.
int CreateEveryoneAcl(uint32_t* pAcl);

// The closed mode ("[Default] ShareGroup=NAME" in KXLogEx.ini): objects this
// process creates afterwards are 0660 and of group NAME, so only its members
// (and root) read or write the ring, the control block and the events. A
// name that is no group closes them to their creator (0600). Null or empty:
// the default, 0666 for every user. Process-wide; the first call wins.
void SetShareGroup(const char16_t* pszGroup);

class CSecurityAttr {
public:
    // Builds the attributes; failed is the negation of Build().
    CSecurityAttr();
    ~CSecurityAttr() = default;
    CSecurityAttr(const CSecurityAttr&) = delete;
    CSecurityAttr& operator=(const CSecurityAttr&) = delete;

    // 1 built, 0 failed.
    int Build();

    bool IsFailed() const { return m_bFailed != 0; }
    // What to pass to the Create* calls: the attributes, or null (default
    // access) when building them failed.
    const plat::SecurityAttributes* Get() const { return m_bFailed ? nullptr : &m_sa; }

    int32_t m_bFailed;
    plat::SecurityAttributes m_sa;
    uint32_t m_dwAcl;  // the list from CreateEveryoneAcl, 0 when none
};

}  // namespace KXLOGEX

#endif
