// The host's HTTP server service (SID_KXHTTPServer) and its routing table.
// Registrations are taken while the plug-ins initialise; Seal() freezes the
// table before the first request, so serving threads read it without a lock.
#ifndef KXHOST_HTTPSERVERSERVICE_H
#define KXHOST_HTTPSERVERSERVICE_H

#include <atomic>
#include <string>
#include <vector>

#include "KXSafeCheck/KXPluginInterface.h"

namespace kxhost {

class HttpRequestAdapter;

class HttpServerService final : public IKXHTTPServer {
public:
    // Created with one reference, the host's.
    static HttpServerService* Create();

    HRESULT QueryInterface(const IID& riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    // Keeps its own reference to the handler until the handlers are released.
    // E_INVALIDARG for a path not starting with "/", E_POINTER for a null
    // handler, E_UNEXPECTED once the table is sealed.
    HRESULT RegisterHandler(const char* pszPath, IKXHTTPHandler* pHandler) override;

    // Registrations from now on belong to this owner (the plug-in being initialised).
    void SetOwner(int owner) { m_owner = owner; }
    void Seal() { m_sealed.store(true, std::memory_order_release); }
    // Releases the handlers one owner registered; the others keep theirs.
    void ReleaseHandlers(int owner);
    size_t HandlerCount() const { return m_routes.size(); }

    // Hands the request to each handler of its path, in registration order,
    // until one answers. Only after Seal().
    void Dispatch(HttpRequestAdapter& request) const;

private:
    HttpServerService() = default;
    ~HttpServerService();

    struct Route {
        std::string path;
        IKXHTTPHandler* handler;
        int owner;
    };
    std::atomic<ULONG> m_refs{1};
    std::atomic<bool> m_sealed{false};
    int m_owner = 0;
    std::vector<Route> m_routes;
};

// Whole-text equality ignoring the case of ASCII letters only.
bool PathEqualsIgnoreAsciiCase(const char* a, const char* b);

}  // namespace kxhost

#endif
