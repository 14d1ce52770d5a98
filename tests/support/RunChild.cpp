/*
 * Runs a program to its end and returns its stdout and wait status. ChildEnvironment() builds the
 * environment from this process's own plus the options, and HelperProcess uses it as well.
 */
#include "support/RunChild.h"

#include <unistd.h>

#include <cerrno>

namespace kxtest {

std::vector<std::string> ChildEnvironment(const RunOptions& options) {
    std::vector<std::string> env;
    const bool touchAsan = options.faultsToChild || !options.asanExtra.empty();
    std::string asan;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        const size_t eq = kv.find('=');
        bool replaced = false;
        // The comparison includes the "=", so an extra "TMPDIR=/b" replaces "TMPDIR=/a" (7
        // characters compared) but not "TMPDIR2=/a".
        for (const std::string& extra : options.env)
            if (eq != std::string::npos && extra.compare(0, eq + 1, kv, 0, eq + 1) == 0) replaced = true;
        if (replaced) continue;
        // Held back so that the options can be added to the inherited value; 13 is the length of
        // "ASAN_OPTIONS=".
        if (touchAsan && kv.rfind("ASAN_OPTIONS=", 0) == 0)
            asan = kv.substr(13);
        else
            env.push_back(kv);
    }
    if (touchAsan) {
        if (options.faultsToChild) {
            if (!asan.empty()) asan += ":";
            asan += "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
        }
        // Added without a separator, so asanExtra must bring its own ":" when something stands
        // before it.
        asan += options.asanExtra;
        env.push_back("ASAN_OPTIONS=" + asan);
    }
    for (const std::string& extra : options.env) env.push_back(extra);
    return env;
}

ChildResult RunChild(const std::vector<std::string>& args, const RunOptions& options) {
    ChildResult result;
    std::vector<std::string> envStore = ChildEnvironment(options);
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : envStore) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return result;
    void (*beforeExec)() = options.beforeExec;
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
    // A given waitLoop does the waiting itself and fills in the status, so waitpid is not called
    // again below. It runs before any output is read.
    if (options.waitLoop) options.waitLoop(pid, &result.status);
    char buf[4096];
    // Without a waitLoop the output is read before waiting: a child blocked on a full pipe would
    // otherwise never end.
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (!options.waitLoop)
        while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
        }
    return result;
}

}  // namespace kxtest
