// kxlog status --json, show, diag and --version as an operator or a script
// runs them: separate processes on a private object root, temporary folder
// and registry file.
#include <json/json.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/Files.h"
#include "support/HelperProcess.h"
#include "support/JsonLines.h"
#include "support/MonitorProcess.h"
#include "support/OperatorWorld.h"
#include "support/RunChild.h"
#include "support/Waiting.h"

namespace {

// Runs kxlog with its standard output on a terminal (a pseudo-terminal of
// its own); returns what reached the terminal.
std::string RunOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    // O_NOCTTY keeps the new terminal from becoming the test's own controlling terminal. The slave
    // side can be opened only after grantpt and unlockpt. On failure the returned text fails the
    // caller's search for its line and shows up in the message.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "no pseudo-terminal";
    // ptsname returns a static buffer, so the name is copied before anything else can overwrite
    // it.
    const std::string slave = ::ptsname(master);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        // The child opens the slave side itself, after setsid has put it in a session of its own,
        // away from the terminal the tests run on.
        const int fd = ::open(slave.c_str(), O_RDWR);
        // _exit skips the exit handlers and the buffered output that the child copied from the
        // test process in the fork.
        if (fd < 0) ::_exit(127);
        // Raw: the terminal passes every byte as it is (no CR added).
        termios t{};
        ::tcgetattr(fd, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
        ::dup2(fd, STDOUT_FILENO);
        // putenv stores the pointer, not a copy. The strings in env stay alive until execv
        // replaces the process, so that is enough here.
        for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(KXLOG_BIN));
        // These pointers lead into args, which also outlives the execv call; the list has to end
        // with a null pointer.
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(KXLOG_BIN, argv.data());
        ::_exit(127);
    }
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        // The time limit applies to each wait for more output, not to the whole run, so a slow but
        // steady writer is read to its end.
        if (::poll(&p, 1, kxtest::kWaitMs) <= 0) break;
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child closed the terminal
        out.append(buf, static_cast<size_t>(n));
    }
    // The child is reaped here, but its status is not handed on: callers judge the run by the text
    // alone.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    return out;
}

using kxtest::ChildResult;
using kxtest::RunChild;
using kxtest::RunOptions;

class KxlogOperatorTest : public kxtest::OperatorWorld {
protected:
    KxlogOperatorTest() : OperatorWorld("/tmp/kxlog-ops-test.") {}

    // The base set-up runs before MakeWorld. Level 5 is what the status test expects to find in
    // the control block; tests that need other settings overwrite KXLogEx.ini afterwards.
    void SetUp() override {
        OperatorWorld::SetUp();
        MakeWorld("LogLevel=5\r\nFileSize=64\r\n");
    }

    // m_env is read at each call, so a variable that a test appends, such as TZ or LOGS_DIRECTORY,
    // reaches every later run.
    ChildResult Kxlog(std::vector<std::string> args) {
        args.insert(args.begin(), KXLOG_BIN);
        return RunChild(args, RunOptions::Plain(m_env));
    }

    // With standard error in the output too.
    ChildResult KxlogWithErrors(std::vector<std::string> args) {
        // The shell takes the word after its script as $0 and the rest as "$@", so the arguments
        // reach kxlog unsplit and without quoting. exec replaces the shell, which makes the exit
        // code kxlog's own.
        args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", KXLOG_BIN});
        return RunChild(args, RunOptions::Plain(m_env));
    }

    // Starts a new status process on each call, so it can be polled. gtest's ASSERT macros need a
    // void function, hence EXPECT here: a bad run or parse marks the test as failed, but the
    // caller still gets a value to look into.
    Json::Value StatusJson() {
        const ChildResult r = Kxlog({"status", "--json", "--dir", m_product});
        EXPECT_TRUE(r.Exited(0)) << r.out;
        Json::Value v;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        EXPECT_TRUE(reader->parse(r.out.data(), r.out.data() + r.out.size(), &v, &errors)) << errors << "\n" << r.out;
        return v;
    }

};

// --- status --json ------------------------------------------------------------

