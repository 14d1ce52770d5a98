#include "HttpRequestAdapter.h"

#include <cstring>
#include <strings.h>

namespace kxhost {

namespace {

// RFC 9110 token characters: anything else in a header name would let a
// plug-in break the response framing.
bool IsTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsValidHeaderName(const char* name) {
    if (!name || !*name) return false;
    for (const char* p = name; *p; ++p)
        if (!IsTokenChar(static_cast<unsigned char>(*p))) return false;
    return true;
}

// Values may not carry line breaks (header injection) or other controls but tab.
bool IsValidHeaderValue(const char* value) {
    for (const char* p = value; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

// The server frames the body itself; a plug-in's own framing would contradict it.
bool IsFramingHeader(const char* name) {
    return strcasecmp(name, "Content-Length") == 0 || strcasecmp(name, "Transfer-Encoding") == 0 ||
           strcasecmp(name, "Connection") == 0;
}

}  // namespace

HttpRequestAdapter::HttpRequestAdapter(const std::string& method, const std::string& path, const std::string& target)
    : m_path(path), m_target(target), m_skip(method != "GET" && method != "HEAD") {}

const char* HttpRequestAdapter::GetPath() { return m_path.c_str(); }

int32_t HttpRequestAdapter::ShouldSkip() { return m_skip ? 1 : 0; }

const char* HttpRequestAdapter::GetParam(const char* pszName) {
    if (!pszName) return nullptr;
    if (!m_params) m_params = ParseQuery(QueryOf(m_target));
    const std::string* value = FindFirst(*m_params, pszName);
    return value ? value->c_str() : nullptr;
}

int32_t HttpRequestAdapter::Unused3() { return 0; }

int32_t HttpRequestAdapter::SetHeader(const char* pszName, const char* pszValue) {
    if (!IsValidHeaderName(pszName) || !pszValue || !IsValidHeaderValue(pszValue) || IsFramingHeader(pszName))
        return 0;
    for (auto& [name, value] : m_headers) {
        if (strcasecmp(name.c_str(), pszName) == 0) {
            value = pszValue;
            return 1;
        }
    }
    m_headers.emplace_back(pszName, pszValue);
    return 1;
}

int32_t HttpRequestAdapter::WriteBody(const void* pData, uint32_t cbData) {
    if (!pData && cbData != 0) return 0;
    if (cbData != 0) m_body.append(static_cast<const char*>(pData), cbData);
    m_bodyWritten = true;
    return 1;
}

int32_t HttpRequestAdapter::SetStatus(uint32_t dwStatus) {
    // Only final statuses: an interim 1xx cannot end a response.
    if (dwStatus < 200 || dwStatus > 599) return 0;
    m_status = dwStatus;
    return 1;
}

}  // namespace kxhost
