// Eight threads that start logging at the same moment on a logger that has
// made no statement yet: the statement site's key cell, the executable name
// and each thread's header parts are filled while other threads use them.
// Run under ThreadSanitizer (label "concurrency"), which reports any race on
// that path; each case runs in a process of its own, so the logger is cold.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ShareLogger/LogLineFormat.h"
#include "ShareLogger/ShareLogClient.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "tests/logger/LoggerTestSupport.h"

namespace {

constexpr int kThreads = 8;

// Releases all threads at once.
class StartLine {
public:
    void Wait() {
        m_ready.fetch_add(1);
        while (!m_go.load()) std::this_thread::yield();
    }
    void Release(int threads) {
        while (m_ready.load() < threads) std::this_thread::yield();
        m_go.store(true);
    }

private:
    std::atomic<int> m_ready{0};
    std::atomic<bool> m_go{false};
};

TEST(ColdStart, EightThreadsAskForTheExecutableNameAtOnce) {
    StartLine start;
    std::vector<std::u16string> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.Wait();
            seen[t] = KXLOGEX::ExeFileName();
        });
    start.Release(kThreads);
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], u"cold_start_test") << "thread " << t;
}

// Every thread logs numbered statements through the log client from one
// site for a while (the first ones may come before the control block and the
// ring are mapped and are then dropped); the ring then holds well-formed lines
// of every thread, each number at most once and in order.
TEST(ColdStart, EightThreadsStartLoggingOnAColdLogger) {
    const std::string root = loggertest::MakeIsolatedRoot();
    loggertest::WriteIni(root + "/product", "[Local]\nLogLevel=4\n");
    std::ofstream(root + "/registry.ini") << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvarn\\Wendrix]\nInstallDir=" << root
                                          << "/product\n";
    setenv("KX_REGISTRY_FILE", (root + "/registry.ini").c_str(), 1);

    StartLine start;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.Wait();
            const uint32_t begin = plat::GetTickCount();
            // About 2.5 s, longer than a retry of the mapping; at most 1200
            // lines a thread, so the ring (2 MiB) keeps them all.
            for (int n = 0; n < 1200 && plat::GetTickCount() - begin < 4000; ++n) {
                KXLOG(4, u"ColdStart::Run", "cold t=%d n=%d %s", t, n, "text");
                plat::Sleep(2);
            }
        });
    start.Release(kThreads);
    for (auto& th : threads) th.join();

    const std::string ring = loggertest::RingText(KXLOGEX::kGlobalLoggerName);
    std::map<int, int> last;  // thread -> last number seen
    size_t lines = 0;
    for (size_t pos = 0; pos < ring.size();) {
        const size_t end = ring.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos) << "unterminated tail at " << pos;
        const std::string line = ring.substr(pos, end - pos);
        pos = end + 2;
        const size_t at = line.find("]: cold t=");
        if (at == std::string::npos) continue;  // the library's own lines
        ++lines;
        EXPECT_EQ(line.rfind("[ INFO][", 0), 0u) << line;
        EXPECT_NE(line.find("[cold_start_test "), std::string::npos) << line;
        EXPECT_NE(line.find("->ColdStartTest.cpp@"), std::string::npos) << line;
        int t = -1, n = -1;
        char tail[8] = {};
        ASSERT_EQ(std::sscanf(line.c_str() + at, "]: cold t=%d n=%d %7s", &t, &n, tail), 3) << line;
        EXPECT_STREQ(tail, "text");
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        auto it = last.find(t);
        if (it != last.end()) {
            EXPECT_GT(n, it->second) << line;
        }
        last[t] = n;
    }
    EXPECT_GT(lines, 0u);
    EXPECT_EQ(last.size(), static_cast<size_t>(kThreads));
}

}  // namespace
