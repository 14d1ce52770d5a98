/*
 * Sends HTTP/1.1 requests over a blocking IPv4 socket and parses the answers. Send opens or reuses
 * the connection and leaves the transfer to Exchange, which writes the request, reads up to the
 * blank line and then takes Content-Length bytes as the body. Bytes received beyond that stay in
 * m_pending for the next exchange on the same connection. A failed exchange closes the socket, and
 * an m_fd of -1 makes the next Send connect again.
 */
#include "HttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace hosttest {

std::string HttpResponse::get_header_value(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    // An absent header and one with an empty value look the same here; get_header_value_count
    // tells them apart.
    return std::string();
}

size_t HttpResponse::get_header_value_count(const std::string& name) const {
    size_t count = 0;
    for (const auto& [n, v] : headers) count += strcasecmp(n.c_str(), name.c_str()) == 0 ? 1 : 0;
    return count;
}

bool HttpClient::Connect() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(m_port));
    // inet_pton takes only a numeric dotted address, so a name such as localhost fails here.
    if (inet_pton(AF_INET, m_host.c_str(), &addr.sin_addr) != 1 ||
        ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        Disconnect();
        return false;
    }
    int yes = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // Bytes left from an earlier connection would otherwise be read as the start of the next
    // answer.
    m_pending.clear();
    return true;
}

void HttpClient::Disconnect() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

HttpResult HttpClient::Send(const std::string& method, const std::string& target) {
    // Must be read before Connect, which sets m_fd.
    const bool reused = m_fd >= 0;
    if (!reused && !Connect()) return std::nullopt;
    bool nothingCame = false;
    HttpResult result = Exchange(method, target, nothingCame);
    // A kept-alive connection the server closed meanwhile: once more on a new one.
    if (!result && reused && nothingCame) {
        Disconnect();
        if (!Connect()) return std::nullopt;
        result = Exchange(method, target, nothingCame);
    }
    return result;
}

HttpResult HttpClient::Exchange(const std::string& method, const std::string& target, bool& nothingCame) {
    nothingCame = true;
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + m_host + "\r\n";
    if (!m_keepAlive) request += "Connection: close\r\n";
    if (method == "POST" || method == "PUT" || method == "PATCH") request += "Content-Length: 0\r\n";
    request += "\r\n";
    // send may take only part of the data, so the loop continues from the offset. MSG_NOSIGNAL
    // turns a closed peer into an error return instead of a SIGPIPE that would end the test
    // process.
    for (size_t off = 0; off < request.size();) {
        const ssize_t n = ::send(m_fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            Disconnect();
            return std::nullopt;
        }
        off += static_cast<size_t>(n);
    }
    // One deadline covers the head and the body together, so a slow trickle of bytes cannot extend
    // it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_readTimeoutMs);
    std::string& in = m_pending;
    auto fill = [&]() -> bool {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        pollfd p{m_fd, POLLIN, 0};
        // The time left is checked first because poll treats a negative time-out as waiting
        // forever.
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buf[16384];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        nothingCame = false;
        in.append(buf, static_cast<size_t>(n));
        return true;
    };
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) {
            Disconnect();
            return std::nullopt;
        }
    HttpResponse response;
    const std::string head = in.substr(0, headEnd);
    in.erase(0, headEnd + 4);
    size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    // The prefix is 9 characters and the status code 3, hence the minimum of 12; the number is
    // read from offset 9.
    if (statusLine.compare(0, 9, "HTTP/1.1 ") != 0 || statusLine.size() < 12) {
        Disconnect();
        return std::nullopt;
    }
    response.status = std::atoi(statusLine.c_str() + 9);
    while (lineEnd != std::string::npos) {
        const size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        // The head was cut before its final line end, so the last header has none and runs to the
        // end of the string.
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        response.headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
    // A missing header gives empty text, which strtoull turns into 0, so the body is then empty.
    const size_t length = static_cast<size_t>(std::strtoull(response.get_header_value("Content-Length").c_str(), nullptr, 10));
    // An answer to HEAD may state a length but carries no body; waiting for one would run into the
    // deadline.
    if (method != "HEAD") {
        while (in.size() < length)
            if (!fill()) {
                Disconnect();
                return std::nullopt;
            }
        response.body = in.substr(0, length);
        in.erase(0, length);
    }
    if (!m_keepAlive || strcasecmp(response.get_header_value("Connection").c_str(), "close") == 0) Disconnect();
    return response;
}

}  // namespace hosttest
