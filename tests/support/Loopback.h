// Raw TCP on 127.0.0.1 for the tests: a free port, whether something
// listens, and a client connection for what a well-behaved client never
// sends (the structured HTTP client is tests/host/HttpClient).
#ifndef KX_TESTS_SUPPORT_LOOPBACK_H
#define KX_TESTS_SUPPORT_LOOPBACK_H

#include <string>

namespace kxtest {

// A port on 127.0.0.1 that nothing listens on right now; -1 when none was found.
int FreePort();
// True when a connection to the port is accepted.
bool Listening(int port);

// A connected socket to 127.0.0.1:port, close-on-exec; -1 when it failed.
// The caller owns it (or hands it to a LoopbackConnection).
int ConnectLoopback(int port);
// Sends all the bytes; false when the peer closed or failed mid-way.
bool SendAll(int fd, const std::string& bytes);
// What comes until the peer closes or timeoutMs passes; closed says which.
std::string ReadUntilClosed(int fd, int timeoutMs, bool* closed = nullptr);
// Up to the end of one response head ("\r\n\r\n"), or what came in time.
std::string ReadResponseHead(int fd, int timeoutMs);

// An owned client connection.
class LoopbackConnection {
public:
    explicit LoopbackConnection(int port) : m_fd(ConnectLoopback(port)) {}
    ~LoopbackConnection();
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;

    bool Ok() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    bool Send(const std::string& bytes) { return m_fd >= 0 && SendAll(m_fd, bytes); }
    std::string ReadResponseHead(int timeoutMs) { return kxtest::ReadResponseHead(m_fd, timeoutMs); }
    std::string ReadUntilClosed(int timeoutMs, bool* closed = nullptr) {
        return kxtest::ReadUntilClosed(m_fd, timeoutMs, closed);
    }

private:
    int m_fd;
};

}  // namespace kxtest

#endif
