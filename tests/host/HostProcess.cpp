#include "HostProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace hosttest {

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

HostProcess::HostProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         const std::string& stderrFile) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    const int err = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> argStore(args);
    std::vector<char*> argv;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        if (err >= 0) dup2(err, STDERR_FILENO);
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        // The test runner may block signals; the host must start as a shell would start it.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(out[1]);
    if (err >= 0) ::close(err);
    m_stdoutFd = out[0];
}

HostProcess::~HostProcess() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_stdoutFd >= 0) ::close(m_stdoutFd);
}

int HostProcess::WaitForPort(int timeoutMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const std::string marker = "listening on http://";
    for (;;) {
        const size_t at = m_stdout.find(marker);
        const size_t eol = at == std::string::npos ? at : m_stdout.find('\n', at);
        if (eol != std::string::npos) {
            const std::string authority = m_stdout.substr(at + marker.size(), eol - at - marker.size());
            const size_t colon = authority.rfind(':');
            return colon == std::string::npos ? 0 : std::atoi(authority.c_str() + colon + 1);
        }
        pollfd p{m_stdoutFd, POLLIN, 0};
        const int ready = poll(&p, 1, RemainingMs(until));
        if (ready <= 0) return 0;
        char buf[512];
        const ssize_t n = ::read(m_stdoutFd, buf, sizeof buf);
        if (n <= 0) return 0;
        m_stdout.append(buf, static_cast<size_t>(n));
    }
}

const std::string& HostProcess::ReadStdoutToEnd(int timeoutMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd p{m_stdoutFd, POLLIN, 0};
        if (poll(&p, 1, RemainingMs(until)) <= 0) break;
        char buf[512];
        const ssize_t n = ::read(m_stdoutFd, buf, sizeof buf);
        if (n <= 0) break;
        m_stdout.append(buf, static_cast<size_t>(n));
    }
    return m_stdout;
}

bool HostProcess::Signal(int sig) { return m_pid > 0 && kill(m_pid, sig) == 0; }

int HostProcess::Wait(int timeoutMs) {
    if (m_pid <= 0) return -1;
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_pid = -1;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            m_termSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            return -1;
        }
        if (RemainingMs(until) == 0) return -1;
        // No child-exit signal to wait on portably with a time-out; poll the status.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int RunHost(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& stderrFile, std::string* stdoutText) {
    HostProcess host(args, env, stderrFile);
    host.ReadStdoutToEnd(30000);
    const int code = host.Wait(30000);
    if (stdoutText) *stdoutText = host.Stdout();
    return code;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace hosttest
