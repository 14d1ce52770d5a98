// Runs a helper binary as a separate process to its end and collects its
// standard output and wait status.
#ifndef KX_TESTS_SUPPORT_RUNCHILD_H
#define KX_TESTS_SUPPORT_RUNCHILD_H

#include <sys/types.h>
#include <sys/wait.h>

#include <string>
#include <utility>
#include <vector>

namespace kxtest {

struct ChildResult {
    int status = -1;  // as from waitpid
    std::string out;
    bool Exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool KilledBy(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
};

struct RunOptions {
    // Runs in the child after the fork (e.g. to become traced).
    void (*beforeExec)() = nullptr;
    // Set: the caller drives the child (a tracer) until it ends and fills in
    // the status; the output is read afterwards.
    bool (*waitLoop)(pid_t, int*) = nullptr;
    // Faults in the child must reach the child's own handlers, so an address
    // sanitizer run-time in it is told to leave the fault signals alone.
    // Off for helpers whose faults the sanitizer should report as usual.
    bool faultsToChild = true;
    // More sanitizer options (":name=value").
    std::string asanExtra;
    // More "NAME=value" entries for the child's environment (replacing
    // those of the same name).
    std::vector<std::string> env;

    // For helpers that are not meant to fault: the environment as it is,
    // apart from the entries given.
    static RunOptions Plain(std::vector<std::string> env = {}) {
        RunOptions options;
        options.faultsToChild = false;
        options.env = std::move(env);
        return options;
    }
};

// args[0] is the executable's path.
ChildResult RunChild(const std::vector<std::string>& args, const RunOptions& options = {});

// The environment a child gets: this process's, with the options applied.
std::vector<std::string> ChildEnvironment(const RunOptions& options);

}  // namespace kxtest

#endif
