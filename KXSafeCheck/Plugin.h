// The plug-in object: IKXPlugin for its life cycle, IKXHTTPHandler for
// requests to "/safe/check". Both faces share one reference count.
#ifndef KXSAFECHECK_PLUGIN_H
#define KXSAFECHECK_PLUGIN_H

#include <atomic>

#include "KXSafeCheck/KXPluginInterface.h"
#include "platform/CriticalSection.h"

class CPlugin final : public IKXPlugin, public IKXHTTPHandler {
public:
    // Creates an object with count 0 and hands out the face riid asks for.
    static HRESULT CreateInstance(const IID& riid, void** ppv);

    HRESULT QueryInterface(const IID& riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT Initialize(IKXPluginHost* pHost) override;
    HRESULT Uninitialize(uint32_t dwReserved) override;
    HRESULT Reserved(uint32_t a, uint32_t b, uint32_t c) override;

    HRESULT HandleRequest(IKXHTTPRequest* pRequest) override;

private:
    CPlugin();
    ~CPlugin();
    HRESULT InitLock();

    std::atomic<int32_t> m_refCount;
    plat::CriticalSection m_lock;  // set up at creation; no operation takes it
    IKXHTTPServer* m_pServer;
    bool m_signers = false;  // this object started the key's signer processes
};

// True when the callback name consists only of ASCII letters, digits, '_', '$' and '.'.
bool IsValidCallbackName(const char* name);

#endif
