/*
 * Wraps one request in an adapter on the stack, lets the service dispatch it, and carries the
 * outcome into the answer before the adapter goes.
 */
#include "RequestRouting.h"

#include "HttpRequestAdapter.h"
#include "HttpServerService.h"

namespace kxhost {

HttpAnswer RouteRequest(const HttpServerService& service, const std::string& method, const std::string& path,
                        const std::string& target) {
    HttpAnswer answer;
    HttpRequestAdapter request(method, path, target);
    service.Dispatch(request);
    // Tested before Skipped(), so a handler that answers a request marked to be skipped keeps its
    // answer. Headers set without an answer are dropped.
    if (request.Answered()) {
        answer.status = static_cast<unsigned>(request.Status());
        answer.headers = request.Headers();
        answer.body = std::move(request.Body());
    } else if (request.Skipped()) {
        answer.status = 405;
        answer.headers.emplace_back("Allow", "GET, HEAD");
    }
    return answer;
}

}  // namespace kxhost
