// A helper binary in a process of its own, its stdin and stdout on pipes:
// the test sends it command lines and reads its answers line by line, or
// lets it run and signals and waits for it. The one child-process wrapper
// of the tests: whatever happens to the test, the process is killed and
// reaped with its owner.
#ifndef KX_TESTS_SUPPORT_HELPERPROCESS_H
#define KX_TESTS_SUPPORT_HELPERPROCESS_H

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/Waiting.h"

namespace kxtest {

struct HelperOptions {
    // Not -1: the helper runs as that user, with the group of the same
    // number and no supplementary groups (exit code 126 when the switch fails).
    uid_t asUser = static_cast<uid_t>(-1);
    // How long ReadLine() waits for an answer by default.
    int replyTimeoutMs = kWaitMs;
    // Not empty: standard output and error are appended to this file
    // instead (several children may share it); ReadLine() then reads nothing.
    std::string outputFile;
    // Not empty: standard error goes to this file, emptied first.
    std::string errorFile;
    // More "NAME=value" entries for the child's environment (replacing
    // those of the same name); the environment is otherwise this process's.
    std::vector<std::string> env;
};

class HelperProcess {
public:
    explicit HelperProcess(const std::string& exe, const std::vector<std::string>& args = {},
                           const HelperOptions& options = {});
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }

    // Writes the line and its newline; false when it did not all go.
    bool Send(const std::string& line);
    // The next line of output; empty when none came in time or the helper ended.
    std::string ReadLine() { return ReadLine(m_replyTimeoutMs); }
    std::string ReadLine(int timeoutMs);
    // The next line of output (without its newline); false when none came
    // in time or the helper closed its output (an empty line is true).
    bool ReadLine(std::string* line, int timeoutMs);
    // Everything the helper still writes until it closes its output.
    std::string ReadToEnd();
    // The same, but no longer than timeoutMs: what came until then.
    std::string ReadToEnd(int timeoutMs);
    // Sends one command and returns its answer (empty when it could not be sent).
    std::string Cmd(const std::string& command);

    // Without waiting: true, with the exit code, once the process has ended.
    bool Exited(int* code);
    // Without waiting: true while the process has not ended.
    bool Running();
    // Ends the input and waits: the exit code, or 128 + the signal that ended it.
    int Finish();
    // The wait status of the ended process (-1 while it has not been reaped).
    int Status() const { return m_status; }
    // Sends the signal while the process has not been reaped; false otherwise.
    bool Signal(int sig);
    // Waits for the process to end: its wait status, or -1 when it did not
    // end in time (it is then killed and reaped).
    int Wait(int timeoutMs = kWaitMs);
    // Kills the process the hard way and reaps it (nothing when it has ended).
    void Kill();

private:
    void Reaped(int status);
    // Reads what the helper wrote into the buffer; false when nothing came
    // before the deadline or the helper closed its output.
    bool Fill(std::chrono::steady_clock::time_point deadline);

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_status = -1;
    int m_code = -1;
    int m_replyTimeoutMs;
    std::string m_buffer;
};

// A helper from a full command line (argv[0] is the executable's path).
std::unique_ptr<HelperProcess> Spawn(const std::vector<std::string>& argv, const HelperOptions& options = {});

// True when the wait status is a normal exit with that code (-1: not ended).
inline bool ExitedWith(int status, int code) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

}  // namespace kxtest

#endif
