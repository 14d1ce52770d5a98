// The owners close what they hold exactly once: when they go, when they are
// given something else, and never after giving it up or handing it on.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

#include "platform/LastError.h"
#include "platform/MappedView.h"
#include "platform/UniqueFd.h"
#include "platform/UniqueHandle.h"
#include "support/ObjectRootTest.h"

namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// msync fails with ENOMEM on addresses that are not mapped.
bool IsMapped(void* p, size_t n) { return ::msync(p, n, MS_ASYNC) == 0; }

int NewFd() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFdTest, ClosesWhenItGoesOrIsGivenAnother) {
    int first = -1;
    int second = -1;
    {
        plat::UniqueFd fd(NewFd());
        first = fd.get();
        ASSERT_TRUE(fd);
        second = NewFd();
        fd.reset(second);
        EXPECT_FALSE(IsOpen(first));
        EXPECT_TRUE(IsOpen(second));
        fd.reset(second);  // the same descriptor again: kept
        EXPECT_TRUE(IsOpen(second));
    }
    EXPECT_FALSE(IsOpen(second));
}

TEST(UniqueFdTest, MovesAndReleasesWithoutClosing) {
    plat::UniqueFd a(NewFd());
    const int raw = a.get();
    plat::UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    plat::UniqueFd c;
    c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_TRUE(IsOpen(raw));
    EXPECT_EQ(c.release(), raw);
    EXPECT_FALSE(c);
    EXPECT_TRUE(IsOpen(raw));
    ::close(raw);
}

TEST(UniqueFdTest, CloseTellsTheOutcome) {
    plat::UniqueFd fd(NewFd());
    const int raw = fd.get();
    EXPECT_TRUE(fd.Close());
    EXPECT_FALSE(fd);
    EXPECT_FALSE(IsOpen(raw));
    EXPECT_TRUE(fd.Close()) << "nothing to close";
}

TEST(MappedViewTest, UnmapsWhenItGoesAndMovesWithoutUnmapping) {
    const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* data = nullptr;
    {
        plat::MappedView view = plat::MappedView::Map(size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_TRUE(view);
        data = view.data();
        EXPECT_EQ(view.size(), size);
        static_cast<char*>(data)[0] = 'x';
        plat::MappedView moved(std::move(view));
        EXPECT_FALSE(view);
        EXPECT_EQ(view.size(), 0u);
        EXPECT_TRUE(IsMapped(data, size));
    }
    EXPECT_FALSE(IsMapped(data, size));
}

TEST(MappedViewTest, FailedMapHoldsNothingAndReleaseKeepsTheRange) {
    errno = 0;
    const plat::MappedView bad = plat::MappedView::Map(0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_FALSE(bad);
    EXPECT_EQ(errno, EINVAL);

    const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    plat::MappedView view = plat::MappedView::Map(size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* data = view.release();
    EXPECT_FALSE(view);
    EXPECT_TRUE(IsMapped(data, size));
    view.reset(data, size);
    view.reset();
    EXPECT_FALSE(IsMapped(data, size));
}

class UniqueHandleTest : public kxtest::ObjectRootTest {
protected:
    UniqueHandleTest() : ObjectRootTest("/tmp/kxowners-test-") {}
};

TEST_F(UniqueHandleTest, ClosingAsItGoesKeepsTheLastError) {
    {
        plat::UniqueHandle event(plat::CreateEvent(nullptr, true, false, u"OwnersTestEvent"));
        ASSERT_TRUE(event);
        plat::SetLastErrorFromErrno(EACCES);
    }
    EXPECT_EQ(plat::GetLastError(), plat::KX_ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat::GetLastErrno(), EACCES);
    // Closed: the name is free again, so a new Create makes it afresh.
    plat::UniqueHandle again(plat::CreateEvent(nullptr, true, false, u"OwnersTestEvent"));
    ASSERT_TRUE(again);
    EXPECT_EQ(plat::GetLastError(), plat::KX_ERROR_SUCCESS);
    EXPECT_TRUE(again.Close());
    EXPECT_FALSE(again);
}

TEST_F(UniqueHandleTest, MovedHandleIsClosedOnceByItsLastOwner) {
    plat::UniqueHandle a(plat::CreateEvent(nullptr, true, false, u"OwnersTestMoved"));
    ASSERT_TRUE(a);
    plat::UniqueHandle b(std::move(a));
    EXPECT_FALSE(a);
    plat::UniqueHandle opened(plat::OpenEvent(u"OwnersTestMoved"));
    EXPECT_TRUE(opened) << "still open after the move";
    opened.reset();
    b.reset();
    EXPECT_FALSE(plat::UniqueHandle(plat::OpenEvent(u"OwnersTestMoved")));
    EXPECT_EQ(plat::GetLastError(), plat::KX_ERROR_FILE_NOT_FOUND);
}

TEST_F(UniqueHandleTest, ViewKeepsTheSectionUntilItGoes) {
    plat::UniqueView view;
    {
        const plat::UniqueHandle section(plat::CreateFileMapping(nullptr, 4096, u"OwnersTestSection"));
        ASSERT_TRUE(section);
        view.reset(plat::MapViewOfFile(section.get()));
        ASSERT_TRUE(view);
    }
    EXPECT_TRUE(plat::UniqueHandle(plat::OpenFileMapping(u"OwnersTestSection"))) << "the view keeps it";
    view.reset();
    EXPECT_FALSE(plat::UniqueHandle(plat::OpenFileMapping(u"OwnersTestSection")));
    EXPECT_TRUE(view.Unmap()) << "nothing to unmap";
}

}  // namespace
