// HRESULTs in messages are always shown as the platform shows them: 0x%08X.
#ifndef KXHOST_HRESULT_H
#define KXHOST_HRESULT_H

#include <cstdio>
#include <string>

#include "platform/ComBase.h"

namespace kxhost {

inline std::string HresultText(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

}  // namespace kxhost

#endif
