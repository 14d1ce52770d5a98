// The once-only accessor: one construction however many threads race for it,
// and the exit hook at process end and at unload of a module (in a child).
#include <atomic>
#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogUtils/Singleton.h"
#include "platform/Time.h"
#include "support/RunChild.h"

namespace {

std::atomic<int> g_constructed{0};

class SlowToBuild {
public:
    int value() const { return m_value; }

protected:
    SlowToBuild() {
        ++g_constructed;
        plat::Sleep(30);  // keeps the other callers waiting on the busy state
        m_value = 42;
    }

private:
    int m_value = 0;
};

TEST(Singleton, ManyThreadsGetTheOneObject) {
    constexpr int kThreads = 16;
    std::latch start(kThreads);
    std::vector<SlowToBuild*> seen(kThreads, nullptr);
    std::vector<int> values(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = KXLogUtils::CSingletonEx<SlowToBuild>::Instance();
            values[i] = seen[i] ? seen[i]->value() : -1;  // fully built when published
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(g_constructed.load(), 1);
    ASSERT_NE(seen[0], nullptr);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_EQ(values[i], 42);
    }
    EXPECT_EQ(KXLogUtils::CSingletonEx<SlowToBuild>::Peek(), seen[0]);
}

TEST(Singleton, ExitHooksRunAtUnloadAndAtProcessEnd) {
    const kxtest::ChildResult r =
        kxtest::RunChild({SINGLETON_EXIT_CHILD, SINGLETON_MODULE}, kxtest::RunOptions::Plain());
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_EQ(r.out,
              "program object built\n"
              "module object built, not the program's\n"
              "module object destroyed\n"
              "module unloaded\n"
              "program object destroyed\n"
              "after the hook: none\n");
}

}  // namespace
