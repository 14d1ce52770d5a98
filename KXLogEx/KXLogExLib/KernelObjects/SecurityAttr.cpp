#include "KernelObjects/SecurityAttr.h"

namespace KXLOGEX {

namespace {
constexpr uint32_t kReadWriteForAll = 0666;  // owner, group and others: read and write; nobody executes
}  // namespace

int CreateEveryoneAcl(uint32_t* pAcl) {
    if (!pAcl) return 0;
    *pAcl = kReadWriteForAll;
    return 1;
}

CSecurityAttr::CSecurityAttr() : m_bFailed(0), m_sa(), m_dwAcl(0) { m_bFailed = Build() ? 0 : 1; }

int CSecurityAttr::Build() {
    m_dwAcl = 0;
    if (!CreateEveryoneAcl(&m_dwAcl)) m_dwAcl = kReadWriteForAll;  // no list means full access, as without one
    m_sa.mode = m_dwAcl & kReadWriteForAll;
    return 1;
}

}  // namespace KXLOGEX
