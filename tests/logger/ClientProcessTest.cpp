// The log client in real processes: its product directory, the plug-in's
// statements reaching the shared ring, and a trigger that fires once across
// two processes.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/logger/LoggerTestSupport.h"

namespace fs = std::filesystem;

namespace {

struct Result {
    int status = -1;
    std::string out;
};

// Runs the helper with the given environment additions; returns its exit status and output.
Result RunChild(const std::map<std::string, std::string>& env, const std::vector<std::string>& args) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv;
        std::string exe = LOGGER_CHILD;
        argv.push_back(exe.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipefd[1]);
    Result r;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

class ClientProcess : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "kxclient-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        m_root = templ;
        fs::create_directories(m_root + "/product");
        fs::create_directories(m_root + "/tmp");
        fs::create_directories(m_root + "/appdata/Halvarn/ReduDiriro");
        std::ofstream(m_root + "/registry.ini")
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvarn\\Wendrix]\nInstallDir=" << m_root << "/product\n";
    }
    void TearDown() override { fs::remove_all(m_root); }

    // A private world for one child: its own objects, temp folder and registry file.
    std::map<std::string, std::string> Env(const std::string& objects, bool registry = true) {
        return {{"KXLOG_OBJECT_ROOT", m_root + "/" + objects},
                {"TMPDIR", m_root + "/tmp"},
                {"KX_REGISTRY_FILE", registry ? m_root + "/registry.ini" : m_root + "/none.ini"},
                {"KX_COMMON_APPDATA", m_root + "/appdata"},
                {"KXSAFECHECK_PRIVATE_KEY_FILE", m_root + "/damaged.pem"}};
    }
    std::string m_root;
};

TEST_F(ClientProcess, ProductDirectoryFromTheRegistryFileOrTheExecutable) {
    EXPECT_EQ(RunChild(Env("o1"), {"clientdir"}).out, m_root + "/product\n");
    EXPECT_EQ(RunChild(Env("o2", false), {"clientdir"}).out, fs::path(LOGGER_CHILD).parent_path().string() + "\n");
}

TEST_F(ClientProcess, PluginKeyFailureReachesTheRingAtTrace) {
    std::ofstream(m_root + "/appdata/Halvarn/ReduDiriro/Enterprise_GlobalMgr.db") << "[enterprise]\nmid=m\n";
    {
        std::ofstream key(m_root + "/damaged.pem");
        key << "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
    }
    fs::permissions(m_root + "/damaged.pem", fs::perms::owner_read | fs::perms::owner_write);

    std::ofstream(m_root + "/product/KXLogEx.ini") << "[Local]\nLogLevel=5\n";
    const Result trace = RunChild(Env("o3"), {"plugin", KXSAFECHECK_SO});
    ASSERT_EQ(trace.status, 0) << trace.out;
    EXPECT_NE(trace.out.find("BODY check({\"error\":-1}\n)"), std::string::npos) << trace.out;
    EXPECT_NE(trace.out.find("[TRACE]"), std::string::npos) << trace.out;
    EXPECT_NE(trace.out.find("->RSAUtils.cpp@49@InitPrivateRSA]: Failed to create private RSA\r\n"), std::string::npos)
        << trace.out;

    std::ofstream(m_root + "/product/KXLogEx.ini") << "[Local]\nLogLevel=4\n";
    const Result info = RunChild(Env("o4"), {"plugin", KXSAFECHECK_SO});
    ASSERT_EQ(info.status, 0) << info.out;
    EXPECT_EQ(info.out.find("Failed to create private RSA"), std::string::npos) << info.out;
}

// The capture line's command-line part is formatted into 2048 characters: a
// longer command line is cut there, and the line holds exactly what fits.
TEST_F(ClientProcess, ALongCommandLineIsCutInTheCaptureLine) {
    const uint32_t key = loggertest::KeyOf(u"logger_child.cpp", "keyed statement %d");
    std::ofstream(m_root + "/product/KXLogEx.ini") << "[Local]\nLogLevel=4\nLogCrc=" << key << "\n";
    const Result r = RunChild(Env("o6"), {"statement", "1", std::string(3000, 'y')});
    ASSERT_EQ(r.status, 0) << r.out;
    const size_t at = r.out.find("[SYSTEM_CRC]CMD: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const size_t end = r.out.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(end - at, 2047u);
    EXPECT_EQ(r.out.substr(end - 10, 10), std::string(10, 'y'));
}

TEST_F(ClientProcess, TriggerFiresOnceAcrossTwoProcesses) {
    // The key of the helper's statement: its file name and narrow format.
    const uint32_t key = loggertest::KeyOf(u"logger_child.cpp", "keyed statement %d");
    std::ofstream(m_root + "/product/KXLogEx.ini") << "[Local]\nLogLevel=4\nLogCrc=" << key << "\n";

    // A holder keeps the shared objects alive between the two writers.
    const auto env = Env("o5");
    int toHolder[2], fromHolder[2];
    ASSERT_EQ(pipe(toHolder), 0);
    ASSERT_EQ(pipe(fromHolder), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        dup2(toHolder[0], 0);
        dup2(fromHolder[1], 1);
        close(toHolder[1]);
        close(fromHolder[0]);
        execl(LOGGER_CHILD, LOGGER_CHILD, "hold", nullptr);
        _exit(127);
    }
    close(toHolder[0]);
    close(fromHolder[1]);
    char ready[8] = {};
    ASSERT_GT(read(fromHolder[0], ready, sizeof(ready) - 1), 0) << "holder did not start";
    const Result first = RunChild(env, {"statement", "2"});
    const Result second = RunChild(env, {"statement", "2"});
    close(toHolder[1]);
    close(fromHolder[0]);
    waitpid(holder, nullptr, 0);

    auto count = [](const std::string& s, const std::string& what) {
        size_t n = 0;
        for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
        return n;
    };
    EXPECT_NE(first.out.find("[SYSTEM_CRC]CMD: "), std::string::npos) << first.out;
    EXPECT_EQ(count(second.out, "keyed statement 1\r\n"), 2u) << second.out;
    EXPECT_EQ(count(second.out, "[SYSTEM_CRC]CMD: "), 1u) << second.out;
}

}  // namespace
