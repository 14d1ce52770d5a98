// A private world for end-to-end tests with real processes and real users:
// the product world of support/ProductWorld.h, all reachable by uid 65534
// (the attacker and the unprivileged writers), a log folder of root's, and
// the numbered lines "start P T N" of the writers read into the sequence
// checker.
#ifndef TESTS_ATTACK_ATTACKWORLD_H
#define TESTS_ATTACK_ATTACKWORLD_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/Files.h"
#include "support/HelperProcess.h"
#include "support/LogFolder.h"
#include "support/MonitorProcess.h"
#include "support/ProductWorld.h"
#include "support/RunChild.h"
#include "support/SequenceChecker.h"
#include "support/Waiting.h"

namespace attacktest {

namespace fs = std::filesystem;

using kxtest::WaitFor;
constexpr uid_t kNobody = 65534;

class AttackWorld : public kxtest::ProductWorld {
protected:
    AttackWorld() : ProductWorld("/tmp/kxatk-test-") {}

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
        ProductWorld::SetUp();
        if (HasFatalFailure()) return;
        // The other user must reach the objects and the product folder.
        ASSERT_EQ(::chmod(m_root.c_str(), 0755), 0);
        fs::permissions(m_root / "tmp", fs::perms::all | fs::perms::sticky_bit);
        WriteConfig("FileSize=65536\n");
    }

    // A running "kxlog monitor" of root's that has announced itself.
    std::unique_ptr<kxtest::HelperProcess> StartMonitor() {
        return kxtest::StartMonitor({KXLOG_BIN, "monitor", "--token", "1"});
    }
    // "kxlog write MESSAGE" to its end; true when it exited 0.
    bool Write(const std::string& message) {
        return kxtest::RunChild({KXLOG_BIN, "write", message}, kxtest::RunOptions::Plain()).Exited(0);
    }
};

// Each numbered line "start P T N" of the text: process P, thread T, number N.
inline kxtest::SequenceChecker CountStartLines(const std::string& text) {
    static const std::regex kLine(R"(\]: +start (\d+) (\d+) (\d+)\r?$)");
    kxtest::SequenceChecker seen;
    size_t from = 0;
    while (from < text.size()) {
        size_t nl = text.find('\n', from);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(from, nl - from);
        from = nl + 1;
        std::smatch m;
        if (std::regex_search(line, m, kLine)) seen.Add(std::stoi(m[1]), std::stoi(m[2]), std::stol(m[3]));
    }
    return seen;
}

}  // namespace attacktest

#endif
