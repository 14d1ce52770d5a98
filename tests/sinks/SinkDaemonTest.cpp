// kxlog monitor --journal and --syslog against the daemons that receive
// them: each statement written with kxlog write must arrive once, with every
// field of its header, and agree with what the log file holds (read back
// with kxlog show --json).
#include <json/json.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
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

namespace fs = std::filesystem;
using kxtest::ChildResult;
using kxtest::RunChild;
using kxtest::RunOptions;

// One statement: kxlog write's options and what the outputs must say.
struct Statement {
    // Passed as --level. The six statements use 1 to 6, the whole range that the LogLevel=6 of
    // SetUp lets through.
    int level;
    const char* file;
    int line;
    // When null, the --function option is left out, and the tests expect the field to be absent
    // from the output rather than empty.
    const char* function;  // nullptr: none
    uint32_t param;
    const char* message;
    // Not computable from the level by a fixed offset: levels 1, 2 and 3 give 2, 3 and 4, level 4
    // jumps to 6, and levels 5 and 6 share 7. levelName is what tells those last two apart.
    int severity;  // syslog severity, the journal's PRIORITY
    const char* levelName;
};

// The messages must differ from one another, because FileRecords uses them as keys and both tests
// find a statement's entry by its message. Three rows carry the special cases: the second has no
// function, the third has a quote and a bracket in its function name, and the sixth has a line
// feed in its message.
const Statement kStatements[] = {
    {1, "fatal.cpp", 11, "Run", 5, "the fatal one", 2, "FATAL"},
    {2, "error.cpp", 22, nullptr, 0, "an error without function", 3, "ERROR"},
    {3, "warn.cpp", 33, "Check\"it]", 7, "a warning, quoted function", 4, "WARN"},
    {4, "info.cpp", 44, "Info", 0, "an info line", 6, "INFO"},
    {5, "trace.cpp", 55, "Trace", 0, "a trace line", 7, "TRACE"},
    {6, "debug.cpp", 66, "Debug", 9, "first line\nsecond line of the same message", 7, "DEBUG"},
};

using kxtest::JsonLines;

class SinkDaemonTest : public kxtest::OperatorWorld {
protected:
    SinkDaemonTest() : OperatorWorld("/tmp/kx-sink-test.") {}

    void SetUp() override {
        OperatorWorld::SetUp();
        // Long headers (key and parameter), every level wanted.
        MakeWorld("LogLevel=6\r\nFileSize=64\r\nOutputFlag=1\r\n");
    }

    // Takes the arguments by value because it puts the program's path in front of them before
    // running it with the environment of this test's world.
    ChildResult Kxlog(std::vector<std::string> args) {
        args.insert(args.begin(), KXLOG_BIN);
        return RunChild(args, RunOptions::Plain(m_env));
    }

    // Runs one kxlog process per statement, each finished before the next starts. A failed
    // assertion leaves only this helper, so the calling test goes on and then misses entries in
    // its own checks.
    void WriteStatements() {
        for (const Statement& s : kStatements) {
            std::vector<std::string> args = {"write", "--dir", m_product, "--level", std::to_string(s.level),
                                             "--file", s.file, "--line", std::to_string(s.line), "--param",
                                             std::to_string(s.param)};
            if (s.function) args.insert(args.end(), {"--function", s.function});
            args.push_back(s.message);
            const ChildResult r = Kxlog(args);
            ASSERT_TRUE(r.Exited(0)) << r.out;
        }
    }

    // The statements as the log file holds them, by message.
    std::map<std::string, Json::Value> FileRecords() {
        std::map<std::string, Json::Value> records;
        std::vector<Json::Value> lines;
        // The file may lag behind the writers, so show is run again until it gives at least as
        // many records as there are statements. The result of the wait is not checked here: after
        // a time-out the map holds what the last run gave, and the callers' file.count check
        // reports the missing message.
        kxtest::WaitFor(
            [&] {
                lines = JsonLines(Kxlog({"show", "--logdir", m_logs, "--json"}).out);
                return lines.size() >= std::size(kStatements);
            },
            kxtest::kWaitMs, 100);
        // Two records with the same message would collapse into the later one, so this map cannot
        // show duplicates. The tests count the daemon's entries for that.
        for (const Json::Value& v : lines) records[v["msg"].asString()] = v;
        return records;
    }

};

// --- journald -------------------------------------------------------------------

