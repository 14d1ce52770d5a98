// "LastException.dat" is shared by every user of the product folder: made
// 0666 whatever the creator's umask, usable by another user's process
// afterwards, never opened through a link, and not switched off by one.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AttackWorld.h"
#include "ShareLogger/CrashGuard.h"
#include "platform/CrashGuard.h"
#include "platform/SharedRecordFile.h"
#include "platform/Text.h"

namespace attacktest {
namespace {

class SharedRecordTest : public AttackWorld {};

// In a child that became uid 65534: 0 when it opened and wrote the record.
int WriteAsNobody(const std::string& path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0)
            ::_exit(126);
        const plat::WString wide = plat::Utf8ToUtf16(path);
        const int fd = plat::FaultSafeOpenSharedRecord(wide.c_str());
        if (fd < 0) ::_exit(1);
        const int wrote = plat::FaultSafeWrite(fd, "nobody!!", 8, 0);
        plat::FaultSafeClose(fd);
        ::_exit(wrote == 8 ? 0 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST_F(SharedRecordTest, EveryUserUpdatesTheRecordNoLinkIsFollowed) {
    ASSERT_EQ(::chmod(m_product.c_str(), 0755), 0);
    const std::string record = (m_product / "LastException.dat").string();
    const mode_t oldMask = ::umask(077);
    const plat::WString wide = plat::Utf8ToUtf16(record);
    const int fd = plat::FaultSafeOpenSharedRecord(wide.c_str());
    ::umask(oldMask);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(plat::FaultSafeOpenSharedRecord(wide.c_str()), -1) << "one writer at a time";
    plat::FaultSafeClose(fd);
    struct stat st {};
    ASSERT_EQ(::stat(record.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_EQ(WriteAsNobody(record), 0);
    EXPECT_EQ(kxtest::ReadFile(record), "nobody!!");

    // A record of root's left 0644 by an older build is widened by root's
    // next fault.
    ASSERT_EQ(::chmod(record.c_str(), 0644), 0);
    EXPECT_NE(WriteAsNobody(record), 0);
    const int again = plat::FaultSafeOpenSharedRecord(wide.c_str());
    ASSERT_GE(again, 0);
    plat::FaultSafeClose(again);
    EXPECT_EQ(WriteAsNobody(record), 0);

    // The other user links the record into a folder of its own (a second
    // name, so every open would be refused) and writes the end of time into
    // it (so every fault would be swallowed): root's next fault makes a fresh
    // record and is passed on, and the other user's name keeps the old file.
    const std::string theirs = (m_root / "tmp" / "mine.dat").string();
    ASSERT_TRUE(kxtest::RunChild({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh",
                                  "-c", "ln \"$R\" \"$T\" && printf '\\377\\377\\377\\377\\377\\377\\377\\177' > \"$R\""},
                                 kxtest::RunOptions::Plain({"R=" + record, "T=" + theirs}))
                    .Exited(0));
    ASSERT_EQ(kxtest::ReadFile(record).size(), 8u);
    const plat::WString dir = plat::Utf8ToUtf16(m_product.string());
    EXPECT_EQ(KXLOGEX::CrashGuardFilter(dir.c_str()), KXLOGEX::CRASHGUARD_PASS_ON);
    struct stat fresh {}, old {};
    ASSERT_EQ(::stat(record.c_str(), &fresh), 0);
    ASSERT_EQ(::stat(theirs.c_str(), &old), 0);
    EXPECT_NE(fresh.st_ino, old.st_ino);
    EXPECT_EQ(fresh.st_nlink, 1u);
    EXPECT_EQ(fresh.st_mode & 0777, 0666u);
    EXPECT_EQ(WriteAsNobody(record), 0) << "the fresh record is every user's again";
}

}  // namespace
}  // namespace attacktest
