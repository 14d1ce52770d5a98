// kxhost as a child process (the shared helper process of
// support/HelperProcess.h): its stdout read for the bound address, its
// stderr kept in a file, stopped with a signal.
#ifndef TESTS_HOST_HOSTPROCESS_H
#define TESTS_HOST_HOSTPROCESS_H

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/HelperProcess.h"

namespace hosttest {

class HostProcess {
public:
    // env is added to (and overrides) the test's own environment.
    HostProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                const std::string& stderrFile);
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    bool Started() const { return m_child->Started(); }
    pid_t Pid() const { return m_child->Pid(); }
    // Waits for "listening on http://HOST:PORT"; 0 when the host ended or timed out.
    int WaitForPort(int timeoutMs = 30000);
    // Reads stdout until the host closes it (or the time-out); all of it so far.
    const std::string& ReadStdoutToEnd(int timeoutMs = 30000);
    const std::string& Stdout() const { return m_stdout; }
    bool Signal(int sig) { return m_child->Signal(sig); }
    // The exit code, or -1 on a time-out (the host is then killed) or a death
    // by signal (kept in TermSignal()).
    int Wait(int timeoutMs = 30000);
    int TermSignal() const { return m_termSignal; }

private:
    std::unique_ptr<kxtest::HelperProcess> m_child;  // killed with its owner while still running
    std::string m_stdout;
    int m_termSignal = 0;
};

// Runs kxhost to its end (for exits that come by themselves); the exit code.
int RunHost(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& stderrFile, std::string* stdoutText = nullptr);

}  // namespace hosttest

#endif
