// Runs a helper binary as a separate process and collects its standard output
// and wait status. Faults in a child must reach the child's own handlers, so
// an address sanitizer run-time in the child is told to leave the fault
// signals alone.
#ifndef KX_TESTS_CHILDPROCESS_H
#define KX_TESTS_CHILDPROCESS_H

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace kxtest {

struct ChildResult {
    int status = -1;  // as from waitpid
    std::string out;
    bool Exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool KilledBy(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
};

inline std::vector<std::string> ChildEnvironment(const std::string& asanExtra) {
    std::vector<std::string> env;
    std::string asan;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        if (kv.rfind("ASAN_OPTIONS=", 0) == 0) asan = kv.substr(13);
        else env.push_back(kv);
    }
    if (!asan.empty()) asan += ":";
    asan += "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0" + asanExtra;
    env.push_back("ASAN_OPTIONS=" + asan);
    return env;
}

// beforeExec runs in the child after fork (e.g. to become traced); asanExtra
// adds sanitizer options (":name=value").
inline ChildResult RunChild(const std::vector<std::string>& args, void (*beforeExec)() = nullptr,
                            bool (*waitLoop)(pid_t, int*) = nullptr, const std::string& asanExtra = "") {
    ChildResult result;
    std::vector<std::string> envStore = ChildEnvironment(asanExtra);
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : envStore) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return result;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        if (beforeExec) beforeExec();
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return result;
    }
    if (waitLoop) {
        // The caller drives the child (a tracer); output is read afterwards.
        waitLoop(pid, &result.status);
    }
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (!waitLoop)
        while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
        }
    return result;
}

}  // namespace kxtest

#endif
