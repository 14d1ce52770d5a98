// A private world for end-to-end tests with real processes and real users:
// an object root, temporary directory, registry file and product directory
// of its own, all reachable by uid 65534 (the attacker and the unprivileged
// writers), a log folder of root's, and the sequence checker of the
// numbered lines.
#ifndef TESTS_ATTACK_ATTACKWORLD_H
#define TESTS_ATTACK_ATTACKWORLD_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/Files.h"
#include "support/HelperProcess.h"
#include "support/RunChild.h"
#include "support/TempDir.h"

namespace attacktest {

namespace fs = std::filesystem;

// Generous: two loaded cores, sanitizers.
constexpr int kWaitMs = 60000;
constexpr uid_t kNobody = 65534;

inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class AttackWorld : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
        ASSERT_TRUE(m_temp.Make("/tmp/kxatk-test-"));
        m_root = m_temp.path();
        // The other user must reach the objects and the product folder.
        ASSERT_EQ(::chmod(m_root.c_str(), 0755), 0);
        m_product = m_root / "product";
        m_logs = m_root / "logs";
        for (const fs::path& d : {m_product, m_root / "objects", m_root / "tmp"}) fs::create_directories(d);
        fs::permissions(m_root / "tmp", fs::perms::all | fs::perms::sticky_bit);
        m_registry = m_root / "registry.ini";
        kxtest::WriteFile(m_registry.string(),
                          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvarn\\Wendrix]\nInstallDir=" + m_product.string() + "\n");
        kxtest::WriteFile((m_product / "KXLogEx.ini").string(),
                          "[Default]\nSavePath=" + m_logs.string() + "\n[Local]\nFileSize=65536\n");
        ::setenv("KXLOG_OBJECT_ROOT", (m_root / "objects").c_str(), 1);
        ::setenv("TMPDIR", (m_root / "tmp").c_str(), 1);
        ::setenv("KX_REGISTRY_FILE", m_registry.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("KXLOG_OBJECT_ROOT");
        ::unsetenv("TMPDIR");
        ::unsetenv("KX_REGISTRY_FILE");
        m_temp.Remove();
    }

    fs::path GlobalDir() const { return m_root / "objects" / "global"; }

    // A running "kxlog monitor" of root's that has announced itself.
    std::unique_ptr<kxtest::HelperProcess> StartMonitor() {
        auto p = std::make_unique<kxtest::HelperProcess>(KXLOG_BIN, std::vector<std::string>{"monitor", "--token", "1"});
        EXPECT_EQ(p->ReadLine(), "monitor started");
        return p;
    }
    // "kxlog write MESSAGE" to its end; true when it exited 0.
    bool Write(const std::string& message) {
        return kxtest::RunChild({KXLOG_BIN, "write", message}, kxtest::RunOptions::Plain()).Exited(0);
    }

    std::string AllLogText() const {
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(m_logs, ec))
            if (e.is_regular_file() && e.path().extension() == ".log") files.push_back(e.path());
        std::sort(files.begin(), files.end());
        std::string all;
        for (const fs::path& f : files) all += kxtest::ReadFile(f.string());
        return all;
    }

    kxtest::TempDir m_temp;
    fs::path m_root, m_product, m_logs, m_registry;
};

// How often each numbered line "start P T N" appears in the text.
inline std::map<std::tuple<int, int, int>, int> CountStartLines(const std::string& text) {
    static const std::regex kLine(R"(\]: +start (\d+) (\d+) (\d+)\r?$)");
    std::map<std::tuple<int, int, int>, int> seen;
    size_t from = 0;
    while (from < text.size()) {
        size_t nl = text.find('\n', from);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(from, nl - from);
        from = nl + 1;
        std::smatch m;
        if (std::regex_search(line, m, kLine)) ++seen[{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])}];
    }
    return seen;
}

}  // namespace attacktest

#endif
