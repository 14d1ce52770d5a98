// The plug-in's single exported entry.
#include "KXSafeCheck/KXPluginInterface.h"
#include "KXSafeCheck/Plugin.h"

extern "C" __attribute__((visibility("default"))) HRESULT KXGetInterface(const IID& riid, void** ppv) {
    // The identifier is tested first, so a wrong one gives E_NOINTERFACE even when ppv is null.
    if (!(riid == IID_IKXPlugin)) return E_NOINTERFACE;
    if (!ppv) return E_INVALIDARG;
    return CPlugin::CreateInstance(riid, ppv);
}
