// A small blocking HTTP/1.1 client for the host tests: one request at a time
// on a kept-alive connection (or a new one each time), Content-Length bodies.
#ifndef TESTS_HOST_HTTPCLIENT_H
#define TESTS_HOST_HTTPCLIENT_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hosttest {

struct HttpResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Header names match without regard to case; "" when absent.
    std::string get_header_value(const std::string& name) const;
    size_t get_header_value_count(const std::string& name) const;
    bool has_header(const std::string& name) const { return get_header_value_count(name) != 0; }
};

using HttpResult = std::optional<HttpResponse>;

class HttpClient {
public:
    HttpClient(const std::string& host, int port) : m_host(host), m_port(port) {}
    ~HttpClient() { Disconnect(); }
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    void set_keep_alive(bool on) { m_keepAlive = on; }
    void set_read_timeout(int seconds) { m_readTimeoutMs = seconds * 1000; }
    void set_connection_timeout(int seconds) { m_connectTimeoutMs = seconds * 1000; }

    HttpResult Get(const std::string& target) { return Send("GET", target); }
    // Empty on a connection failure, a time-out or a malformed answer.
    HttpResult Send(const std::string& method, const std::string& target);

private:
    bool Connect();
    void Disconnect();
    HttpResult Exchange(const std::string& method, const std::string& target, bool& nothingCame);

    std::string m_host;
    int m_port;
    int m_fd = -1;
    bool m_keepAlive = true;
    int m_readTimeoutMs = 60000;
    int m_connectTimeoutMs = 30000;
    std::string m_pending;  // bytes read past the last answer
};

}  // namespace hosttest

#endif
