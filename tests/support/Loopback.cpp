#include "support/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "support/Waiting.h"

namespace kxtest {

namespace {

sockaddr_in LoopbackAddress(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// Waits for the socket to become readable; false on the time-out.
bool Readable(int fd, std::chrono::steady_clock::time_point until) {
    for (;;) {
        // Worked out on each pass, so an interrupted poll does not start the full time-out again.
        const int left = MsLeft(until);
        if (left == 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

}  // namespace

// Binding to port 0 lets the kernel choose a port, and getsockname tells which. The socket is
// closed before the return, so the port is not reserved: another process may take it before the
// caller binds it.
int FreePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a = LoopbackAddress(0);
    socklen_t len = sizeof(a);
    int port = -1;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// Makes a real connection and drops it at once, so the server under test sees one extra client.
bool Listening(int port) {
    const int fd = ConnectLoopback(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

int ConnectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in a = LoopbackAddress(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE could
// end the test process.
bool SendAll(int fd, const std::string& bytes) {
    for (size_t off = 0; off < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // a server may close on an oversized request mid-way
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string ReadUntilClosed(int fd, int timeoutMs, bool* closed) {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (fd >= 0 && Readable(fd, until)) {
        char buf[8192];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // A peer's close makes the socket readable with 0 bytes. A receive error, such as a reset,
        // is reported as closed too.
        if (n <= 0) {
            if (closed) *closed = true;
            return text;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    if (closed) *closed = false;
    return text;
}

std::string ReadResponseHead(int fd, int timeoutMs) {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // A byte at a time: what follows the head stays in the socket.
    while (fd >= 0 && text.find("\r\n\r\n") == std::string::npos && Readable(fd, until)) {
        char c;
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        // On a close or an error the part of the head received so far is returned.
        if (n != 1) break;
        text.push_back(c);
    }
    return text;
}

LoopbackConnection::~LoopbackConnection() {
    if (m_fd >= 0) ::close(m_fd);
}

}  // namespace kxtest