TEST_F(KxlogOperatorTest, StatusJsonParsesAndTellsTheMonitorRight) {
    Json::Value v = StatusJson();
    ASSERT_TRUE(v.isObject());
    // The log folder is reported with a slash at its end, the product folder as it was given.
    EXPECT_EQ(v["logdir"].asString(), m_logs + "/");
    EXPECT_EQ(v["dir"].asString(), m_product);
    ASSERT_TRUE(v["controlblock"].isObject());
    EXPECT_EQ(v["controlblock"]["dwHeaderSize"].asUInt(), 44u);
    EXPECT_EQ(v["controlblock"]["nLogLevel"].asInt(), 5) << "the Local configuration is applied";
    ASSERT_TRUE(v["sharelog"].isObject());
    EXPECT_GT(v["sharelog"]["dwLogSize"].asUInt(), 0u);
    EXPECT_EQ(v["monitor"]["right"].asString(), "none");
    // Not published by the monitor yet: present and null.
    for (const char* key : {"pid", "currentFile", "bytesPending", "bytesDrained", "bytesSkipped", "bytesAbandoned",
                            "filesWritten", "lastSkipTime", "lastSkipBytes"}) {
        EXPECT_TRUE(v["monitor"].isMember(key)) << key;
        EXPECT_TRUE(v["monitor"][key].isNull()) << key;
    }

    kxtest::HelperProcess monitor(KXLOG_BIN, {"monitor", "--dir", m_product}, Helper());
    ASSERT_TRUE(monitor.Started());
    ASSERT_EQ(monitor.ReadLine(), "monitor started");
    std::string right;
    // The right is polled for, not expected at once after the "monitor started" line. The lambda
    // stores each answer in right, so after a timeout the expectation below shows the last one
    // seen.
    kxtest::WaitFor([&] { return (right = StatusJson()["monitor"]["right"].asString()) == "held"; }, kxtest::kWaitMs, 100);
    EXPECT_EQ(right, "held");
    EXPECT_EQ(StatusJson()["monitor"]["pid"].asUInt(), static_cast<unsigned>(monitor.Pid()));
    const ChildResult w = Kxlog({"write", "--dir", m_product, "--level", "2", "counted"});
    ASSERT_TRUE(w.Exited(0)) << w.out;
    EXPECT_GT(StatusJson()["sharelog"]["dwLogEnd"].asUInt(), 0u);
    // The working monitor's own facts: its totals count the drained line.
    Json::Value m;
    kxtest::WaitFor(
        [&] {
            m = StatusJson()["monitor"];
            // The type is checked first because the field is null until the monitor publishes; a
            // null is not a UInt64, so it just means another round.
            return m["bytesDrained"].isUInt64() && m["bytesDrained"].asUInt64() > 0;
        },
        kxtest::kWaitMs, 100);
    EXPECT_GT(m["bytesDrained"].asUInt64(), 0u) << m;
    // The one line written must be drained and not lost on the way. Once published, the counters
    // that have nothing to report are 0 and no longer null.
    EXPECT_EQ(m["bytesSkipped"].asUInt64(), 0u) << m;
    EXPECT_EQ(m["bytesAbandoned"].asUInt64(), 0u) << m;
    EXPECT_TRUE(m["bytesPending"].isUInt64()) << m;
    EXPECT_EQ(m["lastSkipTime"].asUInt(), 0u) << m;
    EXPECT_TRUE(m["filesWritten"].isUInt()) << m;
    EXPECT_TRUE(kxtest::StopMonitor(monitor));
}

// kxlog status text: the same facts under the same names as the JSON.
std::map<std::string, std::string> StatusText(const std::string& out) {
    std::map<std::string, std::string> values;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        // Text after the last newline still counts as a line.
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        const size_t eq = line.find('=');
        // Splits at the first '=', so a value may contain more of them: "a=b=c" gives the name "a"
        // and the value "b=c". Lines without one are dropped, and a repeated name keeps its last
        // value.
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 1;
    }
    return values;
}

