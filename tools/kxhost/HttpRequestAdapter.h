// IKXHTTPRequest over one library request: what the plug-in reads comes from
// the parsed request, what it sets is collected here and applied to the
// response once the handlers are done. Lives on the serving thread's stack
// for one dispatch, so every text handed out stays valid until then.
#ifndef KXHOST_HTTPREQUESTADAPTER_H
#define KXHOST_HTTPREQUESTADAPTER_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KXSafeCheck/KXPluginInterface.h"
#include "QueryString.h"

namespace kxhost {

class HttpRequestAdapter final : public IKXHTTPRequest {
public:
    // method: the request method; path: the decoded path without the query;
    // target: the request target as sent, for the query part.
    HttpRequestAdapter(const std::string& method, const std::string& path, const std::string& target);
    ~HttpRequestAdapter() = default;
    HttpRequestAdapter(const HttpRequestAdapter&) = delete;
    HttpRequestAdapter& operator=(const HttpRequestAdapter&) = delete;

    const char* GetPath() override;
    int32_t ShouldSkip() override;
    const char* GetParam(const char* pszName) override;
    int32_t Unused3() override;
    // Setters answer 1 when taken, 0 when refused (bad argument).
    int32_t SetHeader(const char* pszName, const char* pszValue) override;
    int32_t WriteBody(const void* pData, uint32_t cbData) override;
    int32_t SetStatus(uint32_t dwStatus) override;

    // A handler set a status or wrote a body.
    bool Answered() const { return m_status != 0 || m_bodyWritten; }
    bool Skipped() const { return m_skip; }
    // The status to send: the one set, else 200 for a written body.
    int Status() const { return m_status != 0 ? static_cast<int>(m_status) : 200; }
    const std::vector<std::pair<std::string, std::string>>& Headers() const { return m_headers; }
    std::string& Body() { return m_body; }

private:
    const std::string& m_path;
    const std::string& m_target;
    const bool m_skip;
    std::optional<QueryParams> m_params;  // parsed on the first GetParam
    std::vector<std::pair<std::string, std::string>> m_headers;
    std::string m_body;
    bool m_bodyWritten = false;
    uint32_t m_status = 0;
};

}  // namespace kxhost

#endif