// A systemd-journald of this test alone: this test process gets its own
// mount namespace with a fresh /run (so /run/systemd/journal and
// /run/log/journal are its own) and a journald.conf that keeps the journal
// in memory and limits nothing.
class JournalTest : public SinkDaemonTest {
protected:
    // The skip checks come before the first mount, and a skip leaves m_journald null, which
    // TearDown allows for. The order afterwards matters: own namespace, private propagation, empty
    // /run, configuration, and the daemon last, since it must find all of them in place. Processes
    // started later inherit the namespace, so the monitor and journalctl see the same /run as this
    // journald.
    void SetUp() override {
        SinkDaemonTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "a private journald needs root (a mount namespace of its own)";
        if (::access("/lib/systemd/systemd-journald", X_OK) != 0) GTEST_SKIP() << "no systemd-journald installed";
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        // A new mount namespace still shares propagation with the one it was copied from. Without
        // this step, where the root is a shared mount, the tmpfs below would also appear over the
        // host's /run.
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
        // The new tmpfs is empty, so the parent folders of the socket and of the journal have to
        // be made again.
        ASSERT_EQ(::mkdir("/run/systemd", 0755), 0);
        ASSERT_EQ(::mkdir("/run/log", 0755), 0);
        const std::string conf = m_dir + "/journald.conf";
        // Volatile storage puts the journal under /run/log/journal, where Entries looks for it.
        // The forwards are off so that the test's lines stay out of the machine's own syslog,
        // kernel log, console and terminals.
        kxtest::WriteFile(conf,
                          "[Journal]\nStorage=volatile\nRateLimitBurst=0\nForwardToSyslog=no\nForwardToKMsg=no\n"
                          "ForwardToConsole=no\nForwardToWall=no\n");
        // The bind mount covers the configuration file inside this namespace only; the machine's
        // own file is not written.
        ASSERT_EQ(::mount(conf.c_str(), "/etc/systemd/journald.conf", nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        kxtest::HelperOptions options;
        options.outputFile = m_dir + "/journald.out";
        m_journald = kxtest::Spawn({"/lib/systemd/systemd-journald"}, options);
        // The socket's appearance shows that the daemon has got far enough for a monitor to be
        // started against it. If it never appears, the daemon's output goes into the failure
        // message.
        ASSERT_TRUE(kxtest::WaitFor([] { return ::access("/run/systemd/journal/socket", F_OK) == 0; }, kxtest::kWaitMs, 20))
            << kxtest::ReadFile(m_dir + "/journald.out");
    }

    void TearDown() override {
        if (m_journald) {
            m_journald->Signal(SIGTERM);
            m_journald->Wait();
        }
        SinkDaemonTest::TearDown();
    }

    // The journal's entries that the monitor sent (they carry KX_PID).
    std::vector<Json::Value> Entries() {
        // Reads each folder below /run/log/journal with a journalctl of its own. The KX_PID filter
        // drops entries from other senders, such as journald's own messages, which would otherwise
        // spoil the count. The list is built anew on each call, so polling does not add up
        // entries.
        std::vector<Json::Value> entries;
        for (const auto& dir : fs::directory_iterator("/run/log/journal")) {
            const ChildResult r = RunChild({"/bin/journalctl", "-D", dir.path().string(), "-o", "json", "--no-pager"},
                                           RunOptions::Plain(m_env));
            for (const Json::Value& v : JsonLines(r.out))
                if (v.isMember("KX_PID")) entries.push_back(v);
        }
        return entries;
    }

    std::unique_ptr<kxtest::HelperProcess> m_journald;
};

// A journal field as text: journalctl writes a value that is not plain text
// (one with a line feed) as an array of bytes.
std::string FieldText(const Json::Value& v) {
    // For example "a" followed by a line feed and "b" arrives as the array 97, 10, 98 and is put
    // together again byte by byte. A missing field, being neither string nor array, gives an empty
    // text.
    if (v.isString()) return v.asString();
    std::string text;
    if (v.isArray())
        for (const Json::Value& b : v) text.push_back(static_cast<char>(b.asUInt()));
    return text;
}

// Waits for the monitor's start line before writing, so that no statement is written ahead of it.
// Values the test cannot know beforehand, such as process id, thread id, key and time, are taken
// from the log file's record of the same message; the rest comes from the table.
TEST_F(JournalTest, EveryLineWithItsFields) {
    kxtest::HelperProcess monitor(KXLOG_BIN, {"monitor", "--journal", "--dir", m_product}, Helper());
    ASSERT_TRUE(monitor.Started());
    ASSERT_EQ(monitor.ReadLine(), "monitor started");
    WriteStatements();
    std::vector<Json::Value> entries;
    // Waits for at least the expected number, not exactly it, so that a surplus entry ends the
    // wait and then fails the exact count below.
    EXPECT_TRUE(kxtest::WaitFor([&] { return (entries = Entries()).size() >= std::size(kStatements); }, kxtest::kWaitMs,
                                100));
    const std::map<std::string, Json::Value> file = FileRecords();
    ASSERT_EQ(entries.size(), std::size(kStatements)) << "each line once";
    for (const Statement& s : kStatements) {
        SCOPED_TRACE(s.message);
        const Json::Value* e = nullptr;
        // The comparison goes through FieldText because the sixth message has a line feed and does
        // not come as a string. The pointer refers into entries, which must stay unchanged while
        // it is used.
        for (const Json::Value& v : entries)
            if (FieldText(v["MESSAGE"]) == s.message) e = &v;
        ASSERT_NE(e, nullptr);
        ASSERT_TRUE(file.count(s.message)) << "the log file holds it too";
        const Json::Value& f = file.at(s.message);
        EXPECT_EQ((*e)["PRIORITY"].asString(), std::to_string(s.severity));
        EXPECT_EQ((*e)["SYSLOG_IDENTIFIER"].asString(), "kxlog");
        EXPECT_EQ((*e)["KX_PID"].asString(), std::to_string(f["pid"].asUInt()));
        EXPECT_EQ((*e)["KX_TID"].asString(), std::to_string(f["tid"].asUInt()));
        EXPECT_NE((*e)["KX_PID"].asString(), std::to_string(monitor.Pid())) << "the writer's, not the monitor's";
        EXPECT_EQ((*e)["CODE_FILE"].asString(), s.file);
        EXPECT_EQ((*e)["CODE_LINE"].asString(), std::to_string(s.line));
        if (s.function)
            EXPECT_EQ((*e)["CODE_FUNC"].asString(), s.function);
        else
            EXPECT_FALSE(e->isMember("CODE_FUNC"));
        EXPECT_EQ((*e)["KX_MODULE"].asString(), "kxlog");
        EXPECT_EQ((*e)["KX_LEVEL"].asString(), s.levelName);
        EXPECT_EQ((*e)["KX_KEY"].asString(), f["key"].asString());
        EXPECT_EQ((*e)["KX_PARAM"].asString(), std::to_string(s.param));
        // Skips the 11 characters of the date and its separator and takes the next 12, without the
        // zone: 2001-02-03T04:05:06.789+01:00 gives 04:05:06.789.
        EXPECT_EQ((*e)["KX_TIME"].asString(), f["time"].asString().substr(11, 12));
    }
    EXPECT_TRUE(kxtest::StopMonitor(monitor));
}

// --- syslog -------------------------------------------------------------------

// A private rsyslogd: its own socket in the test's folder (RFC 5424 parsed
// as sent) and one file with each message's parts.
class SyslogTest : public SinkDaemonTest {
protected:
    // Needs no root, unlike the journal's fixture, because the socket, work folder, pid file and
    // output all lie in the test's folder.
    void SetUp() override {
        SinkDaemonTest::SetUp();
        if (::access("/usr/sbin/rsyslogd", X_OK) != 0) GTEST_SKIP() << "no rsyslogd installed";
        m_socket = m_dir + "/log.sock";
        m_out = m_dir + "/syslog.out";
        const std::string conf = m_dir + "/rsyslog.conf";
        ASSERT_EQ(::mkdir((m_dir + "/rsyslog").c_str(), 0700), 0);
        // SysSock.Use is off so that this daemon leaves the system's log socket alone, and
        // IgnoreTimestamp is off so that the sender's time is kept. The template's order of fields
        // fixes the indexes 0 to 8 used on the records, with the message last because it is free
        // text.
        kxtest::WriteFile(conf,
                          "global(workDirectory=\"" + m_dir + "/rsyslog\")\n"
                          "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                          "input(type=\"imuxsock\" Socket=\"" + m_socket + "\" UseSpecialParser=\"off\" UseSysTimeStamp=\"off\" IgnoreTimestamp=\"off\" "
                          "ParseHostname=\"on\")\n"
                          "template(name=\"kx\" type=\"string\" string=\"%syslogseverity%|%syslogfacility%|%hostname%|"
                          "%app-name%|%procid%|%msgid%|%timereported:::date-rfc3339%|%structured-data%|%msg%\\n\")\n"
                          "action(type=\"omfile\" file=\"" + m_out + "\" template=\"kx\")\n");
        kxtest::HelperOptions options;
        options.outputFile = m_dir + "/rsyslogd.out";
        // With -n the daemon stays in the foreground, so the spawned process is the daemon itself
        // and TearDown's signal and wait reach it.
        m_rsyslogd = kxtest::Spawn({"/usr/sbin/rsyslogd", "-n", "-f", conf, "-i", m_dir + "/rsyslogd.pid"}, options);
        ASSERT_TRUE(kxtest::WaitFor([&] { return ::access(m_socket.c_str(), F_OK) == 0; }, kxtest::kWaitMs, 20))
            << kxtest::ReadFile(m_dir + "/rsyslogd.out");
    }

    void TearDown() override {
        if (m_rsyslogd) {
            m_rsyslogd->Signal(SIGTERM);
            m_rsyslogd->Wait();
        }
        SinkDaemonTest::TearDown();
    }

    // Splits the output file into records of nine parts, reading the whole file again on each
    // call.
    std::vector<std::vector<std::string>> Records() {
        std::vector<std::vector<std::string>> records;
        const std::string text = kxtest::ReadFile(m_out);
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            // A last line without its line feed may still be in the middle of being written; it is
            // left for the next poll.
            if (end == std::string::npos) break;
            std::vector<std::string> parts;
            size_t from = start;
            // Only the first eight bars separate fields, so a bar inside the message stays in the
            // ninth part. A line with fewer than eight bars ends up with fewer than nine parts and
            // is dropped below.
            for (int i = 0; i < 8; ++i) {
                const size_t bar = text.find('|', from);
                if (bar == std::string::npos || bar > end) break;
                parts.push_back(text.substr(from, bar - from));
                from = bar + 1;
            }
            parts.push_back(text.substr(from, end - from));
            if (parts.size() == 9) records.push_back(parts);
            start = end + 1;
        }
        return records;
    }

    std::string m_socket;
    std::string m_out;
    std::unique_ptr<kxtest::HelperProcess> m_rsyslogd;
};

// rsyslog shows a message's line feed as "#012".
std::string AsRsyslogShows(std::string text) {
    // The search resumes at the "#" just put in, which is no line feed, so the loop moves on and
    // ends. 012 is the line feed's code in octal.
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos;) text.replace(at, 1, "#012");
    return text;
}

// Escapes a structured-data value as RFC 5424 demands: a backslash goes before a quote, a
// backslash or a closing bracket. The third statement's function, Check"it], becomes Check\"it\].
std::string SdValue(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p == '"' || *p == '\\' || *p == ']') out += '\\';
        out += *p;
    }
    return out;
}

