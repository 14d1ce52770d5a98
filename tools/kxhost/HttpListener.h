// The HTTP front: one event loop serving every connection (Boost.Beast over
// Asio's epoll reactor), the plug-ins' handlers on a worker pool, a cap on
// open connections, and a stop that ends within about a second whatever the
// clients do.
#ifndef KXHOST_HTTPLISTENER_H
#define KXHOST_HTTPLISTENER_H

#include <atomic>
#include <memory>
#include <string>

#include "Asio.h"
#include "ServerContext.h"
#include "WorkerPool.h"

namespace kxhost {

class HttpServerService;

class HttpListener {
public:
    HttpListener(HttpServerService& service, const ListenerSettings& settings);
    ~HttpListener();
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    // Binds the listening socket; the bound port in boundPort, or a reason in error.
    bool Bind(int& boundPort, std::string& error);
    // Serves until Stop(): then idle connections are closed at once, answers
    // of requests in flight are written, and what is left is closed after a
    // grace period; the workers are joined before it returns. False when the
    // server failed on its own.
    bool Run();
    // From any thread, also before Run(): Run() then returns at once.
    void Stop();

private:
    void Accept();
    void OnAccept(const ErrorCode& ec, tcp::socket socket);
    void BeginStop();

    asio::io_context m_io{1};
    WorkerPool m_pool;
    ServerContext m_ctx;
    tcp::acceptor m_acceptor{m_io};
    asio::steady_timer m_retryTimer{m_io};
    std::atomic<bool> m_stopRequested{false};
};

}  // namespace kxhost

#endif
