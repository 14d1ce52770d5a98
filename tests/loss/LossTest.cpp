// Nothing lost: writers log numbered lines ("LW p<id> t<thread> n<seq>", each
// thread numbering only the lines Log() accepted) while a real monitor
// drains the ring into files; writers and monitors are killed, stopped and
// restarted. A sequence checker then reads every log file and counts, per
// writer thread, lines missing, lines repeated and torn lines. A killed
// writer may lose (or tear) only the line it was writing when it died.
//
// One table of scenarios. KX_LOSS_SOAK=1 (make soak) runs the long soak:
// 8 processes x 8 threads for 60 s, the monitor killed every 5 s.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <regex>
#include <set>

#include "LossTestSupport.h"

namespace {

using namespace losstest;

enum class Scenario { kWriterKills, kMonitorKills, kStopInBurst, kFileSizeSeries, kTriggeredSave };

struct LossCase {
    const char* name;
    Scenario scenario;
};
void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class LossTable : public LossTest, public ::testing::WithParamInterface<LossCase> {};


TEST_P(LossTable, NothingLostNothingRepeated) {
    const LossCase c = GetParam();
    std::mt19937 random(12345);
    long allowedTorn = 0;
    std::unique_ptr<HelperProcess> monitor;
    switch (c.scenario) {
        case Scenario::kWriterKills: {
            // Writers SIGKILLed at random instants while others log.
            WriteConfig("FileSize=65536\n");
            monitor = StartMonitor();
            StartWriter(2, 4000, 1000);
            StartWriter(2, 4000, 1000);
            for (int i = 0; i < 40; ++i) {
                // Every fourth at full speed, killed within its burst. The
                // burst is bounded (2 x 4000 lines, well under half the
                // ring) so that a kill delayed on a loaded machine cannot
                // let it overrun a monitor that is not scheduled meanwhile.
                const bool full = i % 4 == 0;
                Writer& w = StartWriter(2, full ? 4000 : 0, full ? 0 : 3000);
                SleepMs(full ? std::uniform_int_distribution<int>(0, 3)(random)
                             : std::uniform_int_distribution<int>(5, 80)(random));
                Kill(w);
                allowedTorn += w.threads;
            }
            FinishAll();
            break;
        }
        case Scenario::kMonitorKills: {
            // The monitor SIGKILLed and started again 0.3 s later, three
            // times, while writers log about 1 MB/s; the ring is made 4 MiB
            // ([Default] ShareLogSize) by the first monitor, which maps it
            // first.
            WriteFile(m_product / "KXLogEx.ini", "[Default]\nSavePath=" + m_logs.string() +
                                                     "\nShareLogSize=4096\n[Local]\nFileSize=65536\n");
            monitor = StartMonitor();
            EXPECT_EQ(Status().at("dwLogSize"), "4194304");
            for (int i = 0; i < 4; ++i) StartWriter(2, 4000, 1250);
            for (int i = 0; i < 3; ++i) {
                SleepMs(700);
                monitor->Signal(SIGKILL);
                monitor->Wait();
                SleepMs(300);
                monitor = StartMonitor();
            }
            FinishAll();
            break;
        }
        case Scenario::kStopInBurst: {
            // The monitor is stopped in the middle of a full-speed burst; the
            // next one takes over the file.
            WriteConfig("FileSize=65536\n");
            monitor = StartMonitor();
            StartWriter(2, 20000, 20000);
            StartWriter(2, 20000, 20000);
            SleepMs(300);
            EXPECT_TRUE(StopMonitor(*monitor));
            SleepMs(200);
            monitor = StartMonitor();
            FinishAll();
            break;
        }
        case Scenario::kFileSizeSeries: {
            // A burst many times FileSize: the series of files drains at
            // once, without further statements, and is whole when the
            // monitor stops.
            // (Eight files of the ten the log folder keeps.)
            WriteConfig("FileSize=128\n");
            monitor = StartMonitor();
            StartWriter(2, 1500, 0);
            StartWriter(2, 1500, 0);
            FinishAll();
            break;
        }
        case Scenario::kTriggeredSave: {
            // A triggered save, then more lines: the next file starts where
            // the saved one ended.
            const ChildResult key = RunPlain(Kxlog({"key", "--format", "trigger here"}));
            ASSERT_TRUE(key.Exited(0));
            std::smatch m;
            ASSERT_TRUE(std::regex_match(key.out, m, std::regex("([0-9a-f]{8}) (\\d+)\n"))) << key.out;
            WriteConfig("LogCrc=" + m[2].str() + "\nFileSize=2048\n");
            monitor = StartMonitor();
            StartWriter(1, 2000, 0);
            FinishAll();
            SleepMs(200);
            ASSERT_TRUE(Write("trigger here").Exited(0));
            ASSERT_TRUE(WaitFor([&] { return Status().at("lLogLatch") == "1" && LogFiles().size() >= 1; }));
            StartWriter(1, 2000, 0);
            FinishAll();
            break;
        }
    }
    Counts counts = CheckWhenDrained();
    // The totals the monitors published (while one still maps the ring).
    const auto status = Status();
    ASSERT_TRUE(status.count("bytesDrained")) << "monitor facts";
    EXPECT_GT(std::stoull(status.at("bytesDrained")), 0u);
    EXPECT_EQ(status.at("bytesSkipped"), "0");
    if (monitor) {
        EXPECT_TRUE(StopMonitor(*monitor));
    }
    counts = Check();
    std::printf("%s: %s\n", c.name, counts.Text().c_str());
    RecordProperty("counts", counts.Text());
    EXPECT_GT(counts.lines, 0);
    EXPECT_EQ(counts.lost, 0);
    EXPECT_EQ(counts.repeated, 0);
    EXPECT_LE(counts.torn, allowedTorn);
    if (c.scenario == Scenario::kWriterKills) {
        // A killed writer's unfinished line is said to be lost.
        EXPECT_LE(counts.lossNotes, 40);
    } else {
        EXPECT_EQ(counts.lossNotes, 0);
    }
    if (c.scenario == Scenario::kMonitorKills || c.scenario == Scenario::kStopInBurst) {
        EXPECT_EQ(LogFiles().size(), 1u) << "each successor continued the same file";
    }
    if (c.scenario == Scenario::kFileSizeSeries) {
        EXPECT_GE(LogFiles().size(), 5u);
        for (const fs::path& f : LogFiles()) EXPECT_LE(fs::file_size(f), 3u + 128u * 1024u) << f;
    }
}

INSTANTIATE_TEST_SUITE_P(Loss, LossTable,
                         ::testing::Values(LossCase{"RandomWriterKills", Scenario::kWriterKills},
                                           LossCase{"MonitorKilledAndRestarted", Scenario::kMonitorKills},
                                           LossCase{"StopDuringABurst", Scenario::kStopInBurst},
                                           LossCase{"FileSizeSeriesWithABurst", Scenario::kFileSizeSeries},
                                           LossCase{"TriggeredSaveThenMoreLines", Scenario::kTriggeredSave}),
                         [](const ::testing::TestParamInfo<LossCase>& i) { return std::string(i.param.name); });

// Writers that overtake a stalled monitor lose text, but never silently: the
// file says how many bytes were lost, kxlog status counts them, and the
// lines around the gap are whole.
TEST_F(LossTest, OvertakenMonitorSaysWhatWasLost) {
    WriteConfig("FileSize=65536\n");
    auto monitor = StartMonitor();
    Writer& first = StartWriter(1, 100, 0);
    Finish(first);
    ASSERT_EQ(CheckWhenDrained().lost, 0);
    monitor->Signal(SIGSTOP);
    Writer& flood = StartWriter(2, 20000, 0);  // about 5 MB: more than twice the ring
    Finish(flood);
    monitor->Signal(SIGCONT);
    WaitFor([&] { return Check().lossNotes > 0 && Check({flood.id}).lines > 0; });
    WaitFor([&] {
        const auto s = Status();
        return s.count("bytesPending") && s.at("bytesPending") == "0";
    });
    const Counts counts = Check();
    std::printf("overtaken: %s\n", counts.Text().c_str());
    EXPECT_GE(counts.lossNotes, 1);
    EXPECT_GT(counts.lost, 0);
    EXPECT_EQ(counts.repeated, 0);
    EXPECT_EQ(counts.torn, 0);
    const auto status = Status();
    EXPECT_GT(std::stoull(status.at("bytesSkipped")), 0u);
    EXPECT_NE(status.at("lastSkipTime"), "0");
    // The newest lines are all there.
    EXPECT_EQ(Check({first.id}).lost, 0);
    EXPECT_TRUE(StopMonitor(*monitor));
}

// kxlog tail --follow overtaken by the writers: it prints whole lines only
// and marks where text was skipped.
TEST_F(LossTest, TailOvertakenPrintsWholeLinesAndMarksTheGap) {
    WriteConfig("FileSize=65536\n");
    auto monitor = StartMonitor();
    Writer& first = StartWriter(1, 50, 0);
    Finish(first);
    auto tail = kxtest::Spawn(Kxlog({"tail", "--follow"}));
    const std::string firstLine = tail->ReadLine();
    ASSERT_NE(firstLine.find("LW p"), std::string::npos) << firstLine;
    tail->Signal(SIGSTOP);
    Writer& flood = StartWriter(2, 20000, 0);  // more than twice the ring
    Finish(flood);
    tail->Signal(SIGCONT);
    const std::regex whole(R"(^\[.*LW p\d+ t\d+ n\d+\r?$)");
    const std::regex gap(R"(^--- kxlog tail: \d+ bytes skipped ---$)");
    int gaps = 0, lines = 0, broken = 0;
    for (std::string l; !(l = tail->ReadLine(3000)).empty();) {
        if (std::regex_match(l, gap)) {
            ++gaps;
        } else if (std::regex_match(l, whole)) {
            ++lines;
        } else {
            ++broken;
            ADD_FAILURE() << "not a whole line: " << l;
        }
        if (broken > 5) break;
    }
    tail->Signal(SIGTERM);
    std::printf("tail: %d whole lines, %d gap marks, %d broken\n", lines, gaps, broken);
    EXPECT_GE(gaps, 1);
    EXPECT_GT(lines, 0);
    EXPECT_EQ(broken, 0);
    EXPECT_TRUE(StopMonitor(*monitor));
}

// The long soak of `make soak`: skipped unless KX_LOSS_SOAK is set.
TEST_F(LossTest, Soak) {
    const char* soak = std::getenv("KX_LOSS_SOAK");
    if (!soak || !*soak) GTEST_SKIP() << "set KX_LOSS_SOAK=1 (make soak)";
    const int seconds = std::getenv("KX_LOSS_SOAK_SECONDS") ? std::atoi(std::getenv("KX_LOSS_SOAK_SECONDS")) : 60;
    const long rate = std::getenv("KX_LOSS_SOAK_RATE") ? std::atol(std::getenv("KX_LOSS_SOAK_RATE")) : 150;
    WriteConfig("FileSize=1048576\n");
    auto monitor = StartMonitor();
    for (int i = 0; i < 8; ++i) StartWriter(8, rate * seconds, rate);
    int kills = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() + std::chrono::seconds(5) < end) {
        SleepMs(5000);
        monitor->Signal(SIGKILL);
        monitor->Wait();
        ++kills;
        SleepMs(300);
        monitor = StartMonitor();
    }
    FinishAll();
    Counts counts = CheckWhenDrained(120000);
    const auto status = Status();  // while the monitor still maps the ring
    EXPECT_TRUE(StopMonitor(*monitor));
    counts = Check();
    std::printf("soak: 8 processes x 8 threads, %d s at %ld lines/s per thread, monitor killed %d times\n", seconds,
                rate, kills);
    std::printf("soak: %s\n", counts.Text().c_str());
    for (const char* k : {"bytesDrained", "bytesSkipped", "bytesAbandoned", "filesWritten"})
        if (status.count(k)) std::printf("soak: %s=%s\n", k, status.at(k).c_str());
    EXPECT_EQ(counts.lost, 0);
    EXPECT_EQ(counts.repeated, 0);
    EXPECT_EQ(counts.torn, 0);
}

}  // namespace