TEST_F(SyslogTest, Rfc5424WithSeverityAndFields) {
    kxtest::HelperProcess monitor(KXLOG_BIN, {"monitor", "--syslog=" + m_socket, "--dir", m_product}, Helper());
    ASSERT_TRUE(monitor.Started());
    ASSERT_EQ(monitor.ReadLine(), "monitor started");
    WriteStatements();
    std::vector<std::vector<std::string>> records;
    EXPECT_TRUE(kxtest::WaitFor([&] { return (records = Records()).size() >= std::size(kStatements); },
                                kxtest::kWaitMs, 100));
    const std::map<std::string, Json::Value> file = FileRecords();
    ASSERT_EQ(records.size(), std::size(kStatements)) << "each line once\n" << kxtest::ReadFile(m_out);
    // The last byte is held back from gethostname and stays zero, so the name is terminated even
    // if it was cut off.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    for (const Statement& s : kStatements) {
        SCOPED_TRACE(s.message);
        const std::vector<std::string>* r = nullptr;
        for (const auto& rec : records)
            if (rec[8] == AsRsyslogShows(s.message)) r = &rec;
        ASSERT_NE(r, nullptr) << kxtest::ReadFile(m_out);
        ASSERT_TRUE(file.count(s.message));
        const Json::Value& f = file.at(s.message);
        EXPECT_EQ((*r)[0], std::to_string(s.severity));
        EXPECT_EQ((*r)[1], "1") << "facility user";
        EXPECT_EQ((*r)[2], host);
        EXPECT_EQ((*r)[3], "kxlog");
        EXPECT_EQ((*r)[4], std::to_string(f["pid"].asUInt()));
        EXPECT_EQ((*r)[5], "-");
        EXPECT_EQ((*r)[6], f["time"].asString()) << "the header's time on the file's date, with the zone";
        // The element is compared as one string, so the order of the parameters, their quoting and
        // the place of the optional func between line and key are all part of the check.
        std::string sd = "[kxlog@32473 level=\"" + std::string(s.levelName) + "\" tid=\"" +
                         std::to_string(f["tid"].asUInt()) + "\" module=\"kxlog\" file=\"" + s.file + "\" line=\"" +
                         std::to_string(s.line) + "\"";
        if (s.function) sd += " func=\"" + SdValue(s.function) + "\"";
        sd += " key=\"" + f["key"].asString() + "\" param=\"" + std::to_string(s.param) + "\"]";
        EXPECT_EQ((*r)[7], sd);
    }
    EXPECT_TRUE(kxtest::StopMonitor(monitor));
}

}  // namespace
