// Root's monitor writes a series of small files into a log folder whose
// parent is world-writable and sticky but owned by another user (uid 65534),
// who may therefore rename the folder away and plant a link to a folder of
// its own in its place. The monitor keeps the folder it checked: every roll
// after the swap makes its files there (under the folder's new name), none
// in the other user's folder, with one ERROR line naming the refused path,
// and the open file is not taken for gone: no line is lost or written twice.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "monitor/MonitorTestSupport.h"
#include "support/Files.h"
#include "support/SequenceChecker.h"

namespace foldertest {
namespace {

namespace fs = std::filesystem;
using kxtest::WaitFor;

constexpr uid_t kNobody = 65534;

const std::regex kWriterLine(R"(^\[ INFO\]\[\d{2}:\d{2}:\d{2}\.\d{3}\]\[[^\]]+\]\[[^\]]+\]: +writer (\d+) line (\d+)$)");

kxtest::SequenceChecker Count(const std::string& text) {
    kxtest::SequenceChecker seen;
    for (const std::string& line : kxtest::SplitLines(text)) {
        std::smatch m;
        if (line.find("writer ") == std::string::npos || line.find(" line ") == std::string::npos) continue;
        if (std::regex_match(line, m, kWriterLine)) seen.Add(std::stoi(m[1]), 0, std::stol(m[2]));
        else seen.AddMalformed(line);
    }
    return seen;
}

using kxtest::CountOf;
using kxtest::AsciiOfUtf16le;  // the diagnostic log file is UTF-16LE; ASCII is enough here

size_t EntriesOf(const fs::path& dir) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
}

class FolderSwapWorld : public montest::MonitorWorld {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
        MonitorWorld::SetUp();
        if (HasFatalFailure()) return;
        // The other user reaches the shared folder, which is its own.
        ASSERT_EQ(::chmod(m_root.c_str(), 0755), 0);
        ASSERT_EQ(::chmod((m_root / "tmp").c_str(), 0755), 0);
        m_shared = m_root / "tmp" / "shared";
        fs::create_directories(m_shared);
        ASSERT_EQ(::chown(m_shared.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chmod(m_shared.c_str(), 01777), 0);
        m_logs = m_shared / "logs";
    }
    void RunWriter(int id, int lines) {
        ASSERT_TRUE(kxtest::ExitedWith(
            montest::RunPlain({MONITOR_WRITER, std::to_string(id), std::to_string(lines)}).status, 0));
    }
    bool AsNobody(const std::string& script) {
        return kxtest::ExitedWith(montest::RunPlain({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                     "--clear-groups", "/bin/sh", "-c", script})
                                      .status,
                                  0);
    }
    std::string TextOf(const fs::path& dir) const {
        std::string text;
        for (const fs::path& f : kxtest::LogFiles(dir)) text += kxtest::LogBody(kxtest::ReadFile(f));
        return text;
    }

    fs::path m_shared;
};

TEST_F(FolderSwapWorld, RenamedFolderAndPlantedLinkRedirectNothing) {
    WriteConfig("FileSize=4\n");  // 4 KiB files: a roll every fifty lines or so
    const std::string diag = (m_root / "diag.txt").string();
    ::setenv("KXLOG_DIAG_LEVEL", "2", 1);
    ::setenv("KXLOG_DIAG_FILE", diag.c_str(), 1);
    auto monitor = StartMonitor();
    ::unsetenv("KXLOG_DIAG_LEVEL");
    ::unsetenv("KXLOG_DIAG_FILE");
    RunWriter(1, 40);
    ASSERT_TRUE(WaitFor([&] { return Count(TextOf(m_logs)).Highest(1, 0) == 40; }));

    const fs::path moved = m_shared / "moved", theirs = m_shared / "theirs";
    ASSERT_TRUE(AsNobody("cd '" + m_shared.string() + "' && mkdir theirs && chmod 777 theirs && mv logs moved && "
                         "ln -s theirs logs"));
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(m_logs)));
    const size_t filesBefore = kxtest::LogFiles(moved).size();

    constexpr int kLines = 150;  // a few rolls; with the lines around it, fewer than the ten files kept
    RunWriter(2, kLines);
    kxtest::SequenceChecker seen;
    EXPECT_TRUE(WaitFor([&] { return (seen = Count(TextOf(moved))).Missing(2, 0, kLines) == 0; }))
        << "first missing: " << seen.FirstMissing();
    // The monitor's checks of its open file run a few times a second: they
    // too must keep to the folder checked.
    ::usleep(1000 * 1000);
    RunWriter(3, 40);
    EXPECT_TRUE(WaitFor([&] { return (seen = Count(TextOf(moved))).Missing(3, 0, 40) == 0; }))
        << "first missing: " << seen.FirstMissing();
    int code = 0;
    EXPECT_FALSE(monitor->Exited(&code)) << code;
    EXPECT_TRUE(kxtest::StopMonitor(*monitor));

    EXPECT_EQ(EntriesOf(theirs), 0u) << "nothing made in the other user's folder";
    EXPECT_GE(kxtest::LogFiles(moved).size(), filesBefore + 3) << "the rolls went on in the folder checked";
    EXPECT_EQ(seen.Malformed(), 0) << seen.FirstMalformed();
    EXPECT_EQ(seen.Repeated(), 0) << seen.FirstRepeated();
    EXPECT_EQ(seen.Missing(1, 0, 40), 0) << seen.FirstMissing();
    for (const fs::path& f : kxtest::LogFiles(moved)) {
        struct stat st {};
        ASSERT_EQ(::lstat(f.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
        EXPECT_EQ(st.st_uid, 0u) << f;
    }
    const std::string text = AsciiOfUtf16le(kxtest::ReadFile(diag));
    EXPECT_EQ(CountOf(text, "refuses log folder " + m_logs.string() + ":"), 1u) << text;
    EXPECT_EQ(CountOf(text, "[ERROR]"), 1u) << text;
}

}  // namespace
}  // namespace foldertest
