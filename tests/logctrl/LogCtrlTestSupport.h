// Shared pieces of the control block tests: a private object root and logger
// directories per test, and a helper process driven line by line.
#ifndef TESTS_LOGCTRL_LOGCTRLTESTSUPPORT_H
#define TESTS_LOGCTRL_LOGCTRLTESTSUPPORT_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Text.h"

namespace ctrltest {

// Every test gets its own KXLOG_OBJECT_ROOT (inherited by helper processes),
// so no two tests and no running system share a block.
class ObjectRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kxctrl-test-XXXXXX";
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
    // A logger directory inside the test's directory, with a "KXLogEx.ini"
    // of that text (none when text is null).
    std::string LoggerDir(const std::string& name, const char* ini) {
        const std::string dir = m_dir + "/" + name;
        std::filesystem::create_directories(dir);
        WriteIni(dir, ini);
        return dir;
    }
    static void WriteIni(const std::string& dir, const char* ini) {
        const std::string path = dir + "/KXLogEx.ini";
        if (!ini) {
            std::error_code ec;
            std::filesystem::remove(path, ec);
            return;
        }
        std::ofstream(path, std::ios::binary | std::ios::trunc) << ini;
    }
    static plat::WString W(const std::string& s) { return plat::Utf8ToUtf16(s); }

    std::string m_dir;
    std::string m_root;
};

// The helper binary, fed commands on stdin; every command answers one line.
class Child {
public:
    // uid >= 0: the helper drops to that user (and group) before anything.
    explicit Child(int uid = -1) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        const std::string uidText = std::to_string(uid);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            if (uid >= 0)
                ::execl(LOGCTRL_CHILD, LOGCTRL_CHILD, "--uid", uidText.c_str(), static_cast<char*>(nullptr));
            else
                ::execl(LOGCTRL_CHILD, LOGCTRL_CHILD, static_cast<char*>(nullptr));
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

    // Sends one command and returns its answer; empty when none came within
    // a minute (or the helper ended).
    std::string Cmd(const std::string& command) {
        const std::string line = command + "\n";
        if (::write(m_in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::string();
        return ReadLine(60000);
    }
    // Kills the process the hard way and reaps it.
    void Kill() {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

private:
    std::string ReadLine(int timeoutMs) {
        for (;;) {
            const size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            pollfd p{m_out, POLLIN, 0};
            const int r = ::poll(&p, 1, timeoutMs);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return std::string();
            char buf[512];
            const ssize_t n = ::read(m_out, buf, sizeof(buf));
            if (n <= 0) return std::string();
            m_buffer.append(buf, static_cast<size_t>(n));
        }
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
};

}  // namespace ctrltest

#endif
