// COM-style basics shared by every module boundary of the product: HRESULT,
// the 16-byte GUID compared bytewise, and the three IUnknown slots.
#ifndef PLATFORM_COMBASE_H
#define PLATFORM_COMBASE_H

#include <cstdint>
#include <cstring>

typedef int32_t HRESULT;
typedef uint32_t ULONG;

constexpr HRESULT KX_HR(uint32_t v) { return static_cast<HRESULT>(v); }

#ifndef S_OK
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOINTERFACE = KX_HR(0x80004002u);
constexpr HRESULT E_POINTER = KX_HR(0x80004003u);
constexpr HRESULT E_FAIL = KX_HR(0x80004005u);
constexpr HRESULT E_UNEXPECTED = KX_HR(0x8000FFFFu);
constexpr HRESULT E_INVALIDARG = KX_HR(0x80070057u);
constexpr HRESULT E_OUTOFMEMORY = KX_HR(0x8007000Eu);
#endif

constexpr bool KX_SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool KX_FAILED(HRESULT hr) { return hr < 0; }

// The 16-byte identifier, laid out as on Windows, which peers expect.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");
typedef GUID IID;

// Identifiers are compared bytewise.
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator==(const GUID& a, const GUID& b) { return IsEqualGUID(a, b); }

// {00000000-0000-0000-C000-000000000046}
inline constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
struct IUnknown {
    virtual HRESULT QueryInterface(const IID& riid, void** ppv) = 0;  // slot 0
    virtual ULONG AddRef() = 0;                                       // slot 1
    virtual ULONG Release() = 0;                                      // slot 2
};

#endif
