// Writer processes -> kxlog monitor -> log files -> endpoint rsyslogd
// (imfile, mmnormalize, omrelp) -> central rsyslogd (imrelp, JSON lines):
// every numbered line arrives once with its fields, also when either
// daemon is broken in the middle of the stream, and when the file series
// rolls while it is forwarded.
#include <regex>
#include <set>

#include "FleetWorld.h"

namespace fleet {
namespace {

const char* const kLevelNames[] = {"ERROR", "WARN", "INFO", "TRACE"};  // 2 + n % 4
const int kSeverities[] = {3, 4, 6, 7};  // their syslog severities

TEST_F(FleetWorld, EveryLineArrivesOnceWithItsFields) {
    WriteConfig("FileSize=16384\nLogLevel=5\n");
    StartChain();
    constexpr int kWriters = 4, kLines = 400;
    auto writers = StartWriters(kWriters, kLines);
    std::map<int, pid_t> pids;
    for (int w = 0; w < kWriters; ++w) pids[w + 1] = writers[w]->Pid();
    WaitWriters(writers);

    const Tally t = WaitForAll(kWriters, kLines);
    EXPECT_EQ(t.missing, 0u) << "first missing: " << t.firstMissing;
    EXPECT_EQ(t.duplicates, 0u);
    EXPECT_EQ(t.raw, 0u) << "every line has a header";

    size_t checked = 0;
    for (const Json::Value& r : Central()) {
        Numbered n;
        if (!r.isMember("msg") || !ParseNumbered(r["msg"].asString(), n)) continue;
        SCOPED_TRACE(r.toStyledString());
        EXPECT_EQ(r["level"].asString(), kLevelNames[n.n % 4]);
        EXPECT_TRUE(r["pid"].isIntegral());
        EXPECT_EQ(r["pid"].asInt(), pids[n.id]);
        EXPECT_TRUE(r["tid"].isIntegral());
        EXPECT_EQ(r["function"].asString(), "Emit");
        EXPECT_EQ(r["exe"].asString(), "fleet_writer");
        EXPECT_EQ(r["file"].asString(), "fleet_writer.cpp");
        EXPECT_GT(r["line"].asInt(), 0);
        EXPECT_FALSE(r["module"].asString().empty());
        EXPECT_FALSE(r.isMember("key")) << "short header: no key cell";
        // The header's time on the endpoint's date with its zone.
        EXPECT_TRUE(std::regex_match(r["time"].asString(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")));
        EXPECT_EQ(r["severity"].asInt(), kSeverities[n.n % 4]) << "the syslog severity from the level";
        EXPECT_TRUE(r["offset"].isIntegral());
        EXPECT_EQ(r["path"].asString().rfind(m_logs.string() + "/WendrixEnterprise_", 0), 0u);
        // The host the connection came from; the endpoint's own claim apart.
        EXPECT_EQ(r["host"].asString(), "localhost");
        EXPECT_FALSE(r["claimedHost"].asString().empty());
        EXPECT_FALSE(r["received"].asString().empty());
        if (HasFailure()) break;
        ++checked;
    }
    EXPECT_EQ(checked, static_cast<size_t>(kWriters * kLines));
}

// Where the lines of a log file start: a line with its continuation lines
// (which start with the marker TAB) is one line.
std::set<long> LineStartsOnDisk(const fs::path& file) {
    std::set<long> starts;
    const std::string text = ReadFile(file);
    for (size_t at = 0; at < text.size();) {
        const size_t lf = text.find('\n', at);
        if (lf == std::string::npos) break;
        if (text[at] != '\t') starts.insert(static_cast<long>(at));
        at = lf + 1;
    }
    return starts;
}

// Messages with line breaks: the logger writes a TAB after each break, so
// a continuation line never looks like a header, and the endpoint sends a
// line with its continuation lines as one record with the message as
// logged (as kxlog show --json has it: the marker TABs dropped, a CR LF
// break as LF). The numbered lines around them arrive once each, every
// record at the offset where its line starts; the last line before a
// pause and the last line of all arrive although no next line follows
// them (imfile's readTimeout sends them).
TEST_F(FleetWorld, LineBreaksInAMessageArriveInItsRecord) {
    WriteConfig("FileSize=16384\nLogLevel=5\n");
    StartChain();
    std::string many = "forty lines:";
    for (int i = 1; i <= 40; ++i) many += "\nline " + std::to_string(i);
    struct Case {
        std::string logged;
        std::string msg;
    };
    const std::vector<Case> cases = {
        {"part one\npart two\npart three", "part one\npart two\npart three"},
        {"a CR LF break\r\nand its next line", "a CR LF break\nand its next line"},
        {"list:\n\tan indented item\n\tand another", "list:\n\tan indented item\n\tand another"},
        {"an empty line\n\nin between", "an empty line\n\nin between"},
        {"\nbegins with a break", "\nbegins with a break"},
        {many, many},
    };
    const int kCases = static_cast<int>(cases.size());
    // Every third line "breaks J " and a case, the others "fleet 1 N 0".
    // The first batch ends in a numbered line, the second in one with
    // breaks; the first arrives whole before the second is written.
    std::map<int, std::string> expected;  // J -> msg
    int numbered = 0, breaks = 0;
    size_t written = 0;
    std::vector<pid_t> pids;
    auto say = [&](int lines) {
        std::vector<std::string> args{FLEET_WRITER, "--say"};
        for (int i = 1; i <= lines; ++i) {
            if (i % 3 == 0) {
                ++breaks;
                const Case& c = cases[(breaks - 1) % kCases];
                const std::string head = "breaks " + std::to_string(breaks) + " ";
                args.push_back(head + c.logged);
                expected[breaks] = head + c.msg;
            } else {
                args.push_back("fleet 1 " + std::to_string(++numbered) + " 0");
            }
        }
        Child writer(args, m_root / "writers.out");
        pids.push_back(writer.Pid());
        EXPECT_TRUE(ExitedWith(writer.Wait(), 0));
        written += static_cast<size_t>(lines);
        std::vector<Json::Value> records;
        EXPECT_TRUE(WaitFor([&] { return (records = Central()).size() >= written; }, kWaitMs, 200))
            << records.size() << " of " << written << " records";
    };
    say(3 * kCases + 1);
    say(3 * kCases);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::vector<Json::Value> records = Central();
    EXPECT_EQ(records.size(), written);

    const Tally t = Count(records, 1, numbered);
    EXPECT_EQ(t.raw, 0u) << "every continuation line arrives with its line";
    EXPECT_EQ(t.missing, 0u) << "first missing: " << t.firstMissing;
    EXPECT_EQ(t.duplicates, 0u);
    std::map<int, int> seen;  // J -> records
    std::map<std::string, std::set<long>> offsets;
    for (const Json::Value& r : records) {
        SCOPED_TRACE(r.toStyledString());
        const std::string msg = r["msg"].asString();
        int j = 0;
        if (std::sscanf(msg.c_str(), "breaks %d ", &j) == 1) {
            ++seen[j];
            EXPECT_EQ(msg, expected[j]);
        }
        EXPECT_EQ(r["level"].asString(), "INFO");
        EXPECT_EQ(r["function"].asString(), "Say");
        EXPECT_EQ(r["exe"].asString(), "fleet_writer");
        EXPECT_TRUE(r["pid"].asInt() == pids.front() || r["pid"].asInt() == pids.back());
        if (!offsets[r["path"].asString()].insert(r["offset"].asInt64()).second) ADD_FAILURE() << "offset twice";
        if (HasFailure()) break;
    }
    for (int j = 1; j <= breaks; ++j) EXPECT_EQ(seen[j], 1) << "breaks " << j;
    const std::vector<fs::path> files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(offsets[files.front().string()], LineStartsOnDisk(files.front()));
    EXPECT_EQ(offsets.size(), 1u);
}

// Breaking one daemon of the pair in the middle of a stream.
struct Break {
    const char* name;
    bool central;  // else the endpoint
    int signal;    // SIGKILL: dies at once; SIGTERM: rsyslogd saves its queues and read positions
    // At most the RELP window of the endpoint; 0: at most the lines that had
    // arrived when it broke and the window (a killed endpoint whose read
    // position rsyslog was rewriting at that instant reads its file again).
    size_t maxDuplicates = 1024;
};

class FleetBreakTest : public FleetWorld, public ::testing::WithParamInterface<Break> {};

TEST_P(FleetBreakTest, NothingIsLostAndDuplicatesStayWithinTheWindow) {
    const Break b = GetParam();
    WriteConfig("FileSize=16384\nLogLevel=5\n");
    StartChain();
    constexpr int kWriters = 2, kLines = 3000;
    // 10 lines every 10 ms: about 3 s of stream per writer.
    auto writers = StartWriters(kWriters, kLines, 10000);
    ASSERT_TRUE(WaitFor([&] { return Count(Central(), kWriters, kLines).Whole() >= 300; }, kWaitMs, 20));

    Rsyslogd& daemon = b.central ? *m_central : *m_endpoint;
    if (b.signal == SIGKILL) {
        daemon.Kill();
    } else {
        ASSERT_TRUE(daemon.Stop()) << daemon.Output();
    }
    const size_t atBreak = Count(Central(), kWriters, kLines).Whole();
    Report("lines_at_break", atBreak);
    EXPECT_LT(atBreak, static_cast<size_t>(kWriters * kLines)) << "the stream was over before the break";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (b.central) StartCentral();
    else StartEndpoint();
    WaitWriters(writers);

    const Tally t = WaitForAll(kWriters, kLines);
    EXPECT_EQ(t.missing, 0u) << "first missing: " << t.firstMissing;
    Report("lines", t.Whole());
    Report("duplicates", t.duplicates);
    // What can come twice is what was sent and not yet acknowledged when
    // the connection broke: at most the RELP window of the endpoint.
    EXPECT_LE(t.duplicates, b.maxDuplicates ? b.maxDuplicates : atBreak + 1024);
}

INSTANTIATE_TEST_SUITE_P(Daemons, FleetBreakTest,
                         ::testing::Values(Break{"CentralKilled", true, SIGKILL},
                                           Break{"EndpointTerminated", false, SIGTERM},
                                           Break{"EndpointKilled", false, SIGKILL, 0}),
                         [](const ::testing::TestParamInfo<Break>& info) { return std::string(info.param.name); });

// One log file on disk: the offsets of its complete lines (CR LF ended;
// the first starts at 0, before the byte order mark) and whether it ends
// in the head of a line that the monitor cut there and continued in the
// next file.
struct FileLines {
    std::set<long> offsets;
    std::map<long, std::string> text;  // without the byte order mark and CR LF
    bool endsCut = false;
};
FileLines LinesOnDisk(const fs::path& file) {
    FileLines f;
    const std::string text = ReadFile(file);
    size_t start = 0;
    while (start < text.size()) {
        const size_t lf = text.find('\n', start);
        if (lf == std::string::npos) {
            f.endsCut = true;
            break;
        }
        f.offsets.insert(static_cast<long>(start));
        std::string line = text.substr(start, lf - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (start == 0 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        f.text[static_cast<long>(start)] = line;
        start = lf + 1;
    }
    return f;
}

// FileSize 64 (KiB) and the long header: the series rolls over several
// files while the endpoint forwards them. Every complete line of every
// file arrives once, at its file and offset; a line cut at a file's end
// arrives as its rest, a record without header at the start of the next
// file (imfile forwards complete lines only, so the head stays behind).
TEST_F(FleetWorld, SeriesRollingWhileForwardedDeliversEveryFile) {
    WriteConfig("FileSize=64\nLogLevel=5\nOutputFlag=1\n");
    StartChain();
    constexpr int kWriters = 4, kLines = 800;
    auto writers = StartWriters(kWriters, kLines, 5000);
    WaitWriters(writers);

    // Every line ends in CR LF in some file (a cut line in the next one);
    // wait until the monitor has written them all (it starts the next file
    // of the series on new data only).
    std::vector<fs::path> files;
    ASSERT_TRUE(PokeUntil([&] {
        files.clear();
        size_t ends = 0;
        for (const fs::path& f : LogFiles()) {
            files.push_back(f);
            const std::string text = ReadFile(f);
            for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++ends;
        }
        return ends >= static_cast<size_t>(kWriters * kLines);
    }));
    ASSERT_GE(files.size(), 4u) << "the series did not roll";
    ASSERT_LT(files.size(), 10u) << "the monitor deletes the oldest of ten files: too many lines";
    std::map<std::string, FileLines> disk;
    size_t expected = 0, cut = 0;
    for (const fs::path& f : files) {
        disk[f.string()] = LinesOnDisk(f);
        expected += disk[f.string()].offsets.size();
        cut += disk[f.string()].endsCut ? 1 : 0;
    }
    // The current (last) file is complete up to its last line.
    std::vector<Json::Value> records;
    ASSERT_TRUE(WaitFor([&] { return (records = Central()).size() >= expected; }, kWaitMs, 200))
        << records.size() << " of " << expected;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    records = Central();

    std::map<std::string, std::set<long>> arrived;
    size_t duplicates = 0, keyed = 0;
    std::set<std::string> keys;
    for (const Json::Value& r : records) {
        const std::string path = r["path"].asString();
        EXPECT_TRUE(r["offset"].isIntegral()) << "a number";
        const long offset = r["offset"].asInt64();
        if (!arrived[path].insert(offset).second) ++duplicates;
        // A record without header is its line as it is; one with a header
        // ends in its message.
        const std::string& line = disk[path].text[offset];
        if (r.isMember("raw")) {
            EXPECT_EQ(r["raw"].asString(), line) << path << " " << offset;
            EXPECT_EQ(r.getMemberNames(), (std::vector<std::string>{"claimedHost", "host", "offset", "path", "raw",
                                                                    "received", "severity"}));
        } else {
            const std::string msg = r["msg"].asString();
            EXPECT_TRUE(line.size() >= msg.size() && line.compare(line.size() - msg.size(), msg.size(), msg) == 0)
                << line << " | " << msg;
        }
        Numbered n;
        if (r.isMember("key") && ParseNumbered(r["msg"].asString(), n)) {
            ++keyed;
            keys.insert(r["key"].asString());
            EXPECT_EQ(r["param"].asInt(), 0);
        }
    }
    for (const auto& [path, lines] : disk) EXPECT_EQ(arrived[path], lines.offsets) << path;
    EXPECT_EQ(duplicates, 0u);
    EXPECT_EQ(keys.size(), 1u) << "one statement of the writers, one key";
    EXPECT_GT(keyed, 0u);

    const Tally t = Count(records, kWriters, kLines);
    Report("files", files.size());
    Report("lines_cut_at_file_end", cut);
    Report("records_without_header", t.raw);
    // Every numbered line came whole but those cut at a file's end.
    EXPECT_EQ(t.Whole() + cut, static_cast<size_t>(kWriters * kLines)) << "first missing: " << t.firstMissing;
    EXPECT_EQ(t.raw, cut) << "the rest of each cut line arrives without its header";
    EXPECT_EQ(t.duplicates, 0u);
}

}  // namespace
}  // namespace fleet
