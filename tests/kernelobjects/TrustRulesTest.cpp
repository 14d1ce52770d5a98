// Whom the named objects trust: the object folders' owners and modes, the
// objects' owners under the machine's rules, and who holds a right.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "TestSupport.h"
#include "platform/KernelObjects.h"
#include "platform/LastError.h"
#include "platform/ObjectNamespace.h"
#include "platform/RightHolder.h"

namespace {

using namespace plat;

class TrustRulesTest : public kotest::ObjectRootTest {
protected:
    void TearDown() override {
        RemoveNamespaceObjects(true);
        ::unsetenv("KXLOG_OBJECT_ROOT_MACHINE");
        kotest::ObjectRootTest::TearDown();
    }
};

TEST_F(TrustRulesTest, AFolderOthersMayWriteWithoutTheStickyBitIsRefused) {
    HANDLE first = CreateFileMapping(nullptr, 64, u"Global\\First");
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(GetNamespaceRefusal(nullptr));
    // Everyone may rename or remove what is in it: refused, and said.
    ASSERT_EQ(::chmod(GlobalDir().c_str(), 0777), 0);
    EXPECT_EQ(CreateFileMapping(nullptr, 64, u"Global\\Second"), nullptr);
    EXPECT_EQ(GetLastError(), KX_ERROR_ACCESS_DENIED);
    NamespaceRefusal r;
    ASSERT_TRUE(GetNamespaceRefusal(&r));
    EXPECT_EQ(r.folder, GlobalDir());
    EXPECT_EQ(r.owner, ::geteuid());
    EXPECT_EQ(r.mode, 0777u);
    EXPECT_NE(DescribeNamespaceRefusal().find(GlobalDir() + " is owned by uid " + std::to_string(::geteuid())),
              std::string::npos);
    // Sticky, as the boot entry makes it: used again.
    ASSERT_EQ(::chmod(GlobalDir().c_str(), 01777), 0);
    HANDLE second = CreateFileMapping(nullptr, 64, u"Global\\Second");
    EXPECT_NE(second, nullptr);
    CloseHandle(second);
    CloseHandle(first);
}

TEST_F(TrustRulesTest, UnderTheMachinesRulesAnotherUsersObjectIsSkipped) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
    ::setenv("KXLOG_OBJECT_ROOT_MACHINE", "1", 1);
    HANDLE made = CreateFileMapping(nullptr, 64, u"Global\\Make");  // the folders, root's
    ASSERT_NE(made, nullptr);
    kotest::Child nobody;
    ASSERT_EQ(nobody.Cmd("user 65534 65534"), "ok");
    ASSERT_EQ(nobody.Cmd("csec Global\\Squatted 4096 666"), "sec 0 0");
    ASSERT_EQ(nobody.Cmd("write 0 0 theirs"), "ok");
    // Root neither opens nor joins it: its own object is made beside it.
    EXPECT_EQ(OpenFileMapping(u"Global\\Squatted"), nullptr);
    EXPECT_EQ(GetLastError(), KX_ERROR_FILE_NOT_FOUND);
    SecurityAttributes all;
    HANDLE mine = CreateFileMapping(&all, 4096, u"Global\\Squatted");
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(GetLastError(), KX_ERROR_SUCCESS);
    char* view = static_cast<char*>(MapViewOfFile(mine));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view[0], 0);
    // And the other user's processes now find root's before their own.
    kotest::Child late;
    ASSERT_EQ(late.Cmd("user 65534 65534"), "ok");
    ASSERT_EQ(late.Cmd("osec Global\\Squatted"), "sec 0 0");
    EXPECT_EQ(late.Cmd("write 0 0 joined"), "ok");
    EXPECT_EQ(std::string(view, 6), "joined");
    // Only root or the service user takes a right of the machine.
    EXPECT_EQ(nobody.Cmd("right Global\\Drain"), "fail 5");
    HANDLE right = AcquireRight(u"Global\\Drain");
    ASSERT_NE(right, nullptr);
    const std::optional<RightHolder> holder = GetRightHolder(u"Global\\Drain");
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->pid, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(holder->uid, std::optional<uint32_t>(0));
    CloseHandle(right);
    EXPECT_FALSE(GetRightHolder(u"Global\\Drain").has_value());
    UnmapViewOfFile(view);
    CloseHandle(mine);
    CloseHandle(made);
}

TEST_F(TrustRulesTest, TheMachinesObjectsOutliveTheirHolders) {
    if (::geteuid() != 0) GTEST_SKIP() << "the machine's objects are root's or the service user's";
    ::setenv("KXLOG_OBJECT_ROOT_MACHINE", "1", 1);
    {
        kotest::Child writer;
        ASSERT_EQ(writer.Cmd("csec Global\\Kept 4096 666"), "sec 0 0");
        ASSERT_EQ(writer.Cmd("write 0 0 waiting"), "ok");
        EXPECT_EQ(writer.Finish(), 0);
    }
    HANDLE h = OpenFileMapping(u"Global\\Kept");
    ASSERT_NE(h, nullptr);
    char* view = static_cast<char*>(MapViewOfFile(h));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::string(view, 7), "waiting");
    UnmapViewOfFile(view);
    CloseHandle(h);
    // Without the machine's rules an object goes with its last holder.
    ::unsetenv("KXLOG_OBJECT_ROOT_MACHINE");
    {
        kotest::Child writer;
        ASSERT_EQ(writer.Cmd("csec Global\\Gone 4096 666"), "sec 0 0");
        EXPECT_EQ(writer.Finish(), 0);
    }
    EXPECT_EQ(OpenFileMapping(u"Global\\Gone"), nullptr);
    EXPECT_EQ(GetLastError(), KX_ERROR_FILE_NOT_FOUND);
    ::setenv("KXLOG_OBJECT_ROOT_MACHINE", "1", 1);
}

}  // namespace
