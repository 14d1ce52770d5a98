// "LastException.dat" is shared by every user of the product folder: made
// 0666 whatever the creator's umask, usable by another user's process
// afterwards, and never opened through a link.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AttackWorld.h"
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

    // A link or a second name in its place is refused, its target untouched.
    const std::string victim = (m_root / "victim").string();
    kxtest::WriteFile(victim, "keep");
    ASSERT_EQ(::unlink(record.c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), record.c_str()), 0);
    EXPECT_EQ(plat::FaultSafeOpenSharedRecord(wide.c_str()), -1);
    ASSERT_EQ(::unlink(record.c_str()), 0);
    ASSERT_EQ(::link(victim.c_str(), record.c_str()), 0);
    EXPECT_EQ(plat::FaultSafeOpenSharedRecord(wide.c_str()), -1);
    EXPECT_EQ(kxtest::ReadFile(victim), "keep");
}

}  // namespace
}  // namespace attacktest
