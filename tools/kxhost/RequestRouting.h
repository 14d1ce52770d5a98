// One request through the plug-ins' handlers to the answer the host sends:
// the handler's status, headers and body, else 405 (with "Allow") for a
// method other than GET and HEAD, else 404.
#ifndef KXHOST_REQUESTROUTING_H
#define KXHOST_REQUESTROUTING_H

#include <string>
#include <utility>
#include <vector>

namespace kxhost {

class HttpServerService;

struct HttpAnswer {
    unsigned status = 404;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// method as sent; path decoded, without the query; target as sent.
HttpAnswer RouteRequest(const HttpServerService& service, const std::string& method, const std::string& path,
                        const std::string& target);

}  // namespace kxhost

#endif
