// The host object a plug-in receives in Initialize: its one service is the
// HTTP server. One per plug-in, so what a plug-in asks for is attributable.
#ifndef KXHOST_HOSTOBJECT_H
#define KXHOST_HOSTOBJECT_H

#include <atomic>

#include "KXSafeCheck/KXPluginInterface.h"

namespace kxhost {

class HttpServerService;

class HostObject final : public IKXPluginHost {
public:
    // Created with one reference, the host's; holds one on the server service.
    static HostObject* Create(HttpServerService* server);

    HRESULT QueryInterface(const IID& riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    // SID_KXHTTPServer: a counted reference to the server service; any other
    // service: E_NOINTERFACE with the out pointer null.
    HRESULT GetService(const GUID& sid, void** ppService) override;

private:
    explicit HostObject(HttpServerService* server);
    ~HostObject();

    std::atomic<ULONG> m_refs{1};
    HttpServerService* m_server;
};

}  // namespace kxhost

#endif
