#include "HttpConnection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cstdio>

#include "HttpServerService.h"
#include "QueryString.h"
#include "ServerContext.h"

namespace kxhost {

namespace {

constexpr size_t kReadChunk = 4096;
// What the buffer may hold: a whole head and one read beyond it.
constexpr size_t kMaxBuffered = kMaxHeadBytes + kReadChunk;
// A client that goes on sending after a closing answer is cut off after this much.
constexpr size_t kMaxLingerBytes = 1024 * 1024;
// A client's fair share: answers on one connection before it is asked to
// reconnect (so that one connection never keeps a serving thread for
// itself), and answer bytes its socket may hold unsent while it queues more
// requests; past that it does not take its answers and is closed.
constexpr unsigned kMaxRequestsPerConnection = 1000;
constexpr int kMaxUnsentBytes = 256 * 1024;
// What the access log shows of a client's text at most.
constexpr size_t kMaxLoggedChars = 512;

unsigned StatusOfParseError(const ErrorCode& ec) {
    if (ec == http::error::header_limit) return 431;
    if (ec == http::error::body_limit) return 413;
    return 400;
}

// What the access log shows of a client's text: printable ASCII only.
std::string Printable(std::string_view text) {
    std::string out(text.substr(0, kMaxLoggedChars));
    for (char& c : out)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    return out;
}

std::string_view View(boost::beast::string_view text) { return std::string_view(text.data(), text.size()); }

}  // namespace

HttpConnection::HttpConnection(ServerContext& context, tcp::socket socket)
    : m_ctx(context),
      m_socket(std::move(socket)),
      m_timer(m_socket.get_executor()),
      m_slot(context.table.Add(this)) {}

HttpConnection::~HttpConnection() {
    // Every path ends in Close(); this only keeps the table sound if one did not.
    if (m_state.load() != State::kClosed) m_ctx.table.Remove(m_slot);
}

void HttpConnection::Start() {
    asio::post(m_socket.get_executor(), [self = shared_from_this()] { self->StartRequest(); });
}

bool HttpConnection::IsIdle() const {
    const State state = m_state.load(std::memory_order_relaxed);
    const bool waiting = state == State::kReading || state == State::kLingering || state == State::kNew;
    const bool pipelining = m_pipelined.load(std::memory_order_relaxed) && state != State::kClosed;
    return (waiting || pipelining) && !m_closeRequested.load(std::memory_order_relaxed);
}

void HttpConnection::RequestClose() {
    m_closeRequested.store(true, std::memory_order_relaxed);
    asio::post(m_socket.get_executor(), [self = shared_from_this()] { self->Close(); });
}

void HttpConnection::RequestStop() {
    asio::post(m_socket.get_executor(), [self = shared_from_this()] { self->Stop(); });
}

void HttpConnection::Stop() {
    const State state = m_state.load();
    if (state == State::kReading || state == State::kLingering || state == State::kNew) Close();
}

void HttpConnection::Close() {
    if (m_state.load() == State::kClosed) return;
    m_state = State::kClosed;
    ++m_timerArm;
    m_timer.cancel();
    ErrorCode ignored;
    m_socket.shutdown(tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
    if (m_ctx.table.Remove(m_slot) && m_ctx.stopping.load() && m_ctx.onDrained) m_ctx.onDrained();
}

void HttpConnection::ArmTimer(Clock::time_point when) {
    m_until = when;
    // A wait that ends sooner stays: it finds the later time and waits on.
    // So a connection moving from phase to phase re-arms the system's timer
    // about once per time-out, not twice per request.
    if (m_timerPending && m_timerAt <= when) return;
    m_timerAt = when;
    m_timerPending = true;
    const unsigned arm = ++m_timerArm;
    m_timer.expires_at(when);
    m_timer.async_wait([self = shared_from_this(), arm](const ErrorCode& ec) {
        if (arm != self->m_timerArm) return;  // a later arming took its place
        self->m_timerPending = false;
        if (ec || self->m_state == State::kClosed || self->m_until == Clock::time_point::max()) return;
        if (Clock::now() < self->m_until) {
            self->ArmTimer(self->m_until);
            return;
        }
        self->Close();  // silent too long, request too slow, or answer not taken
    });
}

void HttpConnection::StartRequest() {
    m_state = State::kReading;
    m_response.reset();
    m_parser.emplace();
    m_parser->header_limit(static_cast<uint32_t>(kMaxHeadBytes));
    m_parser->body_limit(kMaxBodyBytes);
    m_headChecked = false;
    m_head = false;
    m_method.assign(1, '-');
    m_path.assign(1, '-');
    m_requestStarted = m_buffer.size() > 0;  // a pipelined request is already here
    m_pipelined.store(m_requestStarted, std::memory_order_relaxed);
    if (m_buffer.size() == 0 && m_buffer.capacity() > 2 * kReadChunk) m_buffer.shrink_to_fit();
    if (m_requestStarted) {
        // Only a client that queues requests is asked what it left unread.
        int unsent = 0;
        if (::ioctl(m_socket.native_handle(), SIOCOUTQ, &unsent) == 0 && unsent > kMaxUnsentBytes) {
            Close();
            return;
        }
        m_deadline = Clock::now() + kRequestDeadline;
        Parse();
    } else {
        ReadMore();
    }
}

void HttpConnection::ReadMore() {
    if (m_buffer.size() >= kMaxBuffered) {
        AnswerError(431);
        return;
    }
    Clock::time_point until = Clock::now() + std::chrono::seconds(m_ctx.settings.idleTimeoutSec);
    if (m_requestStarted && m_deadline < until) until = m_deadline;
    ArmTimer(until);
    m_socket.async_read_some(m_buffer.prepare(kReadChunk),
                             [self = shared_from_this()](const ErrorCode& ec, size_t n) { self->OnRead(ec, n); });
}

void HttpConnection::OnRead(const ErrorCode& ec, size_t bytes) {
    if (m_state != State::kReading) return;
    if (ec) {
        Close();  // the client closed, or the socket failed: nobody to answer
        return;
    }
    m_buffer.commit(bytes);
    if (!m_requestStarted) {
        m_requestStarted = true;
        m_deadline = Clock::now() + kRequestDeadline;
    }
    m_ctx.table.Touch(m_slot);
    Parse();
}

void HttpConnection::Parse() {
    for (;;) {
        if (m_buffer.size() == 0) {
            ReadMore();
            return;
        }
        ErrorCode ec;
        const size_t used = m_parser->put(m_buffer.data(), ec);
        m_buffer.consume(used);
        if (ec == http::error::need_more) {
            ReadMore();
            return;
        }
        if (ec) {
            AnswerError(StatusOfParseError(ec));
            return;
        }
        if (m_parser->is_header_done() && !m_headChecked) {
            m_headChecked = true;
            const auto& req = m_parser->get();
            m_method = Printable(View(req.method_string()));
            m_path = Printable(PathOf(View(req.target())));
            if (const unsigned status = CheckHead()) {
                AnswerError(status);
                return;
            }
        }
        if (m_parser->is_done()) {
            Dispatch();
            return;
        }
    }
}

unsigned HttpConnection::CheckHead() const {
    const auto& req = m_parser->get();
    // Methods outside HTTP's own set are not requests this host understands.
    if (req.method() == http::verb::unknown) return 400;
    if (req.target().size() > kMaxLineBytes) return 414;
    size_t lines = 0;
    for (const auto& field : req) {
        if (++lines > kMaxHeaderLines) return 431;
        if (field.name_string().size() + field.value().size() + 2 > kMaxLineBytes) return 431;
    }
    // HTTP/1.1 names its host exactly once (RFC 9112, section 3.2).
    if (req.version() == 11 && req.count(http::field::host) != 1) return 400;
    // A body on a method that has none would be left in the stream as the next request.
    const bool bodyless =
        req.method() == http::verb::get || req.method() == http::verb::head || req.method() == http::verb::options;
    if (bodyless && (m_parser->chunked() || (m_parser->content_length() && *m_parser->content_length() != 0)))
        return 400;
    return 0;
}

void HttpConnection::Dispatch() {
    const auto& req = m_parser->get();
    std::string target(View(req.target()));
    std::string path = DecodePath(PathOf(target));
    // A decoded NUL would end the path the plug-ins read early: "/a%00b" is not "/a".
    if (path.find('\0') != std::string::npos) {
        AnswerError(400);
        return;
    }
    m_head = req.method() == http::verb::head;
    m_state = State::kBusy;
    m_began = Clock::now();
    m_until = Clock::time_point::max();  // a handler has no time-out; its wait, if any, finds that
    // The handlers run right here, on this serving thread: the others go on
    // serving the other connections meanwhile.
    Answer(RouteRequest(m_ctx.service, std::string(View(req.method_string())), path, target));
}

void HttpConnection::Answer(HttpAnswer answer) {
    const bool keepAlive = m_parser->get().keep_alive() && !(answer.status >= 400 && answer.status < 500) &&
                           !m_ctx.stopping.load() && ++m_requests < kMaxRequestsPerConnection;
    m_response.emplace(static_cast<http::status>(answer.status), 11);
    // A status of a plug-in's own the library has no text for goes without one.
    if (http::int_to_status(answer.status) == http::status::unknown) m_response->reason("");
    // HTTP/1.0 keeps a connection only when the answer says so.
    if (keepAlive && m_parser->get().version() == 10) m_response->set(http::field::connection, "keep-alive");
    for (const auto& [name, value] : answer.headers)
        m_response->set(boost::beast::string_view(name.data(), name.size()), value);
    const size_t length = answer.body.size();
    if (!m_head) m_response->body() = std::move(answer.body);
    m_response->content_length(length);
    Write(answer.status, keepAlive);
}

void HttpConnection::AnswerError(unsigned status) {
    m_began = Clock::now();
    m_response.emplace(static_cast<http::status>(status), 11);
    m_response->content_length(0);
    Write(status, false);
}

void HttpConnection::Write(unsigned status, bool keepAlive) {
    if (!keepAlive) m_response->set(http::field::connection, "close");
    // Every answer is for this request only: never sniffed into another type,
    // never kept by a cache (a stored signed answer could be replayed).
    m_response->set("X-Content-Type-Options", "nosniff");
    m_response->set(http::field::cache_control, "no-store");
    m_state = State::kWriting;
    ArmTimer(Clock::now() + (m_ctx.stopping.load() ? std::chrono::duration_cast<Clock::duration>(kStopWriteTimeout)
                                            : std::chrono::duration_cast<Clock::duration>(kWriteTimeout)));
    http::async_write(m_socket, *m_response,
                      [self = shared_from_this(), status, keepAlive](const ErrorCode& ec, size_t) {
                          if (!ec) self->LogAccess(status);
                          self->OnWritten(ec, keepAlive);
                      });
}

void HttpConnection::OnWritten(const ErrorCode& ec, bool keepAlive) {
    if (m_state != State::kWriting) return;
    if (ec) {
        Close();
        return;
    }
    if (!keepAlive || m_ctx.stopping.load() || m_closeRequested.load()) {
        Linger();
        return;
    }
    StartRequest();
}

void HttpConnection::Linger() {
    if (m_ctx.stopping.load() || m_closeRequested.load()) {
        Close();
        return;
    }
    m_state = State::kLingering;
    ErrorCode ignored;
    m_socket.shutdown(tcp::socket::shutdown_send, ignored);
    m_buffer.consume(m_buffer.size());
    m_lingered = 0;
    ArmTimer(Clock::now() + kLingerTime);
    m_socket.async_read_some(m_buffer.prepare(kReadChunk),
                             [self = shared_from_this()](const ErrorCode& e, size_t n) { self->OnLingerRead(e, n); });
}

void HttpConnection::OnLingerRead(const ErrorCode& ec, size_t bytes) {
    if (m_state != State::kLingering) return;
    m_lingered += bytes;
    if (ec || m_lingered > kMaxLingerBytes) {
        Close();
        return;
    }
    m_socket.async_read_some(m_buffer.prepare(kReadChunk),
                             [self = shared_from_this()](const ErrorCode& e, size_t n) { self->OnLingerRead(e, n); });
}

void HttpConnection::LogAccess(unsigned status) const {
    if (!m_ctx.settings.accessLog) return;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - m_began).count();
    std::printf("%s %s %u %lld\n", m_method.c_str(), m_path.c_str(), status, static_cast<long long>(micros));
    std::fflush(stdout);
}

}  // namespace kxhost
