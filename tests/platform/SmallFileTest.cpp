// Small files read whole: only regular files within the limit, checked on
// the descriptor read, into the caller's buffer or a string.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/File.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace {

using plat::SmallFileStatus;

class SmallFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.Make("/tmp/kxsmallfile-test-"));
        kxtest::WriteFile(m_dir.file("ten"), "0123456789");
        ASSERT_EQ(::chmod(m_dir.file("ten").c_str(), 0640), 0);
        kxtest::WriteFile(m_dir.file("empty"), "");
        ASSERT_EQ(::mkdir(m_dir.file("folder").c_str(), 0700), 0);
        ASSERT_EQ(::mkfifo(m_dir.file("fifo").c_str(), 0600), 0);
        ASSERT_EQ(::symlink("ten", m_dir.file("link").c_str()), 0);
    }

    kxtest::TempDir m_dir;
};

TEST_F(SmallFileTest, OutcomesIntoAString) {
    const struct {
        const char* name;
        size_t max;
        unsigned flags;
        SmallFileStatus status;
        int err;
        const char* text;
    } cases[] = {
        {"ten", 10, 0, SmallFileStatus::kRead, 0, "0123456789"},
        {"ten", 9, 0, SmallFileStatus::kTooLarge, 0, ""},
        {"empty", 0, 0, SmallFileStatus::kRead, 0, ""},
        {"folder", 100, 0, SmallFileStatus::kNotRegular, 0, ""},
        {"fifo", 100, 0, SmallFileStatus::kNotRegular, 0, ""},  // opened without waiting for a writer
        {"missing", 100, 0, SmallFileStatus::kOpenFailed, ENOENT, ""},
        {"link", 100, 0, SmallFileStatus::kRead, 0, "0123456789"},
        {"link", 100, plat::kSmallFileNoFollow, SmallFileStatus::kOpenFailed, ELOOP, ""},
    };
    for (const auto& c : cases) {
        std::string text = "old";
        uint32_t mode = 0;
        const plat::SmallFileRead r = plat::ReadSmallFile(m_dir.file(c.name), c.max, &text, &mode, c.flags);
        EXPECT_EQ(r.status, c.status) << c.name << " " << c.max;
        EXPECT_EQ(r.err, c.err) << c.name;
        if (r.ok()) {
            EXPECT_EQ(text, c.text) << c.name;
            EXPECT_EQ(r.size, text.size());
        } else {
            EXPECT_TRUE(c.status == SmallFileStatus::kTooLarge || text.empty()) << c.name;
        }
        if (std::string(c.name) == "ten" || (std::string(c.name) == "link" && r.ok())) {
            EXPECT_EQ(mode & 07777, 0640u) << c.name;
        }
    }
}

TEST_F(SmallFileTest, CallerBufferIsAskedForOnceTheFileIsKnown) {
    std::vector<char> buf;
    int asked = 0;
    const plat::SmallFileRead r = plat::ReadSmallFile(m_dir.file("ten"), 64, [&](const struct stat& st) {
        ++asked;
        EXPECT_EQ(st.st_size, 10);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        buf.assign(static_cast<size_t>(st.st_size) + 1, '#');
        return buf.data();
    });
    EXPECT_EQ(asked, 1);
    ASSERT_EQ(r.status, SmallFileStatus::kRead);
    EXPECT_EQ(r.size, 10u);
    EXPECT_EQ(std::string(buf.data(), 10), "0123456789");
    EXPECT_EQ(buf[10], '#') << "not terminated: that is the caller's";
    EXPECT_EQ(r.facts.st_size, 10);
}

TEST_F(SmallFileTest, CallerMayRefuseAndIsNotAskedForFilesThatFailTheChecks) {
    int asked = 0;
    auto refuse = [&](const struct stat&) -> char* {
        ++asked;
        return nullptr;
    };
    EXPECT_EQ(plat::ReadSmallFile(m_dir.file("ten"), 64, refuse).status, SmallFileStatus::kRefused);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(plat::ReadSmallFile(m_dir.file("ten"), 5, refuse).status, SmallFileStatus::kTooLarge);
    EXPECT_EQ(plat::ReadSmallFile(m_dir.file("folder"), 64, refuse).status, SmallFileStatus::kNotRegular);
    EXPECT_EQ(plat::ReadSmallFile(m_dir.file("missing"), 64, refuse).status, SmallFileStatus::kOpenFailed);
    EXPECT_EQ(asked, 1);
}

// A file whose content is longer than its size said when it was opened
// (a system file of size 0 here) is not taken as read.
TEST_F(SmallFileTest, FileThatGrewIsChanged) {
    char buf[1];
    const plat::SmallFileRead r =
        plat::ReadSmallFile("/proc/self/status", 64, [&](const struct stat&) -> char* { return buf; });
    EXPECT_EQ(r.status, SmallFileStatus::kChanged);
    EXPECT_EQ(r.size, 1u);
    // Into a string the file is read to its end, whatever its size said.
    std::string text;
    EXPECT_EQ(plat::ReadSmallFile("/proc/self/status", 1 << 20, &text).status, SmallFileStatus::kRead);
    EXPECT_NE(text.find("Pid:"), std::string::npos);
}

}  // namespace
