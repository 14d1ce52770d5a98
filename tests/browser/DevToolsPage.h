// A page in chromium driven over the DevTools protocol on a pipe
// (--remote-debugging-pipe: requests on fd 3, answers on fd 4, each message
// JSON ending in a NUL byte), for what a dumped DOM cannot show: clicks and
// typing.
#ifndef KX_TESTS_BROWSER_DEVTOOLSPAGE_H
#define KX_TESTS_BROWSER_DEVTOOLSPAGE_H

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

namespace kxbrowser {

class DevToolsPage {
public:
    DevToolsPage() = default;
    ~DevToolsPage();
    DevToolsPage(const DevToolsPage&) = delete;
    DevToolsPage& operator=(const DevToolsPage&) = delete;

    // Starts argv (chromium and its flags, the page's URL last) with the pipe
    // and attaches to the page. False, with the cause in error(), on failure.
    bool Open(const std::vector<std::string>& argv, const std::string& errFile);

    // The value of a script expression in the page (a promise is awaited),
    // or empty optional (see error()).
    std::optional<Json::Value> Evaluate(const std::string& expression);

    const std::string& error() const { return m_error; }

private:
    std::optional<Json::Value> Call(const std::string& method, const Json::Value& params, bool inPage);

    pid_t m_pid = -1;
    int m_toBrowser = -1;
    int m_fromBrowser = -1;
    int m_nextId = 1;
    std::string m_session;
    std::string m_pending;  // bytes read after the last whole message
    std::string m_error;
};

}  // namespace kxbrowser

#endif
