/*
 * Starts chromium as a child process and exchanges JSON messages with it over two pipes, one for
 * each direction. Open forks the child, waits for a page at the wanted URL scheme and attaches to
 * it; the session id it gets then addresses messages to that page, so Evaluate needs a successful
 * Open first. Both rest on Call, which sends one request, blocks until the answer with the same id
 * arrives, and keeps bytes read beyond it for the next call. Nothing here locks, so one thread at
 * a time may use an object.
 */
#include "DevToolsPage.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include <json/reader.h>
#include <json/writer.h>

namespace kxbrowser {
namespace {

using namespace std::chrono_literals;

// Generous: a loaded 2-core CI machine may start chromium slowly.
constexpr auto kCallTimeout = 120s;

std::string Compact(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// Malformed text gives an empty optional, which lets Call skip a bad message and read on.
std::optional<Json::Value> Parse(const std::string& text) {
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    Json::Value v;
    std::string err;
    if (!reader->parse(text.data(), text.data() + text.size(), &v, &err)) return std::nullopt;
    return v;
}

}  // namespace

DevToolsPage::~DevToolsPage() {
    if (m_toBrowser >= 0) {
        Call("Browser.close", Json::Value(Json::objectValue), false);
        ::close(m_toBrowser);
    }
    if (m_fromBrowser >= 0) ::close(m_fromBrowser);
    if (m_pid > 0) {
        // waitpid with WNOHANG gives 0 while the child still runs, so the loop looks every 20 ms
        // and allows chromium up to 30 s to leave by itself.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        int status = 0;
        while (::waitpid(m_pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        ::kill(-m_pid, SIGKILL);  // what is left of chromium's group
        ::waitpid(m_pid, &status, WNOHANG);
    }
}

bool DevToolsPage::Open(const std::vector<std::string>& argv, const std::string& errFile) {
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0) return m_error = "pipe", false;
    if (::pipe2(up, O_CLOEXEC) != 0) {
        ::close(down[0]);
        ::close(down[1]);
        return m_error = "pipe", false;
    }
    std::vector<std::string> args = argv;
    // Inserted just before the last argument, so the URL stays last. argv must hold at least one
    // element for end() - 1 to be valid.
    args.insert(args.end() - 1, "--remote-debugging-pipe");
    std::vector<char*> cargv;
    // The pointers lead into args, which must not change from here on. Building the array before
    // fork keeps allocation out of the child.
    for (std::string& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        const int in = ::open("/dev/null", O_RDONLY);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || err < 0) ::_exit(127);
        // fd 3 and 4 may be taken by the pipe ends themselves: move them up first.
        const int r = ::fcntl(down[0], F_DUPFD, 10);
        // F_DUPFD picks the lowest free number from 10 up, so no dup2 onto 0 to 4 can overwrite r
        // or w. The dup2 copies lack close-on-exec, which is why 3 and 4 survive execv.
        const int w = ::fcntl(up[1], F_DUPFD, 10);
        if (r < 0 || w < 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(err, 1);
        ::dup2(err, 2);
        ::dup2(r, 3);
        ::dup2(w, 4);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    ::close(down[0]);
    ::close(up[1]);
    m_toBrowser = down[1];
    m_fromBrowser = up[0];
    if (pid < 0) return m_error = "fork", false;
    m_pid = pid;

    // The page target appears once chromium has opened the URL.
    const auto deadline = std::chrono::steady_clock::now() + kCallTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::optional<Json::Value> targets = Call("Target.getTargets", Json::Value(Json::objectValue), false);
        if (!targets) return false;
        for (const Json::Value& t : (*targets)["targetInfos"]) {
            // Only the page once it is at the URL asked for (as chromium spells
            // it), not a blank one before it.
            const std::string url = t["url"].asString();
            const std::string scheme = argv.back().substr(0, argv.back().find(':') + 1);
            if (t["type"].asString() != "page" || url.compare(0, scheme.size(), scheme) != 0) continue;
            Json::Value params;
            params["targetId"] = t["targetId"];
            // Flattened sessions let Call address the page with a plain "sessionId" member beside
            // "id" and "method".
            params["flatten"] = true;
            const std::optional<Json::Value> attached = Call("Target.attachToTarget", params, false);
            if (!attached) return false;
            m_session = (*attached)["sessionId"].asString();
            return !m_session.empty() || (m_error = "no session", false);
        }
        std::this_thread::sleep_for(50ms);
    }
    return m_error = "no page target", false;
}

std::optional<Json::Value> DevToolsPage::Evaluate(const std::string& expression) {
    Json::Value params;
    params["expression"] = expression;
    params["awaitPromise"] = true;
    params["returnByValue"] = true;
    const std::optional<Json::Value> r = Call("Runtime.evaluate", params, true);
    if (!r) return std::nullopt;
    // A script that throws still gets a regular answer, so Call succeeds and the exception has to
    // be picked out here.
    if (r->isMember("exceptionDetails")) {
        m_error = "script threw: " + Compact((*r)["exceptionDetails"]);
        return std::nullopt;
    }
    // A result without a "value" member, such as undefined, comes back as JSON null inside a
    // filled optional, not as a failure.
    return (*r)["result"]["value"];
}

std::optional<Json::Value> DevToolsPage::Call(const std::string& method, const Json::Value& params, bool inPage) {
    const int id = m_nextId++;
    Json::Value msg;
    msg["id"] = id;
    msg["method"] = method;
    msg["params"] = params;
    if (inPage) msg["sessionId"] = m_session;
    const std::string bytes = Compact(msg) + '\0';
    // A pipe may take only part of a long message, so done counts what has gone out and the rest
    // follows.
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(m_toBrowser, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return m_error = "chromium closed its pipe", std::nullopt;
        done += static_cast<size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + kCallTimeout;
    for (;;) {
        // Events and answers to other calls pass by; only this call's answer counts.
        size_t end;
        while ((end = m_pending.find('\0')) != std::string::npos) {
            const std::optional<Json::Value> v = Parse(m_pending.substr(0, end));
            // Erased before the id is looked at, so skipped messages do not come up again; an
            // unfinished one stays until more bytes complete it.
            m_pending.erase(0, end + 1);
            if (!v || !v->isMember("id") || (*v)["id"].asInt() != id) continue;
            if (v->isMember("error")) return m_error = method + ": " + Compact((*v)["error"]), std::nullopt;
            return (*v)["result"];
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return m_error = method + ": no answer in time", std::nullopt;
        pollfd p{m_fromBrowser, POLLIN, 0};
        // Waits one second at most, then the deadline is checked again: with 250 ms left it waits
        // 250, with 90000 left it waits 1000.
        const int r = ::poll(&p, 1, static_cast<int>(left.count() < 1000 ? left.count() : 1000));
        if (r < 0 && errno != EINTR) return m_error = "poll", std::nullopt;
        if (r <= 0) continue;
        char buf[65536];
        const ssize_t n = ::read(m_fromBrowser, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return m_error = method + ": chromium closed its pipe", std::nullopt;
        m_pending.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace kxbrowser
