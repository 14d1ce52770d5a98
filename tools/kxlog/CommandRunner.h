// Runs one operator command to its end: no shell (the arguments go to the
// program as they are), standard input from /dev/null, standard output and
// error collected line by line, a bounded time-out after which the
// command's whole process group is terminated, then killed.
#ifndef TOOLS_KXLOG_COMMANDRUNNER_H
#define TOOLS_KXLOG_COMMANDRUNNER_H

#include <functional>
#include <string>
#include <vector>

namespace kxlog {

struct CommandResult {
    bool started = false;   // false: the program could not be run (see error)
    bool timedOut = false;  // the time-out ended it
    int exitCode = -1;      // exit code when it exited, else -1
    int signal = 0;         // the signal that ended it, else 0
    int error = 0;          // errno of a failed start
    bool Ok() const { return started && !timedOut && exitCode == 0; }
};

// Every line the command writes (without its line feed; a line longer than
// 1024 bytes is cut there and the rest goes on as a line of its own).
using OutputLine = std::function<void(const std::string& line)>;

// argv[0] is looked up in PATH when it has no slash. Blocks until the
// command has ended, at most timeoutMs plus a grace of killGraceMs
// between SIGTERM and SIGKILL.
CommandResult RunCommand(const std::vector<std::string>& argv, unsigned timeoutMs, unsigned killGraceMs,
                         const OutputLine& onLine);

// One line that says how a command ended ("exit code 3", "killed by signal
// 9", "timed out", "could not be started: No such file or directory").
std::string DescribeResult(const CommandResult& result);

}  // namespace kxlog

#endif
