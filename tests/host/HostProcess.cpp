/*
 * Starts a child process, learns its port from its stdout, and turns its end into an exit code or
 * a signal number. WaitForPort and ReadStdoutToEnd consume one stream and append to the same
 * m_stdout, so text read while looking for the port is still there at the end. RunHost chains the
 * steps for a child that exits by itself.
 */
#include "HostProcess.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>

#include "support/Waiting.h"

namespace hosttest {

namespace {

kxtest::HelperOptions Options(const std::map<std::string, std::string>& env, const std::string& stderrFile) {
    kxtest::HelperOptions options;
    options.errorFile = stderrFile;
    for (const auto& [name, value] : env) options.env.push_back(name + "=" + value);
    return options;
}

}  // namespace

HostProcess::HostProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         const std::string& stderrFile)
    : m_child(kxtest::Spawn(args, Options(env, stderrFile))) {}

int HostProcess::WaitForPort(int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const std::string marker = "listening on http://";
    for (std::string line;;) {
        const int left = kxtest::MsLeft(until);
        if (left == 0 || !m_child->ReadLine(&line, left)) return 0;
        m_stdout += line + "\n";
        const size_t at = line.find(marker);
        if (at == std::string::npos) continue;
        const std::string authority = line.substr(at + marker.size());
        // The last colon is taken, so an IPv6 authority works too: "[::1]:8080" gives 8080.
        const size_t colon = authority.rfind(':');
        return colon == std::string::npos ? 0 : std::atoi(authority.c_str() + colon + 1);
    }
}

const std::string& HostProcess::ReadStdoutToEnd(int timeoutMs) {
    m_stdout += m_child->ReadToEnd(timeoutMs);
    return m_stdout;
}

int HostProcess::Wait(int timeoutMs) {
    const int status = m_child->Wait(timeoutMs);
    if (status < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A time-out returned above without touching m_termSignal, so a nonzero value tells a death by
    // signal from a time-out.
    m_termSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return -1;
}

int RunHost(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& stderrFile, std::string* stdoutText) {
    HostProcess host(args, env, stderrFile);
    // Stdout is drained before the wait, since a child blocked on unread output could not exit.
    host.ReadStdoutToEnd(30000);
    const int code = host.Wait(30000);
    if (stdoutText) *stdoutText = host.Stdout();
    return code;
}

}  // namespace hosttest
