/*
 * Runs a small HTTP server on a loopback port and offers a matching GET client and a query reader.
 * The constructor binds and starts the acceptor thread, which hands each connection to a thread of
 * its own; that thread reads the request head, passes the target to the handler and sends back the
 * result. The handler can therefore run on several threads at once and must cope with that. An
 * atomic stop flag, looked at between short polls, ends the threads when the object is destroyed.
 */
#include "FakeHost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace kxbrowser {
namespace {

constexpr int kPollMs = 100;
constexpr auto kIoTimeout = std::chrono::seconds(30);  // generous: a loaded CI machine
// Checked after each read of up to 4096 bytes, so a head can reach 20480 bytes before reading
// stops.
constexpr size_t kMaxHead = 16384;

bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a peer that has gone away into an error return; otherwise SIGPIPE
        // could end the whole test process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads until the stop condition holds, the peer closes or the time is up.
template <class Done>
void ReceiveUntil(int fd, std::string& into, const std::atomic<bool>* stop, Done done) {
    // One deadline covers the whole reception, however many reads it takes. The caller is not told
    // why reading ended and must judge by the text.
    const auto deadline = std::chrono::steady_clock::now() + kIoTimeout;
    char buf[4096];
    while (!done(into) && std::chrono::steady_clock::now() < deadline && !(stop && stop->load())) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, kPollMs);
        if (r < 0 && errno != EINTR) return;
        if (r <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        into.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

FakeHost::FakeHost(Handler handler) : m_handler(std::move(handler)) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0, so the kernel picks a free one, and getsockname reads back
    // which it was.
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen, 16) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(m_listen);
        m_listen = -1;
        return;
    }
    m_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    // Started last, when the socket listens and all members exist, since Accept uses them at once.
    m_acceptor = std::thread([this] { Accept(); });
}

FakeHost::~FakeHost() {
    // The order matters: once the acceptor is joined, m_connections can no longer grow and may be
    // walked here. The socket is closed last, when no thread polls it any more.
    m_stop = true;
    if (m_acceptor.joinable()) m_acceptor.join();
    for (std::thread& t : m_connections) t.join();
    if (m_listen >= 0) ::close(m_listen);
}

void FakeHost::Accept() {
    while (!m_stop) {
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0) continue;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // A browser may open connections it never uses: each gets a thread.
        m_connections.emplace_back([this, fd] { Serve(fd); });
    }
}

void FakeHost::Serve(int fd) {
    std::string head;
    ReceiveUntil(fd, head, &m_stop,
                 [](const std::string& h) { return h.find("\r\n\r\n") != std::string::npos || h.size() > kMaxHead; });
    const size_t sp1 = head.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, which gives the 6 characters "/a?x=1".
    // Other methods get no answer, just a closed connection.
    if (head.compare(0, 4, "GET ") == 0 && sp2 != std::string::npos) {
        const std::string body = m_handler(head.substr(sp1 + 1, sp2 - sp1 - 1));
        if (body.compare(0, 7, "HTTP/1.") == 0) SendAll(fd, body);  // a whole answer of the handler's own
        else
            SendAll(fd,
                    "HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }
    ::close(fd);
}

std::optional<std::string> HttpGet(const std::string& baseUrl, const std::string& target) {
    const std::string prefix = "http://127.0.0.1:";
    if (baseUrl.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    const int port = std::atoi(baseUrl.c_str() + prefix.size());
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        SendAll(fd, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) {
        // HTTP/1.0: the answer ends where the host closes the connection.
        ReceiveUntil(fd, reply, nullptr, [](const std::string&) { return false; });
    }
    ::close(fd);
    // The status code is not looked at: the body of a 404 is returned like that of a 200. An empty
    // body gives an empty string, not an empty optional.
    const size_t body = reply.find("\r\n\r\n");
    if (reply.compare(0, 5, "HTTP/") != 0 || body == std::string::npos) return std::nullopt;
    return reply.substr(body + 4);
}

std::string QueryValue(const std::string& target, const std::string& name) {
    const size_t q = target.find('?');
    if (q == std::string::npos) return std::string();
    size_t at = q + 1;
    while (at <= target.size()) {
        size_t end = target.find('&', at);
        if (end == std::string::npos) end = target.size();
        const std::string pair = target.substr(at, end - at);
        // With "/f?a=1&b=22" and name "b", the pair "a=1" is passed over and "b=22" gives "22".
        // Comparing with the "=" included keeps "b" from matching "bc=1". The first of several
        // equal names wins, and nothing is percent-decoded.
        if (pair.compare(0, name.size() + 1, name + "=") == 0) return pair.substr(name.size() + 1);
        at = end + 1;
    }
    return std::string();
}

}  // namespace kxbrowser
