// Pieces of the end-to-end tests: a private world per test (object root,
// temporary directory, registry file, product directory with its
// "KXLogEx.ini", log directory) and real child processes that are always
// killed and reaped.
#ifndef TESTS_MONITOR_MONITORTESTSUPPORT_H
#define TESTS_MONITOR_MONITORTESTSUPPORT_H

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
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
#include <vector>

namespace montest {

namespace fs = std::filesystem;

// Generous: the tests run on a loaded two-core machine, under sanitizers too.
constexpr int kWaitMs = 60000;

// A child process with its standard output on a pipe.
class Process {
public:
    explicit Process(const std::vector<std::string>& args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        m_out = out[0];
    }
    ~Process() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            Reap();
        }
        if (m_out >= 0) ::close(m_out);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return m_pid; }

    // The next line of output; empty when none came in time or the child ended.
    std::string ReadLine(int timeoutMs = kWaitMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::string();
            pollfd p{m_out, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return std::string();
            char buf[1024];
            const ssize_t n = ::read(m_out, buf, sizeof(buf));
            if (n <= 0) return std::string();
            m_buffer.append(buf, static_cast<size_t>(n));
        }
    }
    // Everything the child writes until it closes its output.
    std::string ReadAll() {
        std::string all = m_buffer;
        m_buffer.clear();
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(m_out, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            all.append(buf, static_cast<size_t>(n));
        }
        return all;
    }

    void Signal(int sig) {
        if (m_pid > 0) ::kill(m_pid, sig);
    }
    // Waits for the child to end; the wait status, or -1 when it did not end
    // in time (it is then killed).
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
                Reap();
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

private:
    void Reap() {
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }

    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
};

inline bool ExitedWith(int status, int code) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

struct RunResult {
    int status = -1;
    std::string out;
    bool Ok() const { return ExitedWith(status, 0); }
};

// Runs a child to its end and collects its output.
inline RunResult RunChild(const std::vector<std::string>& args) {
    Process p(args);
    RunResult r;
    r.out = p.ReadAll();
    r.status = p.Wait();
    return r;
}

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

// Polls a condition of the file system or of another process until it holds;
// there is no event to wait for across these process boundaries.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The text of a log file without its byte order mark.
inline std::string LogBody(const std::string& file) {
    if (file.size() >= 3 && file.compare(0, 3, "\xEF\xBB\xBF") == 0) return file.substr(3);
    return file;
}

// One test's private world. The children inherit the settings.
class MonitorWorld : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kxmon-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        m_product = m_root / "product";
        m_logs = m_root / "logs";
        fs::create_directories(m_product);
        fs::create_directories(m_root / "tmp");
        fs::create_directories(m_root / "objects");
        m_registry = m_root / "registry.ini";
        WriteFile(m_registry, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvarn\\Wendrix]\nInstallDir=" + m_product.string() + "\n");
        ::setenv("KXLOG_OBJECT_ROOT", (m_root / "objects").c_str(), 1);
        ::setenv("TMPDIR", (m_root / "tmp").c_str(), 1);
        ::setenv("KX_REGISTRY_FILE", m_registry.c_str(), 1);
        m_report = m_root / "report.txt";
    }
    void TearDown() override {
        ::unsetenv("KXLOG_OBJECT_ROOT");
        ::unsetenv("TMPDIR");
        ::unsetenv("KX_REGISTRY_FILE");
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    // "KXLogEx.ini" with SavePath into this test's log directory and the
    // given [Local] lines.
    void WriteConfig(const std::string& localLines) {
        WriteFile(m_product / "KXLogEx.ini",
                  "[Default]\nSavePath=" + m_logs.string() + "\n[Local]\n" + localLines);
    }
    std::string Config() const { return ReadFile(m_product / "KXLogEx.ini"); }

    std::vector<std::string> Kxlog(std::vector<std::string> args) const {
        args.insert(args.begin(), KXLOG_BIN);
        return args;
    }
    // A running "kxlog monitor" that has announced itself.
    std::unique_ptr<Process> StartMonitor(const std::string& token = "1") {
        auto p = std::make_unique<Process>(Kxlog({"monitor", "--token", token}));
        const std::string line = p->ReadLine();
        EXPECT_EQ(line, "monitor started");
        const std::string dir = p->ReadLine();
        EXPECT_EQ(dir, "log directory: " + m_logs.string() + "/");
        return p;
    }
    // A running monitor with the reporting test extension.
    std::unique_ptr<Process> StartReportingMonitor() {
        auto p = std::make_unique<Process>(std::vector<std::string>{
            MONITOR_EXT_HELPER, "Global\\Ondrevel{A70D9820-8CAC-4a7d-BE89-93C635017BBC}", m_product.string(),
            m_report.string()});
        EXPECT_EQ(p->ReadLine(), "monitor started");
        return p;
    }
    RunResult Write(const std::string& message, std::vector<std::string> options = {}) {
        options.insert(options.begin(), "write");
        options.push_back(message);
        return RunChild(Kxlog(options));
    }

    std::vector<fs::path> LogFiles(const std::string& ext = ".log") const {
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(m_logs, ec))
            if (e.is_regular_file() && e.path().extension() == ext) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        return files;
    }
    std::string AllLogText() const {
        std::string all;
        for (const fs::path& f : LogFiles()) all += LogBody(ReadFile(f));
        return all;
    }
    std::vector<std::string> Reports() const {
        std::vector<std::string> lines;
        std::istringstream in(ReadFile(m_report));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    std::map<std::string, std::string> Status() const {
        std::map<std::string, std::string> fields;
        std::istringstream in(RunChild(Kxlog({"status"})).out);
        for (std::string l; std::getline(in, l);) {
            const size_t eq = l.find('=');
            if (eq != std::string::npos) fields[l.substr(0, eq)] = l.substr(eq + 1);
        }
        return fields;
    }

    fs::path m_root, m_product, m_logs, m_registry, m_report;
};

// The lines of a text split at CR LF; a final piece without CR LF is kept.
inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t crlf = text.find("\r\n", start);
        if (crlf == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, crlf - start));
        start = crlf + 2;
    }
    return lines;
}


}  // namespace montest

#endif
