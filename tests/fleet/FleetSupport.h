// Pieces of the fleet tests: a private world per test (object root,
// temporary directory, registry file, product directory, log directory),
// real child processes that are always killed and reaped, an endpoint and a
// central rsyslogd of the test's own (configuration built from the shipped
// files, own work directory, own ports on 127.0.0.1), and a reader of the
// central JSON lines that counts numbered lines.
#ifndef TESTS_FLEET_FLEETSUPPORT_H
#define TESTS_FLEET_FLEETSUPPORT_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fleet {

namespace fs = std::filesystem;

// Generous: the tests run on a loaded two-core machine, under sanitizers too.
constexpr int kWaitMs = 90000;

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Polls until the condition holds; across these process boundaries there
// is no event to wait for.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = kWaitMs, int pollMs = 50) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return true;
}

// A child process; its standard output and error are appended to a file.
class Child {
public:
    Child(const std::vector<std::string>& args, const fs::path& output) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        m_pid = ::fork();
        if (m_pid == 0) {
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (out >= 0) ::close(out);
    }
    ~Child() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            Wait(kWaitMs);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return m_pid; }
    void Signal(int sig) {
        if (m_pid > 0) ::kill(m_pid, sig);
    }
    // The wait status, or -1 when it did not end in time (it is then killed).
    int Wait(int timeoutMs = kWaitMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_pid > 0) {
            int status = 0;
            const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_pid = -1;
                return status;
            }
            if (r < 0 && errno != EINTR) {
                m_pid = -1;
                return -1;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(m_pid, SIGKILL);
                while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
                }
                m_pid = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }
    bool Running() {
        if (m_pid <= 0) return false;
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_status = status;
            m_pid = -1;
            return false;
        }
        return true;
    }

private:
    pid_t m_pid = -1;
    int m_status = -1;
};

inline bool ExitedWith(int status, int code) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

// A TCP port on 127.0.0.1 that nothing listens on right now.
inline int FreePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof(a);
    int port = -1;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

inline bool Listening(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(s);
    return ok;
}

constexpr const char* kRsyslogd = "/usr/sbin/rsyslogd";

// Empty when rsyslogd and the modules the fleet needs are installed, else
// what is missing.
inline std::string MissingRsyslog() {
    if (::access(kRsyslogd, X_OK) != 0) return "rsyslogd (Debian package rsyslog)";
    const fs::path modules = "/usr/lib/x86_64-linux-gnu/rsyslog";
    std::error_code ec;
    fs::path dir = modules;
    if (!fs::exists(dir / "imfile.so", ec)) {
        // Another architecture: find the module folder next to imfile.
        for (const char* d : {"/usr/lib/aarch64-linux-gnu/rsyslog", "/usr/lib/rsyslog"})
            if (fs::exists(fs::path(d) / "imfile.so", ec)) dir = d;
    }
    for (const char* m : {"imfile.so", "mmnormalize.so", "mmjsonparse.so"})
        if (!fs::exists(dir / m, ec)) return std::string(m) + " (Debian package rsyslog)";
    for (const char* m : {"omrelp.so", "imrelp.so"})
        if (!fs::exists(dir / m, ec)) return std::string(m) + " (Debian package rsyslog-relp)";
    return std::string();
}

// The text of a shipped configuration file with site settings replaced;
// each replaced text must occur in the file, so that a changed file fails
// the test rather than silently testing something else.
inline std::string Configure(const fs::path& shipped, const std::vector<std::pair<std::string, std::string>>& edits) {
    std::string text = ReadFile(shipped);
    EXPECT_FALSE(text.empty()) << "cannot read " << shipped;
    for (const auto& [from, to] : edits) {
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << "\"" << from << "\" is not in " << shipped;
        while (at != std::string::npos) {
            text.replace(at, from.size(), to);
            at = text.find(from, at + to.size());
        }
    }
    return text;
}

// One rsyslogd of the test: its folder holds rsyslog.conf, the included
// files, the work directory (state files, queues), the pid file and what
// the daemon prints.
class Rsyslogd {
public:
    explicit Rsyslogd(fs::path dir) : m_dir(std::move(dir)) {
        fs::create_directories(m_dir / "work");
    }
    ~Rsyslogd() { Kill(); }

