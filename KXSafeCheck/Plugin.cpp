/*
 * Serves the check page through the host's HTTP server and manages the life of the object behind
 * it. CreateInstance sets up the lock and takes the first reference; Initialize then fetches the
 * server, starts the signers and registers the object for its path, after which HandleRequest
 * turns the rand and callback parameters into a script body. Uninitialize gives back the server
 * and the signers, and the destructor does so for whatever is still held.
 */
#include "KXSafeCheck/Plugin.h"

#include <new>
#include <string>

#include "KXSafeCheck/CheckResponseBuilder.h"
#include "KXSafeCheck/KeySigner.h"
#include "KXSafeCheck/Module.h"
#include "KXSafeCheck/TextConvert.h"
#include "platform/LastError.h"

namespace {

// Stored as the count during destruction. It is far below zero (-1073741823), so an AddRef and
// Release pair made while the server is let go cannot bring the count to 0 and delete the object
// twice.
constexpr int32_t kDestroyingGuard = static_cast<int32_t>(0xC0000001u);
constexpr char kCheckPath[] = "/safe/check";

bool EqualsIgnoreAsciiCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char ca = *a, cb = *b;
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<char>(ca + 32);
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<char>(cb + 32);
        if (ca != cb) return false;
        if (!ca) return true;
    }
}

}  // namespace

// Null is refused, but an empty name passes, since the loop finds nothing to object to.
bool IsValidCallbackName(const char* name) {
    if (!name) return false;
    for (const char* p = name; *p; ++p) {
        const char c = *p;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '$' || c == '.';
        if (!ok) return false;
    }
    return true;
}

CPlugin::CPlugin() : m_refCount(0), m_pServer(nullptr) { GetModule().Lock(); }

CPlugin::~CPlugin() {
    m_refCount.store(kDestroyingGuard);
    GetModule().Unlock();
    if (m_pServer) {
        IKXHTTPServer* server = m_pServer;
        m_pServer = nullptr;
        server->Release();
    }
    if (m_signers) StopKeySigners();
    m_lock.Delete();
}

namespace {
// Spin count of every critical section of the product.
constexpr uint32_t kLockSpinCount = 4000;
// A Win32 error code as an HRESULT of the Win32 facility (HRESULT_FROM_WIN32).
constexpr uint32_t kWin32FacilityHr = 0x80070000u;
constexpr uint32_t kWin32CodeBits = 0xFFFFu;  // the code's part of such an HRESULT
constexpr uint32_t kHttpOk = 200;
}  // namespace

// The code goes into the low 16 bits: error 5 would become 0x80070005. The two out-of-memory codes
// become E_OUTOFMEMORY instead.
HRESULT CPlugin::InitLock() {
    const uint32_t err = m_lock.Init(kLockSpinCount);
    if (err == 0) return S_OK;
    const bool outOfMemory = err == plat::KX_ERROR_NOT_ENOUGH_MEMORY || err == plat::KX_ERROR_OUTOFMEMORY;
    return outOfMemory ? E_OUTOFMEMORY : KX_HR(kWin32FacilityHr | (err & kWin32CodeBits));
}

// ppv must not be null, as it is written at once. The count starts at 0 and QueryInterface takes
// the first reference; on failure it is still 0, so the object is deleted directly, not released.
HRESULT CPlugin::CreateInstance(const IID& riid, void** ppv) {
    *ppv = nullptr;
    CPlugin* object = new (std::nothrow) CPlugin();
    if (!object) return E_OUTOFMEMORY;
    HRESULT hr = object->InitLock();
    if (KX_SUCCEEDED(hr)) hr = object->QueryInterface(riid, ppv);
    if (KX_FAILED(hr)) delete object;
    return hr;
}

HRESULT CPlugin::QueryInterface(const IID& riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // IUnknown gets the IKXPlugin face whichever face is asked, so callers can compare these
    // pointers to tell whether two faces are one object.
    if (riid == IID_IKXPlugin || riid == IID_IUnknown) {
        *ppv = static_cast<IKXPlugin*>(this);
    } else if (riid == IID_IKXHTTPHandler) {
        *ppv = static_cast<IKXHTTPHandler*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG CPlugin::AddRef() { return static_cast<ULONG>(m_refCount.fetch_add(1) + 1); }

ULONG CPlugin::Release() {
    // Kept in a local, because the object may be gone by the time the count is returned.
    const int32_t count = m_refCount.fetch_sub(1) - 1;
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

HRESULT CPlugin::Initialize(IKXPluginHost* pHost) {
    if (!pHost) return E_POINTER;
    // A second Initialize must not leak the reference it would overwrite.
    if (m_pServer) {
        IKXHTTPServer* old = m_pServer;
        m_pServer = nullptr;
        old->Release();
    }
    HRESULT hr = pHost->GetService(SID_KXHTTPServer, reinterpret_cast<void**>(&m_pServer));
    // Any value but 0 ends the call, other success codes included.
    if (hr != 0) return hr;
    if (!m_pServer) return E_POINTER;
    // The key's own process, before the first request can come.
    if (!m_signers) {
        // Started once per object however often Initialize runs, so that the single StopKeySigners
        // balances it.
        StartKeySigners();
        m_signers = true;
    }
    // A failed registration is passed on with the server and signers still held; Uninitialize or
    // the destructor gives them back.
    return m_pServer->RegisterHandler(kCheckPath, static_cast<IKXHTTPHandler*>(this));
}

HRESULT CPlugin::Uninitialize(uint32_t) {
    if (m_pServer) {
        IKXHTTPServer* server = m_pServer;
        m_pServer = nullptr;
        server->Release();
    }
    if (m_signers) {
        m_signers = false;
        StopKeySigners();
    }
    return S_OK;
}

HRESULT CPlugin::Reserved(uint32_t, uint32_t, uint32_t) { return S_OK; }

// A request that is not for this page also gets S_OK, with nothing written to it.
HRESULT CPlugin::HandleRequest(IKXHTTPRequest* pRequest) {
    if (!pRequest) return S_OK;
    const char* path = pRequest->GetPath();
    if (pRequest->ShouldSkip()) return S_OK;
    if (!path || !EqualsIgnoreAsciiCase(path, kCheckPath)) return S_OK;

    const char* randText = pRequest->GetParam("rand");
    const char* callbackText = pRequest->GetParam("callback");
    std::string callback;
    if (callbackText && IsValidCallbackName(callbackText)) callback = callbackText;
    uint32_t rand = 0;
    if (randText) StrToUInt32(randText, rand);

    const std::string body = BuildCheckResponse(rand, callback);
    pRequest->SetStatus(kHttpOk);
    pRequest->SetHeader("Content-Type", "application/javascript");
    pRequest->WriteBody(body.data(), static_cast<uint32_t>(body.size()));
    return S_OK;
}
