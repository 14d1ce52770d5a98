// The host boundary of a plug-in: COM-style interfaces, identifiers and result
// codes. A host includes this header to load a plug-in and drive it; the
// plug-in implements IKXPlugin and IKXHTTPHandler and calls IKXPluginHost,
// IKXHTTPServer and IKXHTTPRequest.
//
// Slot order is the contract: every interface lists its virtual methods in
// the order of its vtable slots. COM-style interfaces start with the three
// IUnknown slots and have no virtual destructor (objects are freed by their
// last Release). IKXHTTPRequest is a plain abstract class without reference
// counting; its first slot is GetPath.
#ifndef KXSAFECHECK_KXPLUGININTERFACE_H
#define KXSAFECHECK_KXPLUGININTERFACE_H

#include "platform/ComBase.h"  // HRESULT, GUID, IUnknown

// {ABE179DE-A3E9-49B1-922F-000000000002}
inline constexpr GUID IID_IKXPlugin = {0xABE179DE, 0xA3E9, 0x49B1, {0x92, 0x2F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};
// {ABE179DE-A3E9-49B1-922F-000202030101}
inline constexpr GUID IID_IKXHTTPHandler = {0xABE179DE, 0xA3E9, 0x49B1, {0x92, 0x2F, 0x00, 0x02, 0x02, 0x03, 0x01, 0x01}};
// {ABE179DE-A3E9-49B1-922F-015202036101}
inline constexpr GUID SID_KXHTTPServer = {0xABE179DE, 0xA3E9, 0x49B1, {0x92, 0x2F, 0x01, 0x52, 0x02, 0x03, 0x61, 0x01}};

struct IKXHTTPRequest;
struct IKXHTTPHandler;

// Host side: the object a plug-in receives in IKXPlugin::Initialize.
struct IKXPluginHost : IUnknown {
    // slot 3: 0 means success and *ppService then holds a counted reference.
    virtual HRESULT GetService(const GUID& sid, void** ppService) = 0;
};

// Host side: the local HTTP server service (SID_KXHTTPServer).
struct IKXHTTPServer : IUnknown {
    // slot 3: from then on the server calls pHandler->HandleRequest for that path.
    virtual HRESULT RegisterHandler(const char* pszPath, IKXHTTPHandler* pHandler) = 0;
};

// Plug-in side: life cycle, obtained through KXGetInterface.
struct IKXPlugin : IUnknown {
    virtual HRESULT Initialize(IKXPluginHost* pHost) = 0;              // slot 3
    virtual HRESULT Uninitialize(uint32_t dwReserved) = 0;             // slot 4
    virtual HRESULT Reserved(uint32_t a, uint32_t b, uint32_t c) = 0;  // slot 5
};

// Plug-in side: requests to a registered path.
struct IKXHTTPHandler : IUnknown {
    virtual HRESULT HandleRequest(IKXHTTPRequest* pRequest) = 0;  // slot 3
};

// Host side: one request, valid for the duration of HandleRequest. Every text
// it returns is narrow, NUL-terminated and stays valid until HandleRequest
// returns. Not reference counted.
struct IKXHTTPRequest {
    virtual const char* GetPath() = 0;                                    // slot 0: path without query
    virtual int32_t ShouldSkip() = 0;                                     // slot 1: non-zero: leave it alone
    virtual const char* GetParam(const char* pszName) = 0;                // slot 2: null when absent
    virtual int32_t Unused3() = 0;                                        // slot 3: never called
    virtual int32_t SetHeader(const char* pszName, const char* pszValue) = 0;  // slot 4
    virtual int32_t WriteBody(const void* pData, uint32_t cbData) = 0;    // slot 5
    virtual int32_t SetStatus(uint32_t dwStatus) = 0;                     // slot 6

protected:
    ~IKXHTTPRequest() = default;  // the host owns and destroys requests
};

// The plug-in's single exported entry.
extern "C" {
typedef HRESULT (*PFN_KXGetInterface)(const IID& riid, void** ppv);
}

#endif
