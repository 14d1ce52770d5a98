// The HTTP front: the library's server with its limits, every request
// routed through the server service.
#ifndef KXHOST_HTTPLISTENER_H
#define KXHOST_HTTPLISTENER_H

#include <atomic>
#include <string>

#include <httplib.h>

namespace kxhost {

class HttpServerService;

struct ListenerSettings {
    std::string host;
    int port = 0;                 // 0: any free port
    unsigned threads = 8;
    unsigned idleTimeoutSec = 5;
};

class HttpListener {
public:
    HttpListener(HttpServerService& service, const ListenerSettings& settings);

    // Binds the listening socket; the bound port in boundPort, or a reason in error.
    bool Bind(int& boundPort, std::string& error);
    // Serves until Stop(); false when the server failed on its own.
    bool Run();
    // From any thread, also before Run(): Run() then returns at once. Returns
    // after the listening socket is closed; requests in flight still finish in Run().
    void Stop();

private:
    void Handle(const httplib::Request& req, httplib::Response& res);

    HttpServerService& m_service;
    ListenerSettings m_settings;
    httplib::Server m_server;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_listening{false};
    std::atomic<bool> m_runDone{false};
};

}  // namespace kxhost

#endif
