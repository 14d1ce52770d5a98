// One client connection on the event loop: reads requests one at a time
// within their limits and deadlines, hands each complete request to the
// worker pool, writes the answers in request order (pipelined requests wait
// in the buffer), and closes after any 4xx answer, on a time-out, or when the
// host stops. Owned by the asynchronous operations it has pending; used on
// the event-loop thread only.
#ifndef KXHOST_HTTPCONNECTION_H
#define KXHOST_HTTPCONNECTION_H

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
    HttpConnection(ServerContext& context, tcp::socket socket);
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Joins the table and starts reading the first request.
    void Start();
    // Waiting for its client (before or inside a request, or lingering after
    // a closing answer): what the connection cap may close.
    bool IsIdle() const { return m_state == State::kReading || m_state == State::kLingering; }
    // The host stops: an idle connection closes now; one whose request is at a
    // worker or whose answer is being written closes after that answer.
    void Stop();
    // Its request is at a worker.
    bool Busy() const { return m_state == State::kBusy; }
    // Closes the socket and leaves the table; an answer still to come is dropped.
    void Close();

private:
    enum class State { kNew, kReading, kBusy, kWriting, kLingering, kClosed };
    using Clock = std::chrono::steady_clock;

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
    ConnectionTable::Slot m_slot{};
    State m_state = State::kNew;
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