    const fs::path& Dir() const { return m_dir; }
    // Adds an included file; Start() includes them in this order.
    void Include(const std::string& name, const std::string& text) {
        WriteFile(m_dir / name, text);
        m_includes.push_back(name);
    }
    // Writes rsyslog.conf (once) and starts the daemon in the foreground.
    bool Start() {
        if (!fs::exists(m_dir / "rsyslog.conf")) {
            std::string conf = "global(workDirectory=\"" + (m_dir / "work").string() + "\")\n";
            for (const std::string& name : m_includes) conf += "include(file=\"" + (m_dir / name).string() + "\")\n";
            WriteFile(m_dir / "rsyslog.conf", conf);
        }
        std::error_code ec;
        fs::remove(m_dir / "rsyslogd.pid", ec);
        m_child = std::make_unique<Child>(
            std::vector<std::string>{kRsyslogd, "-n", "-f", (m_dir / "rsyslog.conf").string(), "-i",
                                     (m_dir / "rsyslogd.pid").string()},
            m_dir / "rsyslogd.out");
        return m_child->Pid() > 0;
    }
    void Signal(int sig) {
        if (m_child) m_child->Signal(sig);
    }
    // SIGTERM and wait: rsyslogd saves its queues and read positions.
    bool Stop() {
        if (!m_child) return true;
        m_child->Signal(SIGTERM);
        const int status = m_child->Wait();
        m_child.reset();
        return ExitedWith(status, 0);
    }
    void Kill() {
        if (!m_child) return;
        m_child->Signal(SIGKILL);
        m_child->Wait();
        m_child.reset();
    }
    bool Running() { return m_child && m_child->Running(); }
    std::string Output() const { return ReadFile(m_dir / "rsyslogd.out"); }

private:
    fs::path m_dir;
    std::vector<std::string> m_includes;
    std::unique_ptr<Child> m_child;
};

// Every JSON object of the central output (all files below the folder).
inline std::vector<Json::Value> ReadCentral(const fs::path& out) {
    std::vector<Json::Value> records;
    std::error_code ec;
    if (!fs::exists(out, ec)) return records;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (const auto& e : fs::recursive_directory_iterator(out, ec)) {
        if (!e.is_regular_file()) continue;
        std::istringstream in(ReadFile(e.path()));
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            Json::Value v;
            std::string error;
            if (reader->parse(line.data(), line.data() + line.size(), &v, &error)) records.push_back(v);
            else records.push_back(Json::Value("unparsable: " + line));
        }
    }
    return records;
}

// A numbered line "fleet ID N T" of fleet_writer, from a record's message.
struct Numbered {
    int id = 0;
    int n = 0;
    unsigned long long ns = 0;
};
inline bool ParseNumbered(const std::string& msg, Numbered& out) {
    char tail = 0;
    return std::sscanf(msg.c_str(), "fleet %d %d %llu%c", &out.id, &out.n, &out.ns, &tail) == 3;
}

// What arrived of writers 1..writers with lines 1..lines each.
struct Tally {
    std::map<std::pair<int, int>, int> seen;  // (writer, line) -> times
    size_t records = 0;
    size_t raw = 0;          // records without a parsed header
    size_t duplicates = 0;   // arrivals beyond the first
    size_t missing = 0;
    std::string firstMissing;
    size_t Whole() const { return seen.size(); }
};
inline Tally Count(const std::vector<Json::Value>& records, int writers, int lines) {
    Tally t;
    t.records = records.size();
    for (const Json::Value& r : records) {
        if (!r.isObject() || !r.isMember("msg")) {
            ++t.raw;
            continue;
        }
        Numbered n;
        if (ParseNumbered(r["msg"].asString(), n)) ++t.seen[{n.id, n.n}];
    }
    for (const auto& [key, count] : t.seen)
        if (count > 1) t.duplicates += static_cast<size_t>(count - 1);
    for (int w = 1; w <= writers; ++w)
        for (int n = 1; n <= lines; ++n)
            if (!t.seen.count({w, n})) {
                if (!t.missing) t.firstMissing = "writer " + std::to_string(w) + " line " + std::to_string(n);
                ++t.missing;
            }
    return t;
}

}  // namespace fleet

#endif
