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

#include "LogFile/LineCheck.h"
#include "LossTestSupport.h"

namespace {

using namespace losstest;

enum class Row { kStopBacklogNoFile, kKillIdleThenMore, kLossWhileLineOpen, kGarbageFromAnotherUser };

struct DrainCase {
    const char* name;
    Row row;
};
void PrintTo(const DrainCase& c, std::ostream* os) { *os << c.name; }

// What the files hold beyond the numbered lines.
struct FileFacts {
    long badLines = 0;         // not valid UTF-8 or not starting with a header form (or TAB)
    uint64_t notedBytes = 0;   // the amounts the loss lines name
    uint64_t textBytes = 0;    // bytes of the files' lines other than loss lines
    std::string firstBad;
    std::map<std::string, long> causes;  // loss lines per cause
};

bool ValidUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        int n = c < 0x80 ? 0 : c >= 0xC2 && c < 0xE0 ? 1 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xF0 && c < 0xF5 ? 3 : -1;
        if (n < 0 || c == 0) return false;
        ++i;
        for (int k = 0; k < n; ++k, ++i)
            if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return false;
    }
    return true;
}

class DrainCases : public LossTest, public ::testing::WithParamInterface<DrainCase> {
protected:
    FileFacts Facts() const {
        FileFacts f;
        static const std::regex kNote(R"(\]: +(\d+) bytes of log text lost \(([^)]*)\))");
        for (const fs::path& file : LogFiles()) {
            std::string text = ReadFile(file);
            if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
            size_t at = 0;
            std::string prev;
            while (at < text.size()) {
                size_t nl = text.find('\n', at);
                const size_t end = nl == std::string::npos ? text.size() : nl + 1;
                const std::string line = text.substr(at, end - at);
                at = end;
                const auto* p = reinterpret_cast<const unsigned char*>(line.data());
                const bool header = !line.empty() && (line[0] == '\t' ||
                                                      KXLOGEX::CLineCheck::CheckHeader(
                                                          p, static_cast<uint32_t>(std::min<size_t>(line.size(), 64))) ==
                                                          KXLOGEX::CLineCheck::Verdict::kYes);
                if (!header || !ValidUtf8(line) || nl == std::string::npos) {
                    if (f.badLines++ == 0)
                        f.firstBad = "at file offset " + std::to_string(at - line.size() + 3) + " after \"" +
                                     prev.substr(0, 100) + " ... " + prev.substr(prev.size() > 60 ? prev.size() - 60 : 0) +
                                     "\" (" + std::to_string(prev.size()) + " bytes): \"" + line.substr(0, 200) +
                                     "\" (" + std::to_string(line.size()) + " bytes)";
                }
                prev = line;
                std::smatch m;
                if (std::regex_search(line, m, kNote)) {
                    f.notedBytes += std::stoull(m[1]);
                    ++f.causes[m[2]];
                } else {
                    f.textBytes += line.size();
                }
            }
        }
        return f;
    }
    // The shortest numbered line in the files: a missing line was at least
    // this long.
    size_t ShortestLine() const {
        size_t shortest = 0;
        for (const std::string& l : SplitLines(AllLogText()))
            if (l.find("LW p") != std::string::npos && (shortest == 0 || l.size() + 1 < shortest)) shortest = l.size() + 1;
        return shortest;
    }
};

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
    if (c.row == Row::kKillIdleThenMore) EXPECT_EQ(LogFiles().size(), 1u) << "the successor continued the file";
}

INSTANTIATE_TEST_SUITE_P(Drain, DrainCases,
                         ::testing::Values(DrainCase{"StopWithABacklogAndNoFile", Row::kStopBacklogNoFile},
                                           DrainCase{"KillWhileIdleThenMoreLines", Row::kKillIdleThenMore},
                                           DrainCase{"LossWhileALineIsOpen", Row::kLossWhileLineOpen},
                                           DrainCase{"GarbageFromAnotherUser", Row::kGarbageFromAnotherUser}),
                         [](const ::testing::TestParamInfo<DrainCase>& i) { return std::string(i.param.name); });

}  // namespace
