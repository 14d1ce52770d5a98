// The shared test support itself: a fault in the one sequence checker, the
// one child-process wrapper or the log folder reader would hide faults in
// every test that uses them.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "support/Files.h"
#include "support/HelperProcess.h"
#include "support/LogFolder.h"
#include "support/SequenceChecker.h"
#include "support/TempDir.h"

namespace {

struct Line {
    int writer, thread;
    long number;
};

// One row of the table: the lines to add and what the checker must then say. Missing counts over
// both writers together, so with nothing added and last 2 it is 4.
struct CheckCase {
    const char* name;
    std::vector<Line> lines;
    long last;  // numbers 1..last expected of writers 1..2, thread 0
    long missing, repeated;
    std::string firstMissing;
};

class SequenceCheckerTable : public ::testing::TestWithParam<CheckCase> {};

// Missing() has to run before FirstMissing() is compared, because only that call fills in the
// name. The lines are added in the order of the row, which need not be rising.
TEST_P(SequenceCheckerTable, CountsWhatIsMissingAndWhatCameTwice) {
    const CheckCase& c = GetParam();
    kxtest::SequenceChecker seen;
    for (const Line& l : c.lines) seen.Add(l.writer, l.thread, l.number);
    EXPECT_EQ(seen.Lines(), static_cast<long>(c.lines.size()));
    EXPECT_EQ(seen.Missing(2, 1, c.last, 0), c.missing);
    EXPECT_EQ(seen.Repeated(), c.repeated);
    EXPECT_EQ(seen.FirstMissing(), c.firstMissing);
    EXPECT_EQ(seen.FirstRepeated().empty(), c.repeated == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SequenceCheckerTable,
    ::testing::Values(
        CheckCase{"Whole", {{1, 0, 1}, {1, 0, 2}, {2, 0, 2}, {2, 0, 1}}, 2, 0, 0, ""},
        CheckCase{"NothingCame", {}, 2, 4, 0, "writer 1 thread 0 line 1"},
        CheckCase{"AGapInTheSecondWriter", {{1, 0, 1}, {1, 0, 2}, {1, 0, 3}, {2, 0, 1}, {2, 0, 3}}, 3, 1, 0,
                  "writer 2 thread 0 line 2"},
        // A number beyond the last, of another thread or another writer fills no gap.
        CheckCase{"OthersFillNoGap", {{1, 0, 2}, {1, 1, 1}, {3, 0, 1}, {2, 0, 1}, {2, 0, 2}, {1, 0, 5}}, 2, 1, 0,
                  "writer 1 thread 0 line 1"},
        CheckCase{"RepeatsCountBeyondTheFirst", {{1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {2, 0, 1}, {2, 0, 9}, {2, 0, 9}}, 1, 0,
                  3, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SequenceChecker, KeepsTheHighestNumberAndTheMalformedLines) {
    kxtest::SequenceChecker seen;
    EXPECT_EQ(seen.Highest(1, 0), 0);
    seen.Add(1, 0, 7);
    seen.Add(1, 0, 3);
    seen.AddMalformed("first torn");
    seen.AddMalformed("second torn");
    EXPECT_EQ(seen.Highest(1, 0), 7);
    // Highest() is 7 and only 3 and 7 came, so 7 - 2 = 5 are missing. With last 0, nothing is
    // expected and nothing can be missing.
    EXPECT_EQ(seen.Missing(1, 0, seen.Highest(1, 0)), 5);
    EXPECT_EQ(seen.Missing(1, 0, 0), 0);
    EXPECT_EQ(seen.Distinct(), 2u);
    EXPECT_EQ(seen.Malformed(), 2);
    EXPECT_EQ(seen.FirstMalformed(), "first torn");
}

class InTempDir : public ::testing::Test {
protected:
    // The assertion ends the set-up, and with it the test, when no folder could be made, so no
    // test body works with an empty path. The folder goes when m_temp is destroyed.
    void SetUp() override { ASSERT_TRUE(m_temp.Make("/tmp/kxsupport-test-")); }
    kxtest::TempDir m_temp;
};

TEST_F(InTempDir, WaitGivesTheStatusOrKillsWhatDoesNotEndInTime) {
    kxtest::HelperProcess ends("/bin/sh", {"-c", "exit 3"});
    EXPECT_TRUE(kxtest::ExitedWith(ends.Wait(), 3));
    EXPECT_TRUE(kxtest::ExitedWith(ends.Wait(), 3)) << "the status is kept";
    EXPECT_FALSE(ends.Running());

    // The child sleeps far longer than the wait allows, so Wait() must give up with -1, and
    // Status() must then show the SIGKILL that ended it.
    kxtest::HelperProcess sleeper("/bin/sleep", {"600"});
    ASSERT_TRUE(sleeper.Running());
    EXPECT_EQ(sleeper.Wait(50), -1);
    EXPECT_FALSE(sleeper.Running()) << "killed and reaped";
    EXPECT_TRUE(WIFSIGNALED(sleeper.Status()) && WTERMSIG(sleeper.Status()) == SIGKILL);

    // SIGTERM in the status, not SIGKILL, shows that the signal sent here ended the child and not
    // the kill that follows a wait running out.
    kxtest::HelperProcess signalled("/bin/sleep", {"600"});
    EXPECT_TRUE(signalled.Signal(SIGTERM));
    const int status = signalled.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    // Once a child is reaped the system may give its pid to another process, so a late signal
    // could hit a stranger.
    EXPECT_FALSE(signalled.Signal(SIGTERM)) << "never a signal to a reaped pid";
}

TEST_F(InTempDir, OutputFilesEnvironmentAndLines) {
    ::setenv("KX_SUPPORT_TEST_KEPT", "kept", 1);
    ::setenv("KX_SUPPORT_TEST_SET", "old", 1);
    // One variable is inherited and one is replaced through env, so the script must print "kept
    // new". The second round of the loop shows that outputFile is appended to.
    kxtest::HelperOptions options;
    options.outputFile = m_temp.file("out.txt");
    options.env = {"KX_SUPPORT_TEST_SET=new"};
    const std::string script = "echo \"$KX_SUPPORT_TEST_KEPT $KX_SUPPORT_TEST_SET\"; echo err >&2";
    for (int i = 0; i < 2; ++i) {
        kxtest::HelperProcess child("/bin/sh", {"-c", script}, options);
        EXPECT_TRUE(kxtest::ExitedWith(child.Wait(), 0));
    }
    EXPECT_EQ(kxtest::ReadFile(m_temp.file("out.txt")), "kept new\nerr\nkept new\nerr\n") << "appended, both streams";

    // The old content must be gone afterwards: errorFile starts afresh, unlike outputFile above.
    kxtest::WriteFile(m_temp.file("err.txt"), "stale\n");
    kxtest::HelperOptions errors;
    errors.errorFile = m_temp.file("err.txt");
    // The output is "one", an empty line, and "three" without a line feed. Standard error goes to
    // the file, so "fault" cannot turn up among the lines read.
    auto child = kxtest::Spawn({"/bin/sh", "-c", "printf 'one\\n\\nthree'; echo fault >&2"}, errors);
    std::string line;
    ASSERT_TRUE(child->ReadLine(&line, kxtest::kWaitMs));
    EXPECT_EQ(line, "one");
    ASSERT_TRUE(child->ReadLine(&line, kxtest::kWaitMs)) << "an empty line is a line";
    EXPECT_EQ(line, "");
    EXPECT_FALSE(child->ReadLine(&line, kxtest::kWaitMs)) << "an unterminated end is no line";
    // The failed ReadLine() must not have used up the unfinished text.
    EXPECT_EQ(child->ReadToEnd(), "three");
    EXPECT_TRUE(kxtest::ExitedWith(child->Wait(), 0));
    EXPECT_EQ(kxtest::ReadFile(m_temp.file("err.txt")), "fault\n");
    ::unsetenv("KX_SUPPORT_TEST_KEPT");
    ::unsetenv("KX_SUPPORT_TEST_SET");
}

TEST_F(InTempDir, LogFolderInNameOrderWithoutByteOrderMarks) {
    // Written before a.log, so an order by creation would put it first. Its last line has no line
    // end and must still count as a line.
    kxtest::WriteFile(m_temp.file("b.log"), "\xEF\xBB\xBFsecond\r\nthird");
    // The literal is split because the "f" of "first" is a hex digit and would be read as part of
    // the \xBF escape.
    kxtest::WriteFile(m_temp.file("a.log"), "\xEF\xBB\xBF" "first\r\n");
    kxtest::WriteFile(m_temp.file("c.txt"), "not a log\r\n");
    const auto files = kxtest::LogFiles(m_temp.path());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].filename(), "a.log");
    EXPECT_EQ(kxtest::AllLogText(m_temp.path()), "first\r\nsecond\r\nthird");
    EXPECT_EQ(kxtest::SplitLines(kxtest::AllLogText(m_temp.path())),
              (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_TRUE(kxtest::LogFiles(m_temp.file("missing")).empty());
}

}  // namespace
