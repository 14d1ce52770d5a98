/*
 * Keeps a reference-counted table that maps paths to handlers and walks it for a request. A route
 * holds one reference to its handler and the owner number current at registration, which
 * ReleaseHandlers later uses to drop one owner's routes. Registration is refused once the sealed
 * flag is set, because Dispatch iterates the same vector without a lock.
 */
#include "HttpServerService.h"

#include <algorithm>
#include <new>

#include "HttpRequestAdapter.h"

namespace kxhost {

bool PathEqualsIgnoreAsciiCase(const char* a, const char* b) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    // The mismatch test comes first: when one text ends sooner, its terminator differs from the
    // other's character, so neither pointer runs past its end.
    for (;; ++a, ++b) {
        if (lower(static_cast<unsigned char>(*a)) != lower(static_cast<unsigned char>(*b))) return false;
        if (*a == '\0') return true;
    }
}

HttpServerService* HttpServerService::Create() { return new (std::nothrow) HttpServerService(); }

HttpServerService::~HttpServerService() {
    for (Route& route : m_routes) route.handler->Release();
}

HRESULT HttpServerService::QueryInterface(const IID& riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // The server interface has no identifier of its own; IUnknown is the only query.
    if (!(riid == IID_IUnknown)) return E_NOINTERFACE;
    *ppv = static_cast<IKXHTTPServer*>(this);
    AddRef();
    return S_OK;
}

ULONG HttpServerService::AddRef() { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG HttpServerService::Release() {
    // Acquire-release order makes what other threads did before dropping their references visible
    // to the one that deletes.
    const ULONG left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

HRESULT HttpServerService::RegisterHandler(const char* pszPath, IKXHTTPHandler* pHandler) {
    if (!pszPath || pszPath[0] != '/') return E_INVALIDARG;
    if (!pHandler) return E_POINTER;
    if (m_sealed.load(std::memory_order_acquire)) return E_UNEXPECTED;
    m_routes.reserve(m_routes.size() + 1);  // so a failed allocation leaves no reference taken
    pHandler->AddRef();
    m_routes.push_back(Route{pszPath, pHandler, m_owner});
    return S_OK;
}

// Takes no lock and ignores the seal, so it must not run while Dispatch may be walking the table.
void HttpServerService::ReleaseHandlers(int owner) {
    std::vector<IKXHTTPHandler*> released;
    // Stable, so the remaining routes keep the registration order Dispatch follows.
    auto keep = std::stable_partition(m_routes.begin(), m_routes.end(),
                                      [owner](const Route& r) { return r.owner != owner; });
    for (auto it = keep; it != m_routes.end(); ++it) released.push_back(it->handler);
    m_routes.erase(keep, m_routes.end());
    // Released after the table is consistent: a handler's destruction may call back.
    for (IKXHTTPHandler* handler : released) handler->Release();
}

void HttpServerService::Dispatch(HttpRequestAdapter& request) const {
    const char* path = request.GetPath();
    for (const Route& route : m_routes) {
        if (!PathEqualsIgnoreAsciiCase(route.path.c_str(), path)) continue;
        route.handler->HandleRequest(&request);  // its result tells nothing about an answer
        if (request.Answered()) return;
    }
}

}  // namespace kxhost
