// No statement is lost at start-up: 8 processes of 8 threads each, half of
// them another user's, all start logging numbered lines at one instant from
// their first instruction; every line is in the log files exactly once.
// Once with the objects made beforehand by a running monitor, once from
// nothing, the monitor starting at the same instant as the writers.
#include <time.h>

#include "AttackWorld.h"

namespace attacktest {
namespace {

struct StartCase {
    const char* name;
    bool monitorFirst;  // the monitor runs and has a log file before the writers start
    int lines;          // per thread; from nothing, they must fit the 128 KiB a new file starts with
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartupTest : public AttackWorld, public ::testing::WithParamInterface<StartCase> {};

constexpr int kProcesses = 8;
constexpr int kThreads = 8;

TEST_P(StartupTest, EveryThreadsFirstStatementsReachTheRing) {
    const StartCase c = GetParam();
    std::unique_ptr<kxtest::HelperProcess> monitor;
    if (c.monitorFirst) {
        monitor = StartMonitor();
        ASSERT_TRUE(WaitFor([&] {
            Write("before the writers");
            return AllLogText().find("before the writers") != std::string::npos;
        }));
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t start = (static_cast<int64_t>(now.tv_sec) + 2) * 1000000000ll + now.tv_nsec;
    std::vector<std::unique_ptr<kxtest::HelperProcess>> writers;
    for (int p = 1; p <= kProcesses; ++p) {
        std::vector<std::string> args{std::to_string(p), std::to_string(kThreads), std::to_string(c.lines),
                                      std::to_string(start)};
        if (p % 2 == 0) {
            writers.push_back(std::make_unique<kxtest::HelperProcess>(ATTACK_WRITER, args));
        } else {
            args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", ATTACK_WRITER});
            writers.push_back(std::make_unique<kxtest::HelperProcess>("/usr/bin/setpriv", args));
        }
    }
    if (!monitor) monitor = StartMonitor();
    for (auto& w : writers) EXPECT_EQ(w->Finish(), 0);

    const size_t all = static_cast<size_t>(kProcesses) * kThreads * c.lines;
    kxtest::SequenceChecker seen;
    WaitFor([&] {
        seen = CountStartLines(AllLogText());
        return seen.Distinct() == all;
    });
    EXPECT_EQ(seen.Distinct(), all);
    EXPECT_EQ(seen.Missing(kProcesses, kThreads, c.lines, 1), 0) << "first missing: " << seen.FirstMissing();
    EXPECT_EQ(seen.Repeated(), 0) << "first repeated: " << seen.FirstRepeated();
    int code = 0;
    EXPECT_FALSE(monitor->Exited(&code)) << code;
}

INSTANTIATE_TEST_SUITE_P(Start, StartupTest,
                         ::testing::Values(StartCase{"ObjectsMadeBefore", true, 100},
                                           StartCase{"FromNothing", false, 16}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace attacktest
