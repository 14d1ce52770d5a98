/*
 * Runs a program as a child with its stdin and stdout on pipes and keeps its pid until waitpid has
 * collected it. Output travels from poll and read in Fill() into m_buffer, where ReadLine() cuts
 * off lines and ReadToEnd() takes what remains. A positive m_pid means that a child is still to be
 * collected; Exited(), Finish() and Kill() do that and store the result through Reaped(), so later
 * calls answer from the stored values. After Finish() the input is closed and Send() fails.
 */
#include "support/HelperProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "support/RunChild.h"

namespace kxtest {

HelperProcess::HelperProcess(const std::string& exe, const std::vector<std::string>& args,
                             const HelperOptions& options)
    : m_replyTimeoutMs(options.replyTimeoutMs) {
    // Close-on-exec keeps these ends out of other programs the tests start: one holding the write
    // end of this helper's stdin would keep it from seeing the end of input in Finish(). dup2
    // clears the flag on the copies at 0, 1 and 2.
    int in[2], out[2];
    // A failure leaves m_pid, m_in and m_out at -1, so Started() is false and sends and reads fail
    // at once.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    int file = -1, err = -1;
    if (!options.outputFile.empty())
        file = ::open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (!options.errorFile.empty())
        err = ::open(options.errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Built before the fork: the child only makes async-signal-safe calls.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> envStore = ChildEnvironment(RunOptions::Plain(options.env));
    std::vector<char*> envp;
    for (const std::string& e : envStore) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const uid_t uid = options.asUser;
    m_pid = ::fork();
    if (m_pid == 0) {
        // The groups go first: after setuid to an ordinary user the process may no longer change
        // them.
        if (uid != static_cast<uid_t>(-1) &&
            (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
            ::_exit(126);
        ::dup2(in[0], 0);
        ::dup2(file >= 0 ? file : out[1], 1);
        if (file >= 0) ::dup2(file, 2);
        if (err >= 0) ::dup2(err, 2);
        // The test runner may block signals; the helper starts as a shell would start it.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (file >= 0) ::close(file);
    if (err >= 0) ::close(err);
    if (m_pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return;
    }
    m_in = in[1];
    m_out = out[0];
}

HelperProcess::~HelperProcess() {
    Kill();
    if (m_in >= 0) ::close(m_in);
    if (m_out >= 0) ::close(m_out);
}

bool HelperProcess::Send(const std::string& line) {
    if (m_in < 0) return false;
    const std::string s = line + "\n";
    size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::write(m_in, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string HelperProcess::ReadLine(int timeoutMs) {
    std::string line;
    return ReadLine(&line, timeoutMs) ? line : std::string();
}

// Searches the buffer before reading, since one read may bring several lines: after "a\nb\nc" the
// calls give "a" and "b", while "c" waits for its newline or for ReadToEnd().
bool HelperProcess::ReadLine(std::string* line, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const size_t nl = m_buffer.find('\n');
        if (nl != std::string::npos) {
            line->assign(m_buffer, 0, nl);
            m_buffer.erase(0, nl + 1);
            return true;
        }
        if (!Fill(deadline)) return false;
    }
}

std::string HelperProcess::ReadToEnd() {
    while (Fill(std::chrono::steady_clock::time_point::max())) {
    }
    std::string rest;
    rest.swap(m_buffer);
    return rest;
}

std::string HelperProcess::ReadToEnd(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Fill(deadline)) {
    }
    std::string rest;
    rest.swap(m_buffer);
    return rest;
}

// Appends at most one chunk per call. The time left is worked out anew after an interrupted call,
// so signals do not prolong the wait. A closed output also wakes poll, and read then returns 0.
bool HelperProcess::Fill(std::chrono::steady_clock::time_point deadline) {
    while (m_out >= 0) {
        const int left = MsLeft(deadline);
        if (left == 0) return false;
        pollfd p{m_out, POLLIN, 0};
        const int r = ::poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[4096];
        const ssize_t n = ::read(m_out, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        m_buffer.append(buf, static_cast<size_t>(n));
        return true;
    }
    return false;
}

std::string HelperProcess::Cmd(const std::string& command) {
    if (!Send(command)) return std::string();
    return ReadLine();
}

// Clearing m_pid keeps later signals from a pid the system may have reused. Exit code 3 gives
// m_code 3; an end by SIGKILL (9) gives 128 + 9 = 137.
void HelperProcess::Reaped(int status) {
    m_pid = -1;
    m_status = status;
    m_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool HelperProcess::Exited(int* code) {
    if (m_pid > 0) {
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r < 0 && errno != EINTR) {
            m_pid = -1;  // not ours to wait for any more; Status() stays -1
        } else {
            if (r != m_pid) return false;
            Reaped(status);
        }
    }
    *code = m_code;
    return true;
}

int HelperProcess::Finish() {
    // Closed first, because a helper that reads until end of input would otherwise not end, and
    // the wait below has no time limit.
    if (m_in >= 0) ::close(m_in);
    m_in = -1;
    if (m_pid > 0) {
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0) {
            if (errno != EINTR) {
                m_pid = -1;  // not ours to wait for any more; Status() stays -1
                return m_code;
            }
        }
        Reaped(status);
    }
    return m_code;
}

void HelperProcess::Kill() {
    // Never kill(-1, ...): without a process of its own that would signal
    // every process this user may signal.
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0) {
        if (errno != EINTR) {
            m_pid = -1;
            return;
        }
    }
    Reaped(status);
}

bool HelperProcess::Running() {
    int code = 0;
    return m_pid > 0 && !Exited(&code);
}

bool HelperProcess::Signal(int sig) { return m_pid > 0 && ::kill(m_pid, sig) == 0; }

// Asks for the status before looking at the clock, so a process that has already ended is
// recognised even with a time-out of 0. On a time-out -1 is returned, while Status() gives what
// Kill() collected.
int HelperProcess::Wait(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int code = 0;
    while (m_pid > 0 && !Exited(&code)) {
        if (std::chrono::steady_clock::now() > deadline) {
            Kill();
            return -1;
        }
        // No child-exit event to wait on with a time-out; poll the status.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_status;
}

std::unique_ptr<HelperProcess> Spawn(const std::vector<std::string>& argv, const HelperOptions& options) {
    // Even an empty argv gives an object, so callers need no null check.
    if (argv.empty()) return std::make_unique<HelperProcess>(std::string());
    return std::make_unique<HelperProcess>(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), options);
}

}  // namespace kxtest
