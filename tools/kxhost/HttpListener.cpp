#include "HttpListener.h"

#include "HttpConnection.h"

namespace kxhost {

namespace {

constexpr int kListenBacklog = 1024;
// After accept failed (out of descriptors): wait before trying again.
constexpr std::chrono::milliseconds kAcceptRetry{50};

}  // namespace

HttpListener::HttpListener(HttpServerService& service, const ListenerSettings& settings)
    : m_pool(settings.threads), m_ctx(m_io, m_pool, service, settings) {}

HttpListener::~HttpListener() { m_pool.Shutdown(); }

bool HttpListener::Bind(int& boundPort, std::string& error) {
    ErrorCode ec;
    const asio::ip::address address =
        asio::ip::make_address(m_ctx.settings.host == "localhost" ? "127.0.0.1" : m_ctx.settings.host, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(m_ctx.settings.port));
    // SO_REUSEADDR only, never SO_REUSEPORT: a second host must fail to bind
    // instead of sharing the port silently.
    if (!m_acceptor.open(endpoint.protocol(), ec) && !m_acceptor.set_option(tcp::acceptor::reuse_address(true), ec) &&
        !m_acceptor.bind(endpoint, ec) && !m_acceptor.listen(kListenBacklog, ec)) {
        boundPort = m_acceptor.local_endpoint(ec).port();
        if (!ec) return true;
    }
    error = ec.message();
    ErrorCode ignored;
    m_acceptor.close(ignored);
    return false;
}

bool HttpListener::Run() {
    if (!m_stopRequested.load()) {
        Accept();
        m_io.run();
    }
    m_pool.Shutdown();
    return true;
}

void HttpListener::Stop() {
    if (m_stopRequested.exchange(true)) return;
    asio::post(m_io, [this] { BeginStop(); });
}

void HttpListener::Accept() {
    m_acceptor.async_accept(m_io, [this](const ErrorCode& ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void HttpListener::OnAccept(const ErrorCode& ec, tcp::socket socket) {
    if (m_ctx.stopping || ec == asio::error::operation_aborted) return;
    if (ec) {
        m_retryTimer.expires_after(kAcceptRetry);
        m_retryTimer.async_wait([this](const ErrorCode& e) {
            if (!e && !m_ctx.stopping) Accept();
        });
        return;
    }
    ErrorCode ignored;
    // Answers are small and go out in one write; never wait for a delayed ACK.
    socket.set_option(tcp::no_delay(true), ignored);
    if (m_ctx.table.Full()) {
        if (HttpConnection* oldest = m_ctx.table.OldestIdle()) oldest->Close();
    }
    if (m_ctx.table.Full()) {
        socket.close(ignored);  // every connection has a request in flight
    } else {
        std::make_shared<HttpConnection>(m_ctx, std::move(socket))->Start();
    }
    Accept();
}

void HttpListener::BeginStop() {
    m_ctx.stopping = true;
    ErrorCode ignored;
    m_acceptor.close(ignored);
    m_retryTimer.cancel();
    for (HttpConnection* c : m_ctx.table.All()) c->Stop();
    if (m_ctx.table.Empty()) return;
    m_ctx.stopTimer.expires_after(kStopGrace);
    m_ctx.stopTimer.async_wait([this](const ErrorCode& ec) {
        if (ec) return;
        // Clients that do not take their answers; handlers still running keep
        // their connection until their answer was tried.
        for (HttpConnection* c : m_ctx.table.All())
            if (!c->Busy()) c->Close();
    });
}

}  // namespace kxhost
