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
#include <algorithm>
#include <chrono>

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

// The soak: 8 writer processes x 8 threads at about 100,000 lines a second
// in all, the monitor SIGKILLed (now and then stopped) at random instants,
// writers killed and replaced or held (SIGSTOP) for a moment, files of a
// series rolling. It prints the lines found, lost (and whether the loss
// lines account for them), repeated and torn, and fails on any loss the
// files do not say, any repeat and any torn line that no killed writer
// explains. `make soak` runs it for 60 s (KX_LOSS_SOAK_SECONDS,
// KX_LOSS_SOAK_RATE: lines a second per thread); the suite runs 8 s of it.
}  // namespace

namespace losstest {

void LossTest::RunSoak(int seconds, long rate, unsigned seed) {
    std::mt19937 random(seed);
    // A series of about six files (lines of about 100 bytes): fewer than the
    // ten the folder keeps, so none is deleted under the checker.
    const uint64_t kib = std::max<uint64_t>(1024, uint64_t(seconds) * uint64_t(rate) * 64 * 100 / 6 / 1024);
    WriteConfig("FileSize=" + std::to_string(kib) + "\n");
    auto monitor = StartMonitor();
    std::vector<size_t> live;
    for (int i = 0; i < 8; ++i) {
        StartWriter(8, 0, rate);
        live.push_back(m_writers.size() - 1);
    }
    int monitorKills = 0, monitorStops = 0, writerKills = 0, writerHolds = 0;
    long allowedTorn = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    auto nextMonitor = start + std::chrono::milliseconds(std::uniform_int_distribution<int>(1000, 5000)(random));
    auto nextWriter = start + std::chrono::milliseconds(std::uniform_int_distribution<int>(500, 2500)(random));
    while (std::chrono::steady_clock::now() < end) {
        SleepMs(50);
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextMonitor) {
            if (std::uniform_int_distribution<int>(0, 4)(random) == 0) {
                EXPECT_TRUE(StopMonitor(*monitor));
                ++monitorStops;
            } else {
                monitor->Signal(SIGKILL);
                monitor->Wait();
                ++monitorKills;
                std::printf("soak: monitor killed at %.2f s\n",
                            std::chrono::duration<double>(now - start).count());
            }
            SleepMs(std::uniform_int_distribution<int>(50, 400)(random));
            monitor = StartMonitor();
            nextMonitor = now + std::chrono::milliseconds(std::uniform_int_distribution<int>(1000, 5000)(random));
        }
        if (now >= nextWriter && !live.empty()) {
            const size_t pick = std::uniform_int_distribution<size_t>(0, live.size() - 1)(random);
            Writer& w = m_writers[live[pick]];
            if (std::uniform_int_distribution<int>(0, 1)(random) == 0) {
                Kill(w);
                allowedTorn += w.threads;
                ++writerKills;
                live[pick] = (StartWriter(8, 0, rate), m_writers.size() - 1);
            } else {
                // Held well below the time a slow writer's line is waited for.
                w.process->Signal(SIGSTOP);
                SleepMs(300);
                w.process->Signal(SIGCONT);
                ++writerHolds;
            }
            nextWriter = now + std::chrono::milliseconds(std::uniform_int_distribution<int>(500, 2500)(random));
        }
    }
    // The writers that are left end with a kill too: their counts are what
    // the files show up to the highest number seen.
    for (size_t i : live) {
        Kill(m_writers[i]);
        allowedTorn += m_writers[i].threads;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    WaitFor(
        [&] {
            const auto s = Status();
            return s.count("bytesPending") && s.at("bytesPending") == "0";
        },
        30000);
    SleepMs(1500);  // the last loss lines (one a second per cause)
    const auto status = Status();
    EXPECT_TRUE(StopMonitor(*monitor));
    // At its ten files the folder has deleted the oldest ones.
    const bool deleting = LogFiles().size() >= 10;
    const Counts counts = Check({}, deleting);
    const FileFacts f = Facts();
    const uint64_t unsaid = static_cast<uint64_t>(counts.lost) * ShortestLine();
    std::string causes;
    for (const auto& [cause, n] : f.causes) causes += " [" + cause + "] x" + std::to_string(n);
    // Lines that reached files, kept or deleted since: bytesDrained over the
    // kept files' mean line length.
    const double drainedBytes = status.count("bytesDrained") ? std::stod(status.at("bytesDrained")) : 0;
    const double meanLine = counts.lines ? static_cast<double>(f.textBytes) / counts.lines : 100;
    std::printf("soak: %d s, 8 processes x 8 threads at %ld lines/s each, %.0f lines/s reached the files, monitor "
                "killed %d times and stopped %d times, writers killed %d times and held %d times, %zu files\n",
                seconds, rate, drainedBytes / meanLine / elapsed, monitorKills, monitorStops, writerKills, writerHolds,
                LogFiles().size());
    std::printf("soak: lines found %ld, lost %ld (%s: at least %llu bytes lost, %llu bytes said in loss lines%s), "
                "repeated %ld, torn %ld (killed writer threads %ld), lines that are not a logger's %ld, lines cut across "
                "two files %ld\n",
                counts.lines, counts.lost, unsaid <= f.notedBytes ? "all noted" : "NOT ALL NOTED",
                static_cast<unsigned long long>(unsaid), static_cast<unsigned long long>(f.notedBytes),
                causes.c_str(), counts.repeated, counts.torn, allowedTorn, f.badLines, f.cutAtFileEnd);
    for (const char* k : {"bytesDrained", "bytesSkipped", "bytesAbandoned", "filesWritten"})
        if (status.count(k)) std::printf("soak: %s=%s\n", k, status.at(k).c_str());
    std::printf("soak: text in the files %llu bytes; lines in files the folder deleted (its ten-file limit) %ld\n",
                static_cast<unsigned long long>(f.textBytes), counts.deleted);
    // Where each file begins and ends, in the lines of the first writer's
    // first thread.
    for (const fs::path& file : LogFiles()) {
        long first = 0, last = 0;
        for (const std::string& l : SplitLines(ReadFile(file))) {
            const size_t at = l.find("LW p1 t0 n");
            if (at == std::string::npos) continue;
            const long n = std::atol(l.c_str() + at + 10);
            if (first == 0) first = n;
            last = n;
        }
        std::printf("soak: %s: %ju bytes, lines of writer 1 thread 0 from %ld to %ld\n", file.filename().c_str(),
                    static_cast<uintmax_t>(fs::file_size(file)), first, last);
    }
    EXPECT_LE(unsaid, f.notedBytes) << "lines lost that no loss line says, the first: " << counts.firstMissing;
    EXPECT_EQ(counts.repeated, 0);
    EXPECT_LE(counts.torn, allowedTorn) << counts.firstTorn.substr(0, 300);
    EXPECT_EQ(f.badLines, 0) << f.firstBad;
    EXPECT_GT(counts.lines, 0);
}

}  // namespace losstest

namespace {

using namespace losstest;

TEST_F(LossTest, Soak) {
    const char* soak = std::getenv("KX_LOSS_SOAK");
    if (!soak || !*soak) GTEST_SKIP() << "set KX_LOSS_SOAK=1 (make soak)";
    const int seconds = std::getenv("KX_LOSS_SOAK_SECONDS") ? std::atoi(std::getenv("KX_LOSS_SOAK_SECONDS")) : 60;
    const long rate = std::getenv("KX_LOSS_SOAK_RATE") ? std::atol(std::getenv("KX_LOSS_SOAK_RATE")) : 1600;
    RunSoak(seconds, rate, static_cast<unsigned>(std::random_device{}()));
}

TEST_F(LossTest, ShortSoak) { RunSoak(8, 1600, 4242); }

}  // namespace
