// Shared pieces of the named-object tests: a private object root per test
// and a helper process driven line by line.
#ifndef TESTS_KERNELOBJECTS_TESTSUPPORT_H
#define TESTS_KERNELOBJECTS_TESTSUPPORT_H

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kotest {

// Every test gets its own KXLOG_OBJECT_ROOT, so no two tests (and no running
// system) share an object; the helper processes inherit it.
class ObjectRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kxko-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_root = m_dir + "/objects";
        ::setenv("KXLOG_OBJECT_ROOT", m_root.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("KXLOG_OBJECT_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    std::string GlobalDir() const { return m_root + "/global"; }
    std::string UserDir() const { return m_root + "/user-" + std::to_string(::geteuid()); }

    std::string m_dir;   // the temporary directory, removed afterwards
    std::string m_root;  // the object root inside it
};

// The helper binary, fed commands on stdin; every command answers one line.
class Child {
public:
    Child() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execl(KXKO_CHILD, KXKO_CHILD, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~Child() {
        if (m_pid > 0) Kill();
        if (m_in >= 0) ::close(m_in);
        if (m_out >= 0) ::close(m_out);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return m_pid > 0; }

    void Send(const std::string& command) {
        std::string line = command + "\n";
        ssize_t n = ::write(m_in, line.data(), line.size());
        (void)n;
    }
    // The next answer; empty when none came within a minute (or the child ended).
    std::string ReadLine(int timeoutMs = 60000) {
        std::string line;
        for (;;) {
            size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            pollfd p{m_out, POLLIN, 0};
            int r = ::poll(&p, 1, timeoutMs);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return std::string();
            char buf[512];
            ssize_t n = ::read(m_out, buf, sizeof(buf));
            if (n <= 0) return std::string();
            m_buffer.append(buf, static_cast<size_t>(n));
        }
    }
    std::string Cmd(const std::string& command) {
        Send(command);
        return ReadLine();
    }
    // Kills the process the hard way and reaps it.
    void Kill() {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    // Ends the input and returns the exit status (-1 when it did not exit).
    int Finish() {
        ::close(m_in);
        m_in = -1;
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
};

}  // namespace kotest

#endif
