// End to end, with real processes: "kxlog monitor" (or a monitor with a test
// extension) drains the shared ring that separate writer processes fill.
#include <regex>
#include <set>

#include "MonitorTestSupport.h"
#include "support/SequenceChecker.h"

namespace montest {
namespace {

struct WritersCase {
    const char* name;
    int writers;
    int lines;
    bool sigkill;  // each writer kills itself with SIGKILL after its last statement
};
void PrintTo(const WritersCase& c, std::ostream* os) { *os << c.name; }


class WritersTest : public MonitorWorld, public ::testing::WithParamInterface<WritersCase> {};

TEST_P(WritersTest, EveryLineOfEveryWriterLandsWholeAndOnce) {
    const WritersCase c = GetParam();
    WriteConfig("FileSize=16384\n");
    auto monitor = StartMonitor();
    // A log file starts with at most the newest 128 KiB of the ring: let the
    // monitor open it before the burst, so that a slow start (two loaded
    // cores) does not leave the burst's first lines behind.
    ASSERT_TRUE(WaitFor([&] {
        Write("before the writers");
        return LogFiles().size() == 1;
    }));

    std::vector<std::unique_ptr<HelperProcess>> writers;
    for (int w = 1; w <= c.writers; ++w) {
        std::vector<std::string> args{MONITOR_WRITER, std::to_string(w), std::to_string(c.lines)};
        if (c.sigkill) args.push_back("sigkill");
        writers.push_back(kxtest::Spawn(args));
    }
    for (auto& w : writers) {
        const int status = w->Wait();
        if (c.sigkill) {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        } else {
            ASSERT_TRUE(ExitedWith(status, 0)) << status;
        }
    }

    kxtest::SequenceChecker seen;
    const bool complete = WaitFor([&] {
        seen = CountWriterLines(AllLogText());
        return seen.Missing(c.writers, 1, c.lines, 0) == 0;
    });
    EXPECT_TRUE(complete) << "lines seen: " << seen.Distinct() << " of " << c.writers * c.lines << ", first missing "
                          << seen.FirstMissing();
    EXPECT_EQ(seen.Malformed(), 0) << seen.FirstMalformed();
    EXPECT_EQ(seen.Repeated(), 0) << "first repeated: " << seen.FirstRepeated();
    ASSERT_EQ(LogFiles().size(), 1u);
    EXPECT_EQ(ReadFile(LogFiles()[0]).compare(0, 3, "\xEF\xBB\xBF"), 0) << "byte order mark";
    EXPECT_EQ((fs::status(LogFiles()[0]).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    EXPECT_TRUE(StopMonitor(*monitor));
}

INSTANTIATE_TEST_SUITE_P(Writers, WritersTest,
                         ::testing::Values(WritersCase{"FourAtOnce", 4, 3000, false},
                                           WritersCase{"KilledRightAfterLastStatement", 3, 500, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// FileSize 1 and no LogCrc: a series of files of 1 KiB, each reported with
// kind 1 and mode 0, CompleteFlag and CompleteTime written back, and the
// series together holding every line once, in order.
TEST_F(MonitorWorld, ContinuousLogMakesASeriesOfFullFiles) {
    WriteConfig("FileSize=1\n");
    auto monitor = StartReportingMonitor();
    constexpr int kLines = 40;
    ASSERT_TRUE(ExitedWith(RunPlain({MONITOR_WRITER, "1", std::to_string(kLines)}).status, 0));

    // A file is started by new data only; each poke writes a little more.
    std::vector<std::string> reports;
    ASSERT_TRUE(WaitFor([&] {
        reports = Reports();
        if (reports.size() >= 4) return true;
        Write("poke");
        return false;
    }));

    std::string series;
    std::set<std::string> reported;
    for (const std::string& r : reports) {
        std::istringstream in(r);
        int kind = 0;
        unsigned key = 9, param = 9, mode = 9;
        std::string path;
        in >> kind >> key >> param >> mode >> path;
        EXPECT_EQ(kind, 1) << r;
        EXPECT_EQ(key, 0u) << r;
        EXPECT_EQ(param, 0u) << r;
        EXPECT_EQ(mode, 0u) << r;
        // Each file ends at the last line end that fits in 1 KiB.
        EXPECT_LE(fs::file_size(path), 3u + 1024u) << r;
        EXPECT_GT(fs::file_size(path), 3u + 1024u - 200u) << r;
        const std::string body = LogBody(ReadFile(path));
        EXPECT_TRUE(!body.empty() && body.back() == '\n') << r;
        EXPECT_EQ(CountWriterLines(body).Malformed(), 0) << "a line cut in " << path;
        EXPECT_TRUE(reported.insert(path).second) << "reported twice: " << path;
        series += body;
    }
    kxtest::SequenceChecker seen = CountWriterLines(series);
    // Every file holds whole lines, the series has no line twice.
    EXPECT_EQ(seen.Malformed(), 0) << seen.FirstMalformed();
    EXPECT_EQ(seen.Repeated(), 0) << "first repeated: " << seen.FirstRepeated();
    EXPECT_EQ(seen.Missing(1, 0, static_cast<long>(seen.Distinct()) - 1), 0) << "first missing: " << seen.FirstMissing();
    EXPECT_GE(seen.Distinct(), 30u) << "four full files hold at least 30 lines";

    std::string ini;
    EXPECT_TRUE(WaitForTaskRecord("1", &ini)) << ini;

    EXPECT_TRUE(StopMonitor(*monitor));
}

// LogCrc set to a statement's key and DumpType 1: the statement saves the
// ring up to itself into a file of its own with the capture line, writes a
// dump, and the extension is told of both.
TEST_F(MonitorWorld, TriggerSavesTheLogAndReportsLogAndDump) {
    const ChildResult key = RunPlain(Kxlog({"key", "--format", "trigger here"}));
    ASSERT_TRUE(key.Exited(0));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(key.out, m, std::regex("([0-9a-f]{8}) (\\d+)\n"))) << key.out;
    const std::string crc = m[2];
    ASSERT_EQ(std::stoul(m[1].str(), nullptr, 16), std::stoul(crc));
    WriteConfig("LogCrc=" + crc + "\nDumpType=1\n");
    auto monitor = StartReportingMonitor();

    ASSERT_TRUE(Write("before the trigger").Exited(0));
    ASSERT_TRUE(Write("trigger here", {"--param", "5"}).Exited(0));

    std::vector<std::string> reports;
    ASSERT_TRUE(WaitFor([&] { return (reports = Reports()).size() >= 2; })) << reports.size();
    std::map<int, std::vector<std::string>> byKind;
    for (const std::string& r : reports) {
        std::istringstream in(r);
        int kind = 0;
        std::string k, param, mode, path;
        in >> kind >> k >> param >> mode >> path;
        EXPECT_EQ(k, crc) << r;
        EXPECT_EQ(param, "5") << r;
        byKind[kind] = {mode, path};
    }
    ASSERT_EQ(byKind.count(1), 1u);
    ASSERT_EQ(byKind.count(2), 1u);
    EXPECT_EQ(byKind[1][0], "2") << "a matching statement";
    EXPECT_EQ(byKind[2][0], "1") << "the dump type";
    EXPECT_EQ(fs::path(byKind[1][1]).extension(), ".log");
    EXPECT_EQ(fs::path(byKind[2][1]).extension(), ".dmp");
    EXPECT_GT(fs::file_size(byKind[2][1]), 0u);

    const std::vector<std::string> lines = SplitLines(LogBody(ReadFile(byKind[1][1])));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(lines[lines.size() - 3].find("before the trigger"), std::string::npos);
    EXPECT_NE(lines[lines.size() - 2].find("trigger here"), std::string::npos);
    EXPECT_EQ(lines.back().rfind("[SYSTEM_CRC]CMD: ", 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find("trigger here"), std::string::npos) << "the command line";

    // The task is recorded right after the report; the section's keys are
    // written one after the other, so wait for the last of them too.
    std::string ini;
    EXPECT_TRUE(WaitForTaskRecord("6", &ini)) << ini;
    const auto status = Status();
    EXPECT_EQ(status.at("lLogLatch"), "1");
    EXPECT_EQ(status.at("lDumpLatch"), "1");

    EXPECT_TRUE(StopMonitor(*monitor));
}

struct HandOverCase {
    const char* name;
    int signal;     // how the first monitor ends
    bool sameFile;  // whether the second continues the first one's file
};
void PrintTo(const HandOverCase& c, std::ostream* os) { *os << c.name; }


class HandOverTest : public MonitorWorld, public ::testing::WithParamInterface<HandOverCase> {};

TEST_P(HandOverTest, SecondMonitorTakesOver) {
    const HandOverCase c = GetParam();
    WriteConfig("FileSize=64\n");
    auto first = StartMonitor("1");
    // Waits for the right, and says so.
    auto second = kxtest::Spawn(Kxlog({"monitor", "--token", "7"}));
    EXPECT_EQ(second->ReadLine().rfind("monitor waiting", 0), 0u);
    EXPECT_EQ(second->ReadLine(), "log directory: " + m_logs.string() + "/");
    EXPECT_EQ(Status().at("monitor"), "held");

    ASSERT_TRUE(Write("from the first monitor's time").Exited(0));
    ASSERT_TRUE(WaitFor([&] { return AllLogText().find("first monitor's time") != std::string::npos; }));
    ASSERT_EQ(LogFiles().size(), 1u);
    const fs::path firstFile = LogFiles()[0];

    first->Signal(c.signal);
    const int status = first->Wait();
    if (c.signal == SIGKILL) {
        ASSERT_TRUE(WIFSIGNALED(status));
    } else {
        ASSERT_TRUE(ExitedWith(status, 0)) << status;
    }

    ASSERT_TRUE(Write("from the second monitor's time").Exited(0));
    ASSERT_TRUE(WaitFor([&] { return AllLogText().find("second monitor's time") != std::string::npos; }));
    const std::vector<fs::path> files = LogFiles();
    if (c.sameFile) {
        ASSERT_EQ(files.size(), 1u);
        const std::vector<std::string> lines = SplitLines(LogBody(ReadFile(firstFile)));
        ASSERT_EQ(lines.size(), 2u) << "continued, each line once";
        EXPECT_NE(lines[0].find("first monitor's time"), std::string::npos);
        EXPECT_NE(lines[1].find("second monitor's time"), std::string::npos);
    } else {
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(ReadFile(firstFile).find("second monitor's time"), std::string::npos);
    }
    EXPECT_EQ(Status().at("monitor"), "held");
    EXPECT_TRUE(StopMonitor(*second, SIGINT));
    EXPECT_EQ(Status().at("monitor"), "none");
}

INSTANTIATE_TEST_SUITE_P(Monitors, HandOverTest,
                         ::testing::Values(HandOverCase{"StoppedHolderHandsItsFileOn", SIGTERM, true},
                                           HandOverCase{"KilledHolderIsContinuedFromItsFacts", SIGKILL, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MonitorWorld, ReloadAppliesTheEditedConfiguration) {
    WriteConfig("FileSize=64\nLogLevel=4\n");
    auto monitor = StartMonitor();
    auto before = Status();
    EXPECT_EQ(before.at("nLogLevel"), "4");
    EXPECT_EQ(before.at("nStatsLevel"), "2");
    EXPECT_NE(Write("debug before", {"--level", "6"}).status, 0) << "level 6 not wanted yet";

    WriteConfig("FileSize=64\nLogLevel=6\nStatsLevel=3\nOutputFlag=1\n");
    ASSERT_TRUE(RunPlain(Kxlog({"reload"})).Exited(0));
    ASSERT_TRUE(WaitFor([&] { return Status().at("nLogLevel") == "6"; }));
    const auto after = Status();
    EXPECT_EQ(after.at("nStatsLevel"), "3");
    EXPECT_EQ(after.at("dwOutputFlag"), "1");
    EXPECT_EQ(after.at("dwConfigId"), "2");
    ASSERT_TRUE(Write("debug after", {"--level", "6"}).Exited(0));
    // The monitor logs the update itself, as a statement of its own.
    ASSERT_TRUE(WaitFor([&] { return AllLogText().find("debug after") != std::string::npos; }));
    EXPECT_NE(AllLogText().find("OnEvent_UpdateConfig: 2"), std::string::npos);

    EXPECT_TRUE(StopMonitor(*monitor));
}

TEST_F(MonitorWorld, TailPrintsTheRingWithoutDisturbingTheMonitor) {
    WriteConfig("FileSize=64\n");
    auto monitor = StartMonitor();
    ASSERT_TRUE(Write("tail one").Exited(0));
    ASSERT_TRUE(Write("tail two", {"--repeat", "2"}).Exited(0));
    ASSERT_TRUE(WaitFor([&] { return AllLogText().find("tail two") != std::string::npos; }));

    const ChildResult tail = RunPlain(Kxlog({"tail"}));
    ASSERT_TRUE(tail.Exited(0));
    const std::vector<std::string> lines = SplitLines(tail.out);
    ASSERT_EQ(lines.size(), 3u) << tail.out;
    EXPECT_NE(lines[0].find("tail one"), std::string::npos);
    EXPECT_NE(lines[2].find("tail two"), std::string::npos);

    ASSERT_TRUE(Write("after tail").Exited(0));
    ASSERT_TRUE(WaitFor([&] { return AllLogText().find("after tail") != std::string::npos; }));
    EXPECT_EQ(SplitLines(AllLogText()).size(), 4u) << "nothing lost or repeated";
    EXPECT_EQ(Status().at("monitor"), "held");

    auto follow = kxtest::Spawn(Kxlog({"tail", "--follow"}));
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(follow->ReadLine().empty()) << "the four lines so far";
    ASSERT_TRUE(Write("followed line").Exited(0));
    EXPECT_NE(follow->ReadLine().find("followed line"), std::string::npos);
    follow->Signal(SIGINT);
    EXPECT_TRUE(ExitedWith(follow->Wait(), 0));

    EXPECT_TRUE(StopMonitor(*monitor));
}

}  // namespace
}  // namespace montest
