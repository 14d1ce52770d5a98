// The kxlog command line: exit codes and outputs a script relies on.
#include <regex>

#include "MonitorTestSupport.h"

namespace montest {
namespace {

struct CommandCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* outputPattern;  // matched against stdout (empty: anything)
};
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }


class KxlogCommandTest : public MonitorWorld, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(KxlogCommandTest, ExitCodeAndOutput) {
    const CommandCase& c = GetParam();
    WriteConfig("LogLevel=4\n");
    // A monitor keeps the shared objects alive, as on a running system.
    auto monitor = StartMonitor();
    const ChildResult r = RunPlain(Kxlog(c.args));
    EXPECT_TRUE(ExitedWith(r.status, c.exitCode)) << r.status << "\n" << r.out;
    if (*c.outputPattern) {
        EXPECT_TRUE(std::regex_search(r.out, std::regex(c.outputPattern))) << r.out;
    }
}

const char* const kKeyPattern = "^[0-9a-f]{8} [0-9]+\n$";

INSTANTIATE_TEST_SUITE_P(
    Commands, KxlogCommandTest,
    ::testing::Values(
        CommandCase{"WriteWanted", {"write", "--level", "4", "wanted"}, 0, ""},
        CommandCase{"WriteNotWanted", {"write", "--level", "5", "not wanted"}, 3, ""},
        CommandCase{"WriteLevelZero", {"write", "--level", "0", "never wanted"}, 3, ""},
        CommandCase{"WriteConversionRefused", {"write", "a %d without argument"}, 2, ""},
        CommandCase{"WritePercentPercent", {"write", "100%% done"}, 0, ""},
        CommandCase{"WriteNoMessage", {"write"}, 2, ""},
        CommandCase{"KeyDefault", {"key", "--format", "x"}, 0, kKeyPattern},
        CommandCase{"StatusHeld", {"status"}, 0, "(^|\n)monitor=held\n"},
        CommandCase{"StatusFields", {"status"}, 0, "(^|\n)dwHeaderSize=44\n(.|\n)*nLogLevel=4\n"},
        CommandCase{"Reload", {"reload"}, 0, ""},
        CommandCase{"Help", {"--help"}, 0, "usage: kxlog"},
        CommandCase{"WriteHelp", {"write", "--help"}, 0, "--no-key"},
        CommandCase{"UnknownCommand", {"frobnicate"}, 2, ""},
        CommandCase{"BadToken", {"monitor", "--token", "0"}, 2, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The key of a statement depends on the file name only (not its directory,
// not the case of its letters) and on the format.
TEST_F(MonitorWorld, KeyFollowsFileNameAndFormat) {
    auto key = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "key");
        return RunPlain(Kxlog(args)).out;
    };
    const std::string base = key({"--file", "src/Module.cpp", "--format", "text"});
    EXPECT_EQ(key({"--file", "other\\dir\\module.CPP", "--format", "text"}), base);
    EXPECT_NE(key({"--file", "src/Module.cpp", "--format", "text2"}), base);
    EXPECT_NE(key({"--file", "src/Modul.cpp", "--format", "text"}), base);
}

// "kxlog write" passes a key cell like an ordinary statement site, so its
// statement fires a trigger set to its key; with --no-key it has no key.
TEST_F(MonitorWorld, WriteWithAndWithoutKeyCell) {
    const std::string out = RunPlain(Kxlog({"key", "--format", "keyed"})).out;
    const std::string crc = out.substr(9, out.size() - 10);
    WriteConfig("LogCrc=" + crc + "\nFileSize=64\n");
    auto monitor = StartMonitor();
    ASSERT_TRUE(Write("keyed", {"--no-key"}).Exited(0));
    EXPECT_EQ(Status().at("lLogLatch"), "0") << "no key, no trigger";
    ASSERT_TRUE(Write("keyed").Exited(0));
    EXPECT_EQ(Status().at("lLogLatch"), "1");
    ASSERT_TRUE(WaitFor([&] { return AllLogText().find("[SYSTEM_CRC]CMD: ") != std::string::npos; }));
}

TEST_F(MonitorWorld, StatusWithoutMonitor) {
    WriteConfig("");
    const ChildResult r = RunPlain(Kxlog({"status"}));
    EXPECT_TRUE(r.Exited(0));
    EXPECT_NE(r.out.find("monitor=none\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace montest
