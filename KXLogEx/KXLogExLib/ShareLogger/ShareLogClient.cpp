#include "ShareLogger/ShareLogClient.h"

#include <new>

namespace KXLOGEX {

CShareLogClient::CShareLogClient() : m_pLogger(nullptr), m_bDisabled(0) {}

int CShareLogClient::IsNeedDispose(int nLevel) {
    if (!m_pLogger || m_bDisabled || nLevel <= 0) return 0;
    return 0;
}

int CShareLogClient::Log(uint32_t*, int, uint32_t, const char16_t*, int, const char16_t*, const char*, ...) {
    if (!m_pLogger || m_bDisabled) return 0;
    return 0;
}

CShareLogClient* GetShareLogClient() {
    // Built once, never torn down: statements may run during process exit.
    static CShareLogClient* s_client = new (std::nothrow) CShareLogClient();
    static CShareLogClient s_fallback;
    return s_client ? s_client : &s_fallback;
}

}  // namespace KXLOGEX
