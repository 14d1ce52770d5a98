// A /safe/check request for helper processes that load the plug-in: the
// query parameters it is given, and the body the handler writes. (The
// plug-in host tests use their own recording request.)
#ifndef TESTS_PLUGIN_CHECKREQUEST_H
#define TESTS_PLUGIN_CHECKREQUEST_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "KXSafeCheck/KXPluginInterface.h"

namespace plugintest {

class CheckRequest : public IKXHTTPRequest {
public:
    explicit CheckRequest(std::map<std::string, std::string> params = {}) : m_params(std::move(params)) {}
    const char* GetPath() override { return "/safe/check"; }
    int32_t ShouldSkip() override { return 0; }
    const char* GetParam(const char* name) override {
        auto it = m_params.find(name);
        return it == m_params.end() ? nullptr : it->second.c_str();
    }
    int32_t Unused3() override { return 0; }
    int32_t SetHeader(const char*, const char*) override { return 0; }
    int32_t WriteBody(const void* data, uint32_t size) override {
        body.assign(static_cast<const char*>(data), size);
        return 0;
    }
    int32_t SetStatus(uint32_t) override { return 0; }

    std::string body;

private:
    std::map<std::string, std::string> m_params;
};

}  // namespace plugintest

#endif
