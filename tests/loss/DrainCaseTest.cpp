// What reaches the files, case by case, with real writer processes, a real
// monitor (kxlog monitor) and the sequence checker: a stop with a backlog
// and no file yet, a kill while the writers are idle, text lost while a long
// line is open, and bytes another user appends to the ring. Each row checks
// that nothing was lost without a loss line saying so, nothing came twice,
// no numbered line is torn, every line of the files is a logger's line, and
// the status totals equal what the files hold.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <regex>

#include "LossTestSupport.h"

namespace {

using namespace losstest;

enum class Row { kStopBacklogNoFile, kKillIdleThenMore, kLossWhileLineOpen, kGarbageFromAnotherUser };

struct DrainCase {
    const char* name;
    Row row;
};
void PrintTo(const DrainCase& c, std::ostream* os) { *os << c.name; }

class DrainCases : public LossTest, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(DrainCases, EveryLossSaidNothingTwiceTotalsEqualTheFiles) {
    const DrainCase c = GetParam();
    WriteConfig("FileSize=65536\n");
    std::unique_ptr<HelperProcess> monitor;
    bool lossExpected = false;
    long allowedTorn = 0;  // the line each thread of a killed writer was writing
    std::string expectedCause;
    switch (c.row) {
        case Row::kStopBacklogNoFile: {
            // The monitor is held before it has made a file; 1.5 MB are
            // logged; it is told to stop as it goes on.
            monitor = StartMonitor();
            SleepMs(300);  // the levels applied
            monitor->Signal(SIGSTOP);
            Writer& w = StartWriter(2, 7000, 0);
            Finish(w);
            monitor->Signal(SIGTERM);
            monitor->Signal(SIGCONT);
            ASSERT_TRUE(ExitedWith(monitor->Wait(20000), 0));
            monitor.reset();
            break;
        }
        case Row::kKillIdleThenMore: {
            // Killed while nothing is being logged; the next monitor goes on
            // with the same file and the same totals.
            monitor = StartMonitor();
            Finish(StartWriter(2, 2000, 20000));
            ASSERT_EQ(CheckWhenDrained().lost, 0);
            SleepMs(1200);  // a round of published facts while idle
            monitor->Signal(SIGKILL);
            monitor->Wait();
            monitor = StartMonitor();
            Finish(StartWriter(2, 2000, 20000));
            break;
        }
        case Row::kLossWhileLineOpen: {
            // Lines of about 3 KB, so the drain's chunks end inside lines;
            // the monitor is held while the writers lap it twice.
            monitor = StartMonitor();
            Finish(StartWriter(1, 50, 0));
            ASSERT_EQ(CheckWhenDrained().lost, 0);
            monitor->Signal(SIGSTOP);
            Writer& flood = StartWriter(2, 0, 0, 3000);
            SleepMs(300);
            monitor->Signal(SIGCONT);
            SleepMs(300);
            Kill(flood);
            allowedTorn = flood.threads;
            lossExpected = true;
            expectedCause = "overtaken by the writers";
            break;
        }
        case Row::kGarbageFromAnotherUser: {
            if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the attacker as another user";
            ASSERT_EQ(::chmod(m_root.c_str(), 0755), 0);
            monitor = StartMonitor();
            Writer& honest = StartWriter(2, 3000, 1000);
            auto attacker = kxtest::Spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                           LOSS_ATTACKER, "lines", "1500"});
            const std::string first = attacker->ReadLine();
            const int status = attacker->Wait();
            if (first.empty() && ExitedWith(status, 127)) GTEST_SKIP() << "the attacker cannot be run as another user";
            ASSERT_EQ(first, "attacking");
            Finish(honest);
            lossExpected = true;
            expectedCause = "invalid text dropped";
            break;
        }
    }
    if (!monitor) monitor = StartMonitor();  // the successor writes what was left
    Counts counts = CheckWhenDrained(lossExpected ? 8000 : 60000);
    WaitFor([&] {
        const auto s = Status();
        return s.count("bytesPending") && s.at("bytesPending") == "0";
    });
    SleepMs(1500);  // the last loss lines (one a second per cause)
    const auto status = Status();
    EXPECT_TRUE(StopMonitor(*monitor));
    counts = Check();
    const FileFacts f = Facts();
    const uint64_t drained = status.count("bytesDrained") ? std::stoull(status.at("bytesDrained")) : 0;
    std::string causes;
    for (const auto& [cause, n] : f.causes) causes += " [" + cause + "] x" + std::to_string(n);
    std::printf("%s: %s; files: %zu, bad lines %ld, noted %llu bytes%s; bytesDrained %llu, text in files %llu\n",
                c.name, counts.Text().c_str(), LogFiles().size(), f.badLines,
                static_cast<unsigned long long>(f.notedBytes), causes.c_str(), static_cast<unsigned long long>(drained),
                static_cast<unsigned long long>(f.textBytes));
    EXPECT_GT(counts.lines, 0);
    EXPECT_EQ(counts.repeated, 0);
    EXPECT_LE(counts.torn, allowedTorn) << counts.firstTorn.substr(0, 300);
    EXPECT_EQ(f.badLines, 0) << f.firstBad;
    // Nothing lost that was not said.
    EXPECT_LE(static_cast<uint64_t>(counts.lost) * ShortestLine(), f.notedBytes) << "lost lines not noted";
    if (lossExpected) {
        EXPECT_GE(f.causes.count(expectedCause), 1u) << causes;
    } else {
        EXPECT_EQ(counts.lost, 0);
        EXPECT_EQ(counts.lossNotes, 0);
    }
    EXPECT_EQ(drained, f.textBytes) << "the status totals equal the files";
    if (c.row == Row::kKillIdleThenMore) {
        EXPECT_EQ(LogFiles().size(), 1u) << "the successor continued the file";
    }
}

INSTANTIATE_TEST_SUITE_P(Drain, DrainCases,
                         ::testing::Values(DrainCase{"StopWithABacklogAndNoFile", Row::kStopBacklogNoFile},
                                           DrainCase{"KillWhileIdleThenMoreLines", Row::kKillIdleThenMore},
                                           DrainCase{"LossWhileALineIsOpen", Row::kLossWhileLineOpen},
                                           DrainCase{"GarbageFromAnotherUser", Row::kGarbageFromAnotherUser}),
                         [](const ::testing::TestParamInfo<DrainCase>& i) { return std::string(i.param.name); });

}  // namespace
