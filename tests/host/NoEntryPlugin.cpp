// A library that looks like a plug-in but lacks the entry the host looks for.
#include "platform/ComBase.h"

extern "C" __attribute__((visibility("default"))) HRESULT KXGetInterfaceMissing(const IID&, void**) {
    return E_NOINTERFACE;
}