// The service's monitor writes into its own folder: status and show of a
// caller whose own configuration names another folder find the monitor's.
TEST_F(KxlogOperatorTest, StatusAndShowFollowTheMonitorsFolder) {
    const std::string caller = m_dir + "/caller";
    const std::string callerLogs = m_dir + "/caller-logs";
    ASSERT_EQ(::mkdir(caller.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(callerLogs.c_str(), 0755), 0);
    // The caller's SavePath differs from the folder the product's monitor writes to, so logdir
    // alone tells whose configuration was followed.
    kxtest::WriteFile(caller + "/KXLogEx.ini", "[Default]\r\nSavePath=" + callerLogs + "\r\n[Local]\r\nFileSize=64\r\n");
    // This helper and statusJson below pass the caller's folder, while the monitor is started on
    // m_product. Each call is a new run, so the answers change as the monitor comes and goes.
    const auto status = [&] {
        const ChildResult r = Kxlog({"status", "--dir", caller});
        EXPECT_TRUE(r.Exited(0)) << r.out;
        return StatusText(r.out);
    };
    const auto statusJson = [&] {
        const ChildResult r = Kxlog({"status", "--json", "--dir", caller});
        Json::Value v;
        std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        EXPECT_TRUE(reader->parse(r.out.data(), r.out.data() + r.out.size(), &v, nullptr)) << r.out;
        return v;
    };
    EXPECT_EQ(status()["logdir"], callerLogs + "/") << "no monitor: the caller's own folder";
    EXPECT_EQ(status()["logdirSource"], "caller");

    kxtest::HelperProcess monitor(KXLOG_BIN, {"monitor", "--dir", m_product}, Helper());
    ASSERT_TRUE(monitor.Started());
    ASSERT_EQ(monitor.ReadLine(), "monitor started");
    ASSERT_TRUE(Kxlog({"write", "--dir", caller, "--level", "2", "where the service writes"}).Exited(0));
    std::map<std::string, std::string> text;
    EXPECT_TRUE(kxtest::WaitFor(
        [&] {
            // All three conditions must hold in the same run, and text keeps that run for the
            // checks below. A name not printed yet reads as an empty string, since operator[] on
            // the map adds it.
            text = status();
            return text["logdirSource"] == "monitor" && !text["currentFile"].empty() && text["bytesDrained"] != "0";
        },
        kxtest::kWaitMs, 100));
    EXPECT_EQ(text["logdir"], m_logs + "/");
    // rfind from position 0 can match only at the start, so this is a prefix test; the rest of the
    // name varies from run to run.
    EXPECT_EQ(text["currentFile"].rfind(m_logs + "/WendrixEnterprise_", 0), 0u) << text["currentFile"];
    EXPECT_EQ(text["monitor"], "held");
    EXPECT_EQ(text["monitorPid"], std::to_string(monitor.Pid()));
    // Both renderings, one snapshot's names.
    const Json::Value v = statusJson();
    EXPECT_EQ(v["logdir"].asString(), m_logs + "/");
    EXPECT_EQ(v["logdirSource"].asString(), "monitor");
    // The JSON comes from a later run than text, so only the file name is compared by value. The
    // counters below are checked for presence and type.
    EXPECT_EQ(v["monitor"]["currentFile"].asString(), text["currentFile"]);
    for (const char* key : {"bytesDrained", "bytesSkipped", "bytesAbandoned", "filesWritten", "lastSkipTime",
                            "lastSkipBytes"})
        EXPECT_TRUE(text.count(key) && v["monitor"][key].isUInt64()) << key;

    // show with no folder given reads the monitor's files.
    EXPECT_TRUE(kxtest::WaitFor(
        [&] {
            // The caller passes no --logdir, so finding the line means that show went to the
            // monitor's folder and not to the SavePath in its own configuration.
            const ChildResult r = Kxlog({"show", "--dir", caller, "--grep", "where the service writes"});
            return r.Exited(0) && r.out.find("where the service writes") != std::string::npos;
        },
        kxtest::kWaitMs, 100));
    EXPECT_TRUE(kxtest::StopMonitor(monitor));
    EXPECT_EQ(status()["logdirSource"], "caller") << "a stopped monitor's place is cleared";
}

// A monitor with nothing to drain says so, and a second monitor says it waits.
TEST_F(KxlogOperatorTest, MonitorSaysWhatItDoes) {
    // Replaces the configuration from SetUp. With FileSize=0 instead of 64 the monitor is expected
    // to warn that it has nothing to drain.
    kxtest::WriteFile(m_product + "/KXLogEx.ini", "[Default]\r\nSavePath=" + m_logs + "\r\n[Local]\r\nFileSize=0\r\n");
    kxtest::HelperOptions options = Helper();
    // Standard error goes to a file of its own, so the warning can be polled for there while
    // ReadLine reads the status lines from standard output.
    options.errorFile = m_dir + "/monitor.err";
    kxtest::HelperProcess monitor(KXLOG_BIN, {"monitor", "--dir", m_product}, options);
    ASSERT_TRUE(monitor.Started());
    ASSERT_EQ(monitor.ReadLine(), "monitor started");
    EXPECT_TRUE(kxtest::WaitFor([&] { return kxtest::ReadFile(options.errorFile).find("WARN nothing to drain") != std::string::npos; },
                                kxtest::kWaitMs, 50))
        << kxtest::ReadFile(options.errorFile);
    kxtest::HelperProcess second(KXLOG_BIN, {"monitor", "--dir", m_product}, Helper());
    ASSERT_TRUE(second.Started());
    EXPECT_EQ(second.ReadLine().rfind("monitor waiting", 0), 0u);
    // The waiting monitor is stopped first, so the other one holds the right for as long as both
    // are running.
    EXPECT_TRUE(kxtest::StopMonitor(second));
    EXPECT_TRUE(kxtest::StopMonitor(monitor));

    const ChildResult r = KxlogWithErrors({"monitor", "--dir", m_dir + "/nonexistent"});
    EXPECT_TRUE(r.Exited(1)) << r.out;
    EXPECT_NE(r.out.find("is not a folder"), std::string::npos) << r.out;
    // Both monitors have to be gone by now, because exit code 3 stands for a reload that finds
    // none. The bad folder above gives 1 instead.
    const ChildResult reload = KxlogWithErrors({"reload", "--dir", m_product});
    EXPECT_TRUE(reload.Exited(3)) << reload.out;
    EXPECT_NE(reload.out.find("no monitor is running"), std::string::npos) << reload.out;
}

// Without SavePath a monitor started by systemd with LogsDirectory= writes
// into that folder; one that others may write to is not used.
TEST_F(KxlogOperatorTest, ServiceLogsDirectoryWithoutSavePath) {
    kxtest::WriteFile(m_product + "/KXLogEx.ini", "[Local]\r\nLogLevel=4\r\nFileSize=64\r\n");
    const std::string service = m_dir + "/service-logs";
    ASSERT_EQ(::mkdir(service.c_str(), 0750), 0);
    // systemd passes several log directories as one list separated by colons. The first entry is
    // the one expected; the second is not even created here.
    m_env.push_back("LOGS_DIRECTORY=" + service + ":" + m_dir + "/second");
    EXPECT_EQ(StatusJson()["logdir"].asString(), service + "/");

    {
        kxtest::HelperProcess monitor(KXLOG_BIN, {"monitor", "--dir", m_product}, Helper());
        ASSERT_TRUE(monitor.Started());
        ASSERT_EQ(monitor.ReadLine(), "monitor started");
        // This extra line follows the start message, so it has to be read in this order.
        EXPECT_EQ(monitor.ReadLine(), "log directory: " + service + "/");
        ASSERT_TRUE(Kxlog({"write", "--dir", m_product, "into the service folder"}).Exited(0));
        EXPECT_TRUE(kxtest::WaitFor(
            [&] {
                const ChildResult r = Kxlog({"show", "--logdir", service, "--grep", "into the service folder"});
                return r.out.find("into the service folder") != std::string::npos;
            },
            kxtest::kWaitMs, 100));
        EXPECT_TRUE(kxtest::StopMonitor(monitor));
    }

    // Going from 0750 to 0770 only adds the group's write bit. That alone makes status turn from
    // the service folder to the one under the test's tmp.
    ASSERT_EQ(::chmod(service.c_str(), 0770), 0);
    EXPECT_EQ(StatusJson()["logdir"].asString(), m_dir + "/tmp/Ondrevel/") << "group-writable: not used";
}

// --- show ---------------------------------------------------------------------

// Two files of a series started on 7 March at 14:05:09 and 23:59:50, the
// second running past midnight; plus names that are not of the series.
class KxlogShowTest : public KxlogOperatorTest {
protected:
    void SetUp() override {
        KxlogOperatorTest::SetUp();
        const std::string bom = "\xEF\xBB\xBF";
        const std::string pad(20, ' ');
        // The lines cover what a reader has to cope with: a statement followed by a CMD line
        // without a header, a program name with spaces and digits, a level with a key and a
        // parameter, and a function after a second '@'.
        WriteLog("WendrixEnterprise_0307_14-05-09.log",
                 bom + "[ INFO][14:05:09.001][host  1234.1240 ][mod->a.cpp@1]: " + pad + "first info\r\n" +
                     "[ERROR][14:05:10.002][host  1234.1240 ][mod->a.cpp@2]: " + pad + "first error\r\n" +
                     "[SYSTEM_CRC]CMD: host --flag\r\n" +
                     "[DEBUG][14:06:00.003][my host 2 777.9    ][mod->b.cpp@3]: " + pad + "debug of 777\r\n" +
                     "[ WARN.0badf00d.7][14:07:00.004][host  1234.1241 ][mod->a.cpp@4@Run]: " + pad + "keyed warn\r\n");
        // The clock runs from 23:59:55 to 00:00:05 within this file, so its last two lines belong
        // to 8 March although the name says 0307. The final line has no line end, which the follow
        // test relies on.
        WriteLog("WendrixEnterprise_0307_23-59-50.log",
                 bom + "[FATAL][23:59:55.005][host   777.778  ][mod->c.cpp]: " + pad + "late fatal\r\n" +
                     "[ INFO][00:00:05.006][host  1234.1240 ][mod->a.cpp@5]: " + pad + "after midnight\r\n" +
                     "[ INFO][00:00:06.007][host  1234.1240 ][mod->a.cpp@6]: " + pad + "unterminated");
        WriteLog("WendrixEnterprise_0307_14-05-09.dmp", "not a log\n");
        WriteLog("other.log", "[ INFO][14:05:09.001][host  1.1 ][m->f]: not of the series\r\n");
        // The link has a fitting name and would sort before both real files, so if it were
        // followed its line would come first in the output.
        ASSERT_EQ(::symlink((m_logs + "/other.log").c_str(), (m_logs + "/WendrixEnterprise_0307_10-00-00.log").c_str()),
                  0);
    }

    // Written "in" 2025, so the names' year is known.
    void WriteLog(const std::string& name, const std::string& bytes) {
        const std::string path = m_logs + "/" + name;
        kxtest::WriteFile(path, bytes);
        std::tm tm{};
        // tm_year counts from 1900 and tm_mon from 0, so this is 8 March 2025, 01:00 local time,
        // later than the last line of the sample files. With tm_isdst at -1, mktime works out
        // daylight saving itself.
        tm.tm_year = 2025 - 1900;
        tm.tm_mon = 2;
        tm.tm_mday = 8;
        tm.tm_hour = 1;
        tm.tm_isdst = -1;
        // utimes takes the access time first and the modification time second; both get the same
        // value.
        const timeval times[2] = {{std::mktime(&tm), 0}, {std::mktime(&tm), 0}};
        ASSERT_EQ(::utimes(path.c_str(), times), 0);
    }

    // The messages of the lines shown (the text after the last ": ").
    std::vector<std::string> Show(std::vector<std::string> args, int exitCode = 0) {
        // Checks the exit code and reduces each printed line to its message, so the cases can list
        // plain texts. The fixed arguments go in front and the case's own follow.
        args.insert(args.begin(), {"show", "--logdir", m_logs});
        const ChildResult r = Kxlog(args);
        EXPECT_TRUE(r.Exited(exitCode)) << r.out;
        std::vector<std::string> messages;
        size_t start = 0;
        while (start < r.out.size()) {
            size_t end = r.out.find('\n', start);
            if (end == std::string::npos) end = r.out.size();
            const std::string line = r.out.substr(start, end - start);
            // Searching from the end skips any ": " in the header, but it also means that a sample
            // message must not contain one. "[SYSTEM_CRC]CMD: host --flag" is reduced to "host
            // --flag".
            const size_t colon = line.rfind(": ");
            std::string message = colon == std::string::npos ? line : line.substr(colon + 2);
            while (!message.empty() && message.front() == ' ') message.erase(0, 1);
            messages.push_back(message);
            start = end + 1;
        }
        return messages;
    }
};

struct ShowCase {
    // Becomes the end of the test's name, where gtest accepts only letters, digits and
    // underscores.
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> messages;
};

class KxlogShowFilterTest : public KxlogShowTest, public ::testing::WithParamInterface<ShowCase> {};

// Compares the whole list, so a missing, extra or misplaced line fails the case.
TEST_P(KxlogShowFilterTest, ShowsTheLinesThatPass) { EXPECT_EQ(Show(GetParam().args), GetParam().messages); }

// A line without a header shares the fate of the one before it: "host --flag" passes --level 2 and
// --grep error because "first error" does. In Combined, the pid drops the lines of 777, level 3
// drops the INFO lines, and a.cpp is found in the header, not in the message. The --since case at
// 00:00:05 on 8 March works only if the date moves on at midnight within the second file.
INSTANTIATE_TEST_SUITE_P(
    Filters, KxlogShowFilterTest,
    ::testing::Values(
        // Both files in order, the CMD line after its statement, the dump,
        // the link and the foreign name left out.
        ShowCase{"All",
                 {},
                 {"first info", "first error", "host --flag", "debug of 777", "keyed warn", "late fatal",
                  "after midnight", "unterminated"}},
        ShowCase{"LevelKeepsMoreSevere", {"--level", "2"}, {"first error", "host --flag", "late fatal"}},
        ShowCase{"LevelWarnReadsLongHeader", {"--level", "3"}, {"first error", "host --flag", "keyed warn", "late fatal"}},
        ShowCase{"PidWithSpacesInTheExecutableName", {"--pid", "777"}, {"debug of 777", "late fatal"}},
        ShowCase{"GrepKeepsTheLinesAfter", {"--grep", "error"}, {"first error", "host --flag"}},
        ShowCase{"SinceInTheFirstFile", {"--since", "2025-03-07 14:06"}, {"debug of 777", "keyed warn", "late fatal",
                                                                          "after midnight", "unterminated"}},
        ShowCase{"SinceAfterMidnightOfTheSecondFile", {"--since", "2025-03-08T00:00:05"}, {"after midnight", "unterminated"}},
        ShowCase{"Combined", {"--pid", "1234", "--level", "3", "--grep", "a.cpp"}, {"first error", "host --flag", "keyed warn"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KxlogShowTest, BadArguments) {
    // The returned messages are ignored; the exit code check inside Show is the test. Wrong
    // arguments give 2, whereas the missing folder below gives 1.
    Show({"--since", "yesterday-ish"}, 2);
    Show({"--level", "x"}, 2);
    Show({"--level", "0"}, 2);
    Show({"--level", "7"}, 2);
    const ChildResult r = Kxlog({"show", "--logdir", m_dir + "/missing"});
    EXPECT_TRUE(r.Exited(1)) << r.out;
}

// Every line of the output is one JSON object.
std::vector<Json::Value> JsonLines(const std::string& out) {
    std::vector<std::string> bad;
    std::vector<Json::Value> values = kxtest::JsonLines(out, &bad);
    // gtest evaluates the streamed part only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(bad.empty()) << bad.front();
    return values;
}

struct JsonZoneCase {
    const char* name;
    // A POSIX zone string counts hours west of UTC, so its sign is the reverse of the printed
    // offset: "XST-5:30" gives +05:30 and "YST8" gives -08:00.
    const char* tz;
    const char* offset;
};

class KxlogShowJsonTest : public KxlogShowTest, public ::testing::WithParamInterface<JsonZoneCase> {};

// One object a line with the rulebase's fields, numbers as numbers, the
// time with the file's date and the zone of the day, and the lines without
// a header in the message of their line.
TEST_P(KxlogShowJsonTest, OneObjectPerLine) {
    // Set after SetUp, so only the kxlog process runs in this zone. The files were stamped in the
    // test's own zone, and their time may fall on another day here, but still in 2025.
    m_env.push_back(std::string("TZ=") + GetParam().tz);
    const ChildResult r = Kxlog({"show", "--logdir", m_logs, "--json"});
    ASSERT_TRUE(r.Exited(0)) << r.out;
    const std::vector<Json::Value> v = JsonLines(r.out);
    // The two files hold eight lines but give seven objects, because the CMD line is joined to the
    // message of the error before it.
    ASSERT_EQ(v.size(), 7u) << r.out;
    const std::string zone = GetParam().offset;
    EXPECT_EQ(v[0]["time"].asString(), "2025-03-07T14:05:09.001" + zone);
    EXPECT_EQ(v[0]["level"].asString(), "INFO");
    EXPECT_EQ(v[0]["severity"].asInt(), 4);
    // The types are checked apart from the values, so a number written as a quoted string fails.
    EXPECT_TRUE(v[0]["pid"].isUInt() && v[0]["tid"].isUInt() && v[0]["line"].isUInt()) << v[0];
    EXPECT_EQ(v[0]["pid"].asUInt(), 1234u);
    EXPECT_EQ(v[0]["tid"].asUInt(), 1240u);
    EXPECT_EQ(v[0]["exe"].asString(), "host");
    EXPECT_EQ(v[0]["module"].asString(), "mod");
    EXPECT_EQ(v[0]["file"].asString(), "a.cpp");
    EXPECT_EQ(v[0]["line"].asUInt(), 1u);
    // Fields that a header lacks are left out of the object altogether, unlike the unpublished
    // monitor fields in status, which are present as null.
    EXPECT_FALSE(v[0].isMember("function"));
    EXPECT_FALSE(v[0].isMember("key"));
    EXPECT_EQ(v[0]["msg"].asString(), "first info");
    EXPECT_EQ(v[0]["source"].asString(), "WendrixEnterprise_0307_14-05-09.log");
    EXPECT_EQ(v[1]["msg"].asString(), "first error\n[SYSTEM_CRC]CMD: host --flag");
    EXPECT_EQ(v[2]["exe"].asString(), "my host 2");
    EXPECT_EQ(v[2]["pid"].asUInt(), 777u);
    EXPECT_EQ(v[2]["tid"].asUInt(), 9u);
    // The header " WARN.0badf00d.7" splits into level, key and parameter. The key stays a string
    // with its leading zero, the parameter becomes a number.
    EXPECT_EQ(v[3]["key"].asString(), "0badf00d");
    EXPECT_TRUE(v[3]["param"].isUInt());
    EXPECT_EQ(v[3]["param"].asUInt(), 7u);
    EXPECT_EQ(v[3]["function"].asString(), "Run");
    EXPECT_EQ(v[4]["file"].asString(), "c.cpp");
    // The header ends at "c.cpp" with no '@', so there is no line number to report.
    EXPECT_FALSE(v[4].isMember("line"));
    EXPECT_EQ(v[4]["time"].asString(), "2025-03-07T23:59:55.005" + zone);
    EXPECT_EQ(v[5]["time"].asString(), "2025-03-08T00:00:05.006" + zone) << "the day after midnight";
    EXPECT_EQ(v[6]["msg"].asString(), "unterminated");
    // Filters apply as to the text.
    const ChildResult f = Kxlog({"show", "--logdir", m_logs, "--json", "--level", "2"});
    const std::vector<Json::Value> kept = JsonLines(f.out);
    // The kept objects are the error, with its CMD line inside, and the fatal line.
    ASSERT_EQ(kept.size(), 2u) << f.out;
    EXPECT_EQ(kept[1]["level"].asString(), "FATAL");
}

INSTANTIATE_TEST_SUITE_P(Zones, KxlogShowJsonTest,
                         ::testing::Values(JsonZoneCase{"Utc", "UTC0", "+00:00"},
                                           JsonZoneCase{"EastOfUtc", "XST-5:30", "+05:30"},
                                           JsonZoneCase{"WestOfUtc", "YST8", "-08:00"}),
                         [](const auto& info) { return std::string(info.param.name); });

// On a terminal a line's control characters are shown, not obeyed; into a
// pipe the bytes pass as they are.
TEST_F(KxlogShowTest, TerminalSeesControlsEscaped) {
    const std::string pad(20, ' ');
    // The literal is split after \x9b because a hex escape takes every hex digit that follows and
    // would swallow the 2. The bytes C2 9B are the UTF-8 form of U+009B, a control character
    // outside ASCII.
    WriteLog("WendrixEnterprise_0309_10-00-00.log",
             "[ INFO][10:00:00.000][host  1.1 ][m->f]: " + pad + "title \x1b]0;owned\x07 csi \xc2\x9b" "2J tab\tok\r\n");
    const std::string shown = RunOnTerminal({"show", "--logdir", m_logs, "--grep", "title"}, m_env);
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
    EXPECT_NE(shown.find("title \\x1b]0;owned\\x07 csi \\u009b2J tab\tok\n"), std::string::npos) << shown;
    const ChildResult piped = Kxlog({"show", "--logdir", m_logs, "--grep", "title"});
    EXPECT_NE(piped.out.find("title \x1b]0;owned\x07"), std::string::npos) << piped.out;
}

TEST_F(KxlogOperatorTest, TailEscapesControlsOnATerminal) {
    kxtest::HelperProcess monitor(KXLOG_BIN, {"monitor", "--dir", m_product}, Helper());
    ASSERT_TRUE(monitor.Started());
    ASSERT_EQ(monitor.ReadLine(), "monitor started");
    ASSERT_TRUE(Kxlog({"write", "--dir", m_product, "--level", "2", "bell \x07 esc \x1b[2J end"}).Exited(0));
    // The monitor is still running at this point and is stopped only after tail's output has been
    // collected.
    const std::string shown = RunOnTerminal({"tail", "--dir", m_product}, m_env);
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
    EXPECT_NE(shown.find("bell \\x07 esc \\x1b[2J end"), std::string::npos) << shown;
    EXPECT_TRUE(kxtest::StopMonitor(monitor));
}

// --follow prints what is appended to the newest file, then goes on into a
// file of the series that starts later.
TEST_F(KxlogShowTest, FollowGoesOnIntoTheNextFile) {
    kxtest::HelperProcess show(KXLOG_BIN, {"show", "--logdir", m_logs, "--follow", "--level", "4"}, Helper());
    ASSERT_TRUE(show.Started());
    std::vector<std::string> seen;
    // Exactly six lines can be read before the file grows. Of the eight in the samples, level 4
    // drops the debug line and the unterminated one is not printed yet; a seventh read would wait
    // for output that is not coming.
    for (int i = 0; i < 6; ++i) seen.push_back(show.ReadLine());
    ASSERT_EQ(seen.back().substr(seen.back().rfind(' ') + 1), "midnight") << seen.back();
    // The unterminated line is held back until it ends.
    std::ofstream(m_logs + "/WendrixEnterprise_0307_23-59-50.log", std::ios::binary | std::ios::app)
        << " now\r\n[DEBUG][00:00:07.000][host  1.1 ][m->f]: filtered out\r\n";
    // The appended " now" and line end complete the held line, which comes out in one piece. The
    // debug line after it is filtered, so the next line read must already be from the new file.
    EXPECT_NE(show.ReadLine().find("unterminated now"), std::string::npos);
    kxtest::WriteFile(m_logs + "/WendrixEnterprise_0308_00-01-00.log",
                      "\xEF\xBB\xBF[ WARN][00:01:01.000][host  1.1 ][m->f]: in the next file\r\n");
    const std::string next = show.ReadLine();
    EXPECT_NE(next.find("in the next file"), std::string::npos) << next;
    ::kill(show.Pid(), SIGTERM);
    // A followed show runs until it is signalled, and SIGTERM has to end it with the ordinary exit
    // code 0.
    EXPECT_EQ(show.Finish(), 0);
}

// --- diag ---------------------------------------------------------------------

std::string Utf16Le(const std::u16string& text) {
    // Writes the low byte first whatever the byte order of the machine. Each half of a surrogate
    // pair is written as a unit of its own, and the byte order mark is left to the caller.
    std::string out;
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

TEST_F(KxlogOperatorTest, DiagPrintsUtf16AsUtf8) {
    const std::string path = m_dir + "/diag.log";
    // Two lines, one with a character outside the BMP, and a lone surrogate
    // where the wrapped file was cut.
    std::u16string text = u"[ INFO][ 4711][10:00:00.000]: caf\u00e9 \u4e2d \U0001F600\r\n";
    text += u"[ERROR][ 4711][10:00:01.000]: cut ";
    // Added by number because a string literal cannot hold half a pair. U+D83D is the first half
    // of the pair for U+1F600; alone it must come out as U+FFFD, the bytes EF BF BD.
    text.push_back(char16_t(0xD83D));
    text += u"\r\n";
    // The single "x" at the end leaves an odd byte, half a UTF-16 unit, which must not appear in
    // the output.
    kxtest::WriteFile(path, "\xFF\xFE" + Utf16Le(text) + "x");
    const ChildResult r = Kxlog({"diag", path});
    EXPECT_TRUE(r.Exited(0));
    EXPECT_EQ(r.out,
              "[ INFO][ 4711][10:00:00.000]: caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\n"
              "[ERROR][ 4711][10:00:01.000]: cut \xEF\xBF\xBD\n");

    // The same path is overwritten, so the two bytes of the mark are gone and diag must refuse the
    // file.
    kxtest::WriteFile(path, "plain text\n");
    EXPECT_TRUE(Kxlog({"diag", path}).Exited(1)) << "no byte order mark";
    EXPECT_TRUE(Kxlog({"diag", m_dir}).Exited(1)) << "a folder";
    EXPECT_TRUE(Kxlog({"diag"}).Exited(2));
}

// --- --version ----------------------------------------------------------------

TEST_F(KxlogOperatorTest, EveryToolHasVersion) {
    const ChildResult k = Kxlog({"--version"});
    EXPECT_TRUE(k.Exited(0));
    EXPECT_EQ(k.out.rfind("kxlog ", 0), 0u) << k.out;
    EXPECT_TRUE(Kxlog({"status", "--version"}).Exited(0));
    const ChildResult v = RunChild({KXVERIFY_BIN, "--version"}, RunOptions::Plain(m_env));
    EXPECT_TRUE(v.Exited(0));
    std::string expected = k.out;
    // Swaps the five letters of "kxlog" for the other tool's name; everything after it, version
    // included, has to be the same in both.
    EXPECT_EQ(v.out, expected.replace(0, 5, "kxverify"));
}

}  // namespace
