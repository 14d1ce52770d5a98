#include "CommandRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/UniqueFd.h"

extern char** environ;

namespace kxlog {

namespace {

constexpr size_t kMaxLine = 1024;

using Clock = std::chrono::steady_clock;

// Splits the command's output into lines.
class LineSplitter {
public:
    explicit LineSplitter(const OutputLine& onLine) : m_onLine(onLine) {}
    void Add(const char* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            if (data[i] == '\n') {
                Emit();
                continue;
            }
            m_line.push_back(data[i]);
            if (m_line.size() >= kMaxLine) Emit();
        }
    }
    void Finish() {
        if (!m_line.empty()) Emit();
    }

private:
    void Emit() {
        if (!m_line.empty() && m_line.back() == '\r') m_line.pop_back();
        if (m_onLine) m_onLine(m_line);
        m_line.clear();
    }
    const OutputLine& m_onLine;
    std::string m_line;
};

// Reads what is there without blocking; false at end of output.
bool ReadSome(int fd, LineSplitter& lines) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n > 0) {
            lines.Add(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;  // end of output, or an error that ends it
    }
}

void Reaped(int status, CommandResult& result) {
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

// Waits up to ms for the child; true once it has been reaped.
bool WaitChild(pid_t pid, unsigned ms, int fd, LineSplitter& lines, CommandResult& result) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    bool open = fd >= 0;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            Reaped(status, result);
            return true;
        }
        if (r < 0 && errno != EINTR) return true;  // not ours any more
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        // Output wakes the loop at once; otherwise it looks at the child
        // every 20 ms.
        const int slice = static_cast<int>(left < 20 ? left : 20);
        if (open) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, slice) > 0) open = ReadSome(fd, lines);
        } else {
            ::poll(nullptr, 0, slice);
        }
    }
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, unsigned timeoutMs, unsigned killGraceMs,
                         const OutputLine& onLine) {
    CommandResult result;
    if (argv.empty()) {
        result.error = EINVAL;
        return result;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.error = errno;
        return result;
    }
    plat::UniqueFd readEnd(fds[0]);
    plat::UniqueFd writeEnd(fds[1]);
    ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
    // The monitor blocks its stop signals in every thread; the command
    // must get them as usual, and a group of its own so that the time-out
    // reaches whatever it starts.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    writeEnd.reset();
    if (rc != 0) {
        result.error = rc;
        return result;
    }
    result.started = true;

    LineSplitter lines(onLine);
    if (!WaitChild(pid, timeoutMs, readEnd.get(), lines, result)) {
        result.timedOut = true;
        ::kill(-pid, SIGTERM);
        if (!WaitChild(pid, killGraceMs, readEnd.get(), lines, result)) {
            ::kill(-pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            Reaped(status, result);
        }
    }
    // What the command wrote just before it ended; a process it left
    // behind that keeps the pipe open is not waited for.
    ReadSome(readEnd.get(), lines);
    lines.Finish();
    return result;
}

std::string DescribeResult(const CommandResult& r) {
    if (!r.started) return std::string("could not be started: ") + std::strerror(r.error);
    if (r.timedOut) return "timed out and was stopped";
    if (r.signal) return "killed by signal " + std::to_string(r.signal);
    return "exit code " + std::to_string(r.exitCode);
}

}  // namespace kxlog
