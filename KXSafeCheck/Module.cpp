#include "KXSafeCheck/Module.h"

#include <cstdlib>

CModule::CModule() {
    // A library whose module lock cannot be set up refuses to load.
    if (m_lock.Init() != 0) std::abort();
}

CModule::~CModule() { m_lock.Delete(); }

CModule& GetModule() {
    static CModule s_module;
    return s_module;
}
