// A stand-in for a host on a free loopback port, as a middle man between the
// page and the real host would be: every GET is answered with what the
// handler makes of its request target (status 200, a script; a text that
// starts "HTTP/1." is sent as the whole answer). Plus the
// plain HTTP/1.0 GET the handlers use to ask the real host.
#ifndef KX_TESTS_BROWSER_FAKEHOST_H
#define KX_TESTS_BROWSER_FAKEHOST_H

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kxbrowser {

class FakeHost {
public:
    using Handler = std::function<std::string(const std::string& target)>;

    explicit FakeHost(Handler handler);
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    // "http://127.0.0.1:PORT", or empty when no port could be bound.
    const std::string& url() const { return m_url; }

private:
    void Accept();
    void Serve(int fd);

    Handler m_handler;
    int m_listen = -1;
    std::string m_url;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptor;
    std::vector<std::thread> m_connections;  // touched by the acceptor thread only
};

// The body of GET baseUrl + target ("http://127.0.0.1:PORT", "/path?query"),
// or empty optional when the host cannot be reached or gives no HTTP answer.
std::optional<std::string> HttpGet(const std::string& baseUrl, const std::string& target);

// The raw value of name=value in the target's query; empty when absent.
std::string QueryValue(const std::string& target, const std::string& name);

}  // namespace kxbrowser

#endif
