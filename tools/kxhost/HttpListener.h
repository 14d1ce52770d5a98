// The HTTP front: Boost.Beast over Asio's epoll reactor. A fixed set of
// serving threads shares one event loop: each thread serves many
// connections and runs the plug-ins' handlers (the signing) for the request
// it took, so at most that many reports are built at once, while the other
// threads go on with the other connections. A cap on open connections, and
// a stop that ends within about a second whatever the clients do.
#ifndef KXHOST_HTTPLISTENER_H
#define KXHOST_HTTPLISTENER_H

#include <atomic>
#include <memory>
#include <string>

#include "Asio.h"
#include "ServerContext.h"

namespace kxhost {

class HttpServerService;

class HttpListener {
public:
    HttpListener(HttpServerService& service, const ListenerSettings& settings);
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    // Binds the listening socket; the bound port in boundPort, or a reason in error.
    bool Bind(int& boundPort, std::string& error);
    // Serves on the calling thread and threads - 1 more until Stop(): then
    // idle connections are closed at once, answers of requests in flight are
    // written, and what is left is closed after a grace period; every serving
    // thread has ended when it returns. False when the server failed on its own.
    bool Run();
    // From any thread, also before Run(): Run() then returns at once.
    void Stop();

private:
    void Accept();
    void OnAccept(const ErrorCode& ec, tcp::socket socket);
    // A new connection joins, or is closed when every slot is taken by one
    // the cap may not close.
    void Admit(tcp::socket socket);
    void BeginStop();

    asio::io_context m_io;
    ServerContext m_ctx;
    // The acceptor and the listener's timers are used on this strand only.
    asio::strand<asio::io_context::executor_type> m_strand;
    tcp::acceptor m_acceptor;
    asio::steady_timer m_retryTimer;
    asio::steady_timer m_stopTimer;
    std::atomic<bool> m_stopRequested{false};
};

}  // namespace kxhost

#endif
