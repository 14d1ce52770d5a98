#include "HttpListener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "HttpRequestAdapter.h"
#include "HttpServerService.h"
#include "WorkerPool.h"

namespace kxhost {

namespace {

constexpr size_t kMaxBodyBytes = 64 * 1024;
constexpr size_t kQueuedPerThread = 16;
constexpr size_t kKeepAliveRequests = 100;
constexpr time_t kWriteTimeoutSec = 5;

}  // namespace

HttpListener::HttpListener(HttpServerService& service, const ListenerSettings& settings)
    : m_service(service), m_settings(settings) {
    const size_t threads = m_settings.threads;
    m_server.new_task_queue = [threads] { return new WorkerPool(threads, threads * kQueuedPerThread); };
    // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, which would
    // let a second host share the port silently instead of failing to bind.
    m_server.set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // Accepted connections inherit it: small responses go out in two
        // writes (head, body) and would otherwise wait for a delayed ACK.
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    });
    m_server.set_keep_alive_timeout(m_settings.idleTimeoutSec);
    m_server.set_keep_alive_max_count(kKeepAliveRequests);
    m_server.set_read_timeout(m_settings.idleTimeoutSec, 0);
    m_server.set_write_timeout(kWriteTimeoutSec, 0);
    m_server.set_payload_max_length(kMaxBodyBytes);
    // No exception text of a handler leaves the host.
    m_server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.headers.clear();
        res.body.clear();
    });
    // Requests without a body are answered here, before the library's routing
    // (whose regular expressions are not needed for a table of exact paths).
    // The library reads a body only for methods that usually carry one and
    // refuses those without any length; a GET with a body would leave it
    // unread in the stream. Both are settled here.
    m_server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        const bool framed = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
        const bool bodyless = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
        if (bodyless && framed && req.get_header_value("Content-Length") != "0") {
            res.status = 400;
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!framed || bodyless) {
            Handle(req, res);  // no length and not chunked: the body is empty
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
    // Requests that carry a body come here, after the library has read it
    // (bounded), so keep-alive framing stays intact.
    m_server.Post(".*", handler);
    m_server.Put(".*", handler);
    m_server.Patch(".*", handler);
    m_server.Delete(".*", handler);
}

bool HttpListener::Bind(int& boundPort, std::string& error) {
    errno = 0;
    bool ok;
    if (m_settings.port == 0) {
        const int port = m_server.bind_to_any_port(m_settings.host);
        ok = port > 0;
        boundPort = port;
    } else {
        ok = m_server.bind_to_port(m_settings.host, m_settings.port);
        boundPort = m_settings.port;
    }
    if (!ok) error = errno != 0 ? std::strerror(errno) : "address not available";
    return ok;
}

bool HttpListener::Run() {
    bool ok = true;
    // Publishes the bound socket to the thread that will stop the server.
    m_listening.store(true, std::memory_order_release);
    if (!m_stopRequested.load()) ok = m_server.listen_after_bind();
    m_runDone.store(true);
    return ok || m_stopRequested.load();
}

void HttpListener::Stop() {
    m_stopRequested.store(true);
    // The library ignores a stop before its loop runs; wait for the loop (or
    // for Run to have seen the request) so the stop is never lost.
    while (!(m_listening.load(std::memory_order_acquire) && m_server.is_running()) && !m_runDone.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    m_server.stop();
}

void HttpListener::Handle(const httplib::Request& req, httplib::Response& res) {
    // A decoded NUL would end the path the plug-ins read early: "/a%00b" is not "/a".
    if (req.path.find('\0') != std::string::npos) {
        res.status = 400;
        return;
    }
    HttpRequestAdapter request(req.method, req.path, req.target);
    m_service.Dispatch(request);
    if (request.Answered()) {
        res.status = request.Status();
        for (const auto& [name, value] : request.Headers()) res.set_header(name.c_str(), value);
        res.body = std::move(request.Body());
    } else if (request.Skipped()) {
        res.status = 405;
        res.set_header("Allow", "GET, HEAD");
    } else {
        res.status = 404;
    }
}

}  // namespace kxhost
