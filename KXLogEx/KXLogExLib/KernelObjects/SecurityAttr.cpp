/*
 * Decides the permission bits and the group that go with newly created shared objects.
 * SetShareGroup settles a process-wide mode, and Build reads that mode whenever a CSecurityAttr is
 * constructed. The group therefore has to be set before the objects it should cover are created;
 * attributes built earlier keep the open default.
 */
#include "KernelObjects/SecurityAttr.h"

#include <grp.h>

#include <string>

#include "DiagLog.h"
#include "platform/Text.h"

namespace KXLOGEX {

namespace {
constexpr uint32_t kReadWriteForAll = 0666;  // owner, group and others: read and write; nobody executes
constexpr uint32_t kReadWriteForGroup = 0660;
constexpr uint32_t kReadWriteForOwner = 0600;

// 0: not set; 1: a group (g_dwShareGid); 2: closed to the creator.
int32_t g_nShareMode = 0;
uint32_t g_dwShareGid = plat::kNoGroup;
}  // namespace

void SetShareGroup(const char16_t* pszGroup) {
    if (!pszGroup || !*pszGroup || __atomic_load_n(&g_nShareMode, __ATOMIC_ACQUIRE) != 0) return;
    const std::string name = plat::Utf16ToUtf8(pszGroup);
    struct group gr {};
    struct group* found = nullptr;
    char buf[4096];
    int mode = 2;
    if (::getgrnam_r(name.c_str(), &gr, buf, sizeof buf, &found) == 0 && found) {
        // The gid is stored before the mode is published with release order, so a reader that
        // acquires mode 1 does not find the gid still unset.
        __atomic_store_n(&g_dwShareGid, static_cast<uint32_t>(found->gr_gid), __ATOMIC_RELAXED);
        mode = 1;
    } else {
        KXDIAG(2, u"CSecurityAttr::SetShareGroup %s is no group: objects are made for their creator only",
               pszGroup);
    }
    int32_t expected = 0;
    __atomic_compare_exchange_n(&g_nShareMode, &expected, mode, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

int CreateEveryoneAcl(uint32_t* pAcl) {
    if (!pAcl) return 0;
    *pAcl = kReadWriteForAll;
    return 1;
}

CSecurityAttr::CSecurityAttr() : m_bFailed(0), m_sa(), m_dwAcl(0) { m_bFailed = Build() ? 0 : 1; }

int CSecurityAttr::Build() {
    m_dwAcl = 0;
    if (!CreateEveryoneAcl(&m_dwAcl)) m_dwAcl = kReadWriteForAll;  // no list means full access, as without one
    // The mask lets only read and write bits through, so no execute bit reaches the object
    // whatever the list holds.
    m_sa.mode = m_dwAcl & kReadWriteForAll;
    m_sa.gid = plat::kNoGroup;
    switch (__atomic_load_n(&g_nShareMode, __ATOMIC_ACQUIRE)) {
        case 1:
            m_sa.mode = kReadWriteForGroup;
            m_sa.gid = __atomic_load_n(&g_dwShareGid, __ATOMIC_RELAXED);
            break;
        case 2: m_sa.mode = kReadWriteForOwner; break;
        default: break;
    }
    return 1;
}

}  // namespace KXLOGEX
