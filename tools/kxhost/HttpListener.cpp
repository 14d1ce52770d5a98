#include "HttpListener.h"

#include <thread>
#include <vector>

#include "HttpConnection.h"

namespace kxhost {

namespace {

constexpr int kListenBacklog = 1024;
// After accept failed (out of descriptors): wait before trying again.
constexpr std::chrono::milliseconds kAcceptRetry{50};
// Connections taken from the listen queue per pass of the event loop: a
// queue that reconnecting clients keep full still lets new ones in.
constexpr int kAcceptBatch = 64;

}  // namespace

HttpListener::HttpListener(HttpServerService& service, const ListenerSettings& settings)
    : m_io(static_cast<int>(settings.threads)),
      m_ctx(m_io, service, settings),
      m_strand(asio::make_strand(m_io)),
      m_acceptor(m_strand),
      m_retryTimer(m_strand),
      m_stopTimer(m_strand) {
    m_ctx.onDrained = [this] { asio::post(m_strand, [this] { m_stopTimer.cancel(); }); };
}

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
        // Batches are taken without waiting (Admit's loop in OnAccept).
        if (!ec) m_acceptor.non_blocking(true, ec);
        if (!ec) return true;
    }
    error = ec.message();
    ErrorCode ignored;
    m_acceptor.close(ignored);
    return false;
}

bool HttpListener::Run() {
    if (m_stopRequested.load()) return true;
    asio::post(m_strand, [this] { Accept(); });
    std::vector<std::thread> others;
    for (unsigned i = 1; i < m_ctx.settings.threads; ++i) others.emplace_back([this] { m_io.run(); });
    m_io.run();
    for (std::thread& t : others) t.join();
    return true;
}

void HttpListener::Stop() {
    if (m_stopRequested.exchange(true)) return;
    asio::post(m_strand, [this] { BeginStop(); });
}

void HttpListener::Accept() {
    // Each connection gets a strand of its own.
    m_acceptor.async_accept(asio::make_strand(m_io),
                            [this](const ErrorCode& ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void HttpListener::OnAccept(const ErrorCode& ec, tcp::socket socket) {
    if (m_ctx.stopping.load() || ec == asio::error::operation_aborted) return;
    if (ec) {
        m_retryTimer.expires_after(kAcceptRetry);
        m_retryTimer.async_wait([this](const ErrorCode& e) {
            if (!e && !m_ctx.stopping.load()) Accept();
        });
        return;
    }
    Admit(std::move(socket));
    for (int i = 1; i < kAcceptBatch; ++i) {
        tcp::socket more(asio::make_strand(m_io));
        ErrorCode e;
        m_acceptor.accept(more, e);
        if (e) break;  // the queue is empty (would block), or accept failed: the next pass sees
        Admit(std::move(more));
    }
    Accept();
}

void HttpListener::Admit(tcp::socket socket) {
    ErrorCode ignored;
    // Answers are small and go out in one write; never wait for a delayed ACK.
    socket.set_option(tcp::no_delay(true), ignored);
    bool room = true;
    if (m_ctx.table.Full()) {
        if (std::shared_ptr<HttpConnection> oldest = m_ctx.table.OldestIdle()) oldest->RequestClose();
        else room = false;  // every connection has a request in flight
    }
    if (room) std::make_shared<HttpConnection>(m_ctx, std::move(socket))->Start();
    else socket.close(ignored);
}

void HttpListener::BeginStop() {
    m_ctx.stopping.store(true);
    ErrorCode ignored;
    m_acceptor.close(ignored);
    m_retryTimer.cancel();
    for (const std::shared_ptr<HttpConnection>& c : m_ctx.table.All()) c->RequestStop();
    if (m_ctx.table.Empty()) return;
    m_stopTimer.expires_after(kStopGrace);
    m_stopTimer.async_wait([this](const ErrorCode& ec) {
        if (ec) return;
        // Clients that do not take their answers; handlers still running keep
        // their connection until their answer was tried.
        for (const std::shared_ptr<HttpConnection>& c : m_ctx.table.All())
            if (!c->Busy()) c->RequestClose();
    });
}

}  // namespace kxhost
