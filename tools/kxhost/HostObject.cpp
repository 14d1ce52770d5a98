/*
 * Hands a plug-in the HTTP server service through a reference-counted object. The object takes its
 * own reference on the service when built and returns it when destroyed.
 */
#include "HostObject.h"

#include <new>

#include "HttpServerService.h"

namespace kxhost {

// Null when memory runs out; the constructor then never runs and the service's count is unchanged.
HostObject* HostObject::Create(HttpServerService* server) { return new (std::nothrow) HostObject(server); }

HostObject::HostObject(HttpServerService* server) : m_server(server) { m_server->AddRef(); }

HostObject::~HostObject() { m_server->Release(); }

HRESULT HostObject::QueryInterface(const IID& riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // The host interface has no identifier of its own; IUnknown is the only query.
    if (!(riid == IID_IUnknown)) return E_NOINTERFACE;
    *ppv = static_cast<IKXPluginHost*>(this);
    AddRef();
    return S_OK;
}

ULONG HostObject::AddRef() { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG HostObject::Release() {
    // fetch_sub returns the count before the drop: from 1, left is 0 and the object deletes
    // itself.
    const ULONG left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

HRESULT HostObject::GetService(const GUID& sid, void** ppService) {
    if (!ppService) return E_POINTER;
    *ppService = nullptr;
    if (!(sid == SID_KXHTTPServer)) return E_NOINTERFACE;
    // This reference is the caller's to release, separate from the host object's own.
    m_server->AddRef();
    *ppService = static_cast<IKXHTTPServer*>(m_server);
    return S_OK;
}

}  // namespace kxhost
