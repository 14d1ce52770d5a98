// One client connection on the event loop: reads requests one at a time
// within their limits and deadlines, runs each complete request through the
// handlers, writes the answers in request order (pipelined requests wait in
// the buffer), and closes after any 4xx answer, on a time-out, or when the
// host stops. Owned by the asynchronous operations it has pending; its work
// runs on its own strand, so on one serving thread at a time, while the
// other serving threads go on with other connections.
#ifndef KXHOST_HTTPCONNECTION_H
#define KXHOST_HTTPCONNECTION_H

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "Asio.h"
#include "ConnectionTable.h"
#include "RequestRouting.h"

namespace kxhost {

struct ServerContext;

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    // socket: its executor is the connection's strand. Joins the table.
    HttpConnection(ServerContext& context, tcp::socket socket);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Starts reading the first request (on the strand).
    void Start();
    // From any thread. Waiting for its client (before or inside a request,
    // or lingering after a closing answer), or serving a request its client
    // had queued behind another (pipelining), and not being closed: what the
    // connection cap may close. A pipelining client always has a request in
    // flight; it must not keep new clients out for that.
    bool IsIdle() const;
    // From any thread: its request is in a handler.
    bool Busy() const { return m_state.load(std::memory_order_relaxed) == State::kBusy; }
    // From any thread: closes the connection on its strand; an answer still
    // to be written is dropped.
    void RequestClose();
    // From any thread, when the host stops: an idle connection closes; one
    // in a handler or writing its answer closes after that answer.
    void RequestStop();

private:
    enum class State { kNew, kReading, kBusy, kWriting, kLingering, kClosed };
    using Clock = std::chrono::steady_clock;

    void Stop();
    void Close();
    void StartRequest();
    void ReadMore();
    void OnRead(const ErrorCode& ec, size_t bytes);
    void Parse();
    // The head is complete: its limits and framing rules; 0 when it passes.
    unsigned CheckHead() const;
    void Dispatch();
    void Answer(HttpAnswer answer);
    void AnswerError(unsigned status);
    void Write(unsigned status, bool keepAlive);
    void OnWritten(const ErrorCode& ec, bool keepAlive);
    void Linger();
    void OnLingerRead(const ErrorCode& ec, size_t bytes);
    void ArmTimer(Clock::time_point when);
    void LogAccess(unsigned status) const;

    ServerContext& m_ctx;
    tcp::socket m_socket;
    asio::steady_timer m_timer;
    unsigned m_timerArm = 0;  // an expiry of an older arming is ignored
    bool m_timerPending = false;  // a wait until m_timerAt is armed
    Clock::time_point m_timerAt;
    Clock::time_point m_until = Clock::time_point::max();  // the current phase's time-out; max(): none
    ConnectionTable::Slot m_slot;
    std::atomic<State> m_state{State::kNew};
    std::atomic<bool> m_closeRequested{false};
    std::atomic<bool> m_pipelined{false};  // the current request was queued behind the last one
    unsigned m_requests = 0;               // answered on this connection
    boost::beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::optional<http::response<http::string_body>> m_response;
    size_t m_lingered = 0;  // bytes dropped while lingering
    bool m_headChecked = false;
    bool m_requestStarted = false;  // a byte of the current request has come
    bool m_head = false;            // the current request is a HEAD
    Clock::time_point m_deadline;   // of the current request
    Clock::time_point m_began;      // the current request was complete
    std::string m_method = "-", m_path = "-";  // for the access log
};

}  // namespace kxhost

#endif
