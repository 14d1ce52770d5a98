// kxlog monitor --on-file: every finished file of a series is handed to the
// command exactly once, with its arguments as given (no shell), the path,
// the kind and the mode; a command that fails or hangs does not hold the
// monitor up.
#include <set>

#include "FleetWorld.h"

namespace fleet {
namespace {

class OnFileTest : public FleetWorld {
protected:
    bool NeedsRsyslog() const override { return false; }

    // An executable script in the test's folder.
    fs::path Script(const std::string& name, const std::string& body) {
        const fs::path path = m_root / name;
        WriteFile(path, "#!/bin/sh\n" + body);
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

TEST_F(OnFileTest, EveryFinishedFileIsHandedOnOnce) {
    WriteConfig("FileSize=1\nLogLevel=5\n");
    const fs::path calls = m_root / "calls.txt";
    // One line per call: the arguments joined with '|'. A call that finds
    // another one running (its lock folder there) says so.
    const fs::path lock = m_root / "running";
    const fs::path overlaps = m_root / "overlaps.txt";
    const fs::path script = Script(
        "record.sh", "mkdir '" + lock.string() + "' 2>/dev/null || echo \"$2\" >> '" + overlaps.string() + "'\n" +
                         "IFS='|'; echo \"$*\" >> '" + calls.string() + "'\necho recorded $2\nsleep 0.05\n" +
                         "rmdir '" + lock.string() + "'\n");
    StartMonitor({"--on-file", script.string(), "a b; $(touch " + (m_root / "pwned").string() + ")"});
    // About 8 KiB: eight files or so, below the ten the monitor keeps (it
    // deletes the oldest beyond, and a later file may get the same name).
    auto writers = StartWriters(1, 70, 20000);
    WaitWriters(writers);
    ASSERT_TRUE(PokeUntil([&] { return Lines(ReadFile(calls)).size() >= 6; })) << MonitorOutput();
    ASSERT_TRUE(StopMonitor());

    std::map<std::string, int> seen;
    for (const std::string& line : Lines(ReadFile(calls))) {
        std::vector<std::string> args;
        std::istringstream in(line);
        for (std::string a; std::getline(in, a, '|');) args.push_back(a);
        ASSERT_EQ(args.size(), 4u) << line;
        EXPECT_EQ(args[0], "a b; $(touch " + (m_root / "pwned").string() + ")") << "passed as it is";
        EXPECT_EQ(args[2], "1") << "kind: log file";
        EXPECT_EQ(args[3], "0") << "mode: continuous log complete";
        ++seen[args[1]];
    }
    EXPECT_FALSE(fs::exists(m_root / "pwned")) << "no shell ran the arguments";
    EXPECT_EQ(ReadFile(overlaps), "") << "one command at a time";
    std::set<std::string> full;
    for (const fs::path& f : FullFiles()) full.insert(f.string());
    for (const auto& [path, count] : seen) {
        EXPECT_EQ(count, 1) << path;
        EXPECT_TRUE(full.count(path)) << path << " is not a finished file";
    }
    // Every finished file was handed on (the file still open at the stop
    // is handed to the next monitor, not reported).
    EXPECT_EQ(seen.size(), full.size());
    Report("files_handed_on", seen.size());
}

// A triggered save and its dump: the command sees both, with the kind and
// mode of each report (log: 2, a matching statement; dump: the dump type).
TEST_F(OnFileTest, TriggeredLogAndDumpAreHandedOnWithTheirKindAndMode) {
    Child key({KXLOG_BIN, "key", "--format", "trigger here"}, m_root / "key.out");
    ASSERT_TRUE(ExitedWith(key.Wait(), 0));
    unsigned hex = 0, crc = 0;
    ASSERT_EQ(std::sscanf(ReadFile(m_root / "key.out").c_str(), "%x %u", &hex, &crc), 2);
    WriteConfig("LogCrc=" + std::to_string(crc) + "\nDumpType=1\n");
    const fs::path calls = m_root / "calls.txt";
    const fs::path script = Script("record.sh", "echo \"$1 $2 $3\" >> '" + calls.string() + "'\n");
    StartMonitor({"--on-file", script.string()});
    Child before({KXLOG_BIN, "write", "before the trigger"}, m_root / "writers.out");
    ASSERT_TRUE(ExitedWith(before.Wait(), 0));
    Child trigger({KXLOG_BIN, "write", "trigger here"}, m_root / "writers.out");
    ASSERT_TRUE(ExitedWith(trigger.Wait(), 0));
    ASSERT_TRUE(WaitFor([&] { return Lines(ReadFile(calls)).size() >= 2; })) << MonitorOutput();
    ASSERT_TRUE(StopMonitor());

    std::map<std::string, std::string> byKind;  // kind -> "path mode"
    for (const std::string& line : Lines(ReadFile(calls))) {
        std::istringstream in(line);
        std::string path, kind, mode;
        in >> path >> kind >> mode;
        EXPECT_TRUE(fs::exists(path)) << line;
        EXPECT_TRUE(byKind.emplace(kind, fs::path(path).extension().string() + " " + mode).second) << line;
    }
    EXPECT_EQ(byKind["1"], ".log 2");
    EXPECT_EQ(byKind["2"], ".dmp 1");
}

struct BadCommand {
    const char* name;
    const char* body;      // the script ($PIDS: where it notes its pid); null: no such program
    const char* expected;  // in the monitor's standard error
};

class BadCommandTest : public OnFileTest, public ::testing::WithParamInterface<BadCommand> {};

TEST_P(BadCommandTest, DoesNotHoldTheMonitorUp) {
    const BadCommand c = GetParam();
    WriteConfig("FileSize=1\nLogLevel=5\n");
    const fs::path pids = m_root / "pids.txt";
    const fs::path script =
        c.body ? Script("bad.sh", "PIDS='" + pids.string() + "'\n" + c.body) : m_root / "no-such-command";
    StartMonitor({"--on-file-timeout", "1", "--on-file", script.string()});
    // About 8 KiB within half a second: the monitor finishes files faster
    // than a hanging command is stopped.
    auto writers = StartWriters(1, 70, 50000);
    WaitWriters(writers);
    EXPECT_TRUE(PokeUntil([&] { return FullFiles().size() >= 6; })) << "the monitor kept draining into new files";
    EXPECT_TRUE(WaitFor([&] { return MonitorOutput().find(c.expected) != std::string::npos; })) << MonitorOutput();

    // A new line still reaches the current file at once.
    const auto before = FullFiles().size();
    auto more = StartWriters(1, 20);
    WaitWriters(more);
    EXPECT_TRUE(WaitFor([&] { return AllLogText().find("fleet 1 20 ") != std::string::npos; }));
    EXPECT_GE(FullFiles().size(), before);

    // The stop runs what is still queued within one time-out more, then ends.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(StopMonitor());
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    Report("stop_seconds", static_cast<size_t>(took.count()));
    // No command is left running.
    for (const std::string& pid : Lines(ReadFile(pids)))
        EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "command " << pid << " still runs";
}

INSTANTIATE_TEST_SUITE_P(Commands, BadCommandTest,
                         ::testing::Values(BadCommand{"Fails", "echo $$ >> \"$PIDS\"; echo cannot upload $1 >&2; exit 3\n",
                                                      "failed for"},
                                           BadCommand{"Hangs", "echo $$ >> \"$PIDS\"; exec sleep 600\n", "timed out"},
                                           BadCommand{"Missing", nullptr, "could not be started"}),
                         [](const ::testing::TestParamInfo<BadCommand>& info) { return std::string(info.param.name); });

struct CommandLine {
    std::vector<std::string> args;
    int exitCode;
    const char* output;  // part of what kxlog prints
};

class OnFileCommandLineTest : public OnFileTest, public ::testing::WithParamInterface<CommandLine> {};

TEST_P(OnFileCommandLineTest, IsCheckedBeforeAnythingStarts) {
    const CommandLine c = GetParam();
    std::vector<std::string> args{KXLOG_BIN};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child kxlog(args, m_root / "kxlog.out");
    EXPECT_TRUE(ExitedWith(kxlog.Wait(), c.exitCode));
    const std::string out = ReadFile(m_root / "kxlog.out");
    EXPECT_NE(out.find(c.output), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Options, OnFileCommandLineTest,
    ::testing::Values(CommandLine{{"monitor", "--on-file"}, 2, "--on-file needs a command"},
                      CommandLine{{"monitor", "--on-file-timeout", "0", "--on-file", "/bin/true"}, 2,
                                  "bad value for --on-file-timeout"},
                      CommandLine{{"write", "--on-file", "/bin/true"}, 2, "unknown option: --on-file"},
                      CommandLine{{"monitor", "--help"}, 0, "--on-file CMD [ARG...]"}));

}  // namespace
}  // namespace fleet
