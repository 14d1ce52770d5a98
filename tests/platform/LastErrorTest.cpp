// The last-error code keeps the errno it came from, and the cause texts
// diagnostic lines append.
#include <cerrno>

#include <gtest/gtest.h>

#include "platform/FileSystem.h"
#include "platform/LastError.h"

namespace {

TEST(LastErrorTest, ErrnoIsKeptBesideTheMappedCode) {
    const struct {
        int err;
        uint32_t code;
    } cases[] = {
        {ENOENT, plat::KX_ERROR_FILE_NOT_FOUND}, {EACCES, plat::KX_ERROR_ACCESS_DENIED},
        {ELOOP, plat::KX_ERROR_ACCESS_DENIED},   {ENOSPC, plat::KX_ERROR_DISK_FULL},
        {EIO, plat::KX_ERROR_GEN_FAILURE},       {EXDEV, plat::KX_ERROR_GEN_FAILURE},
    };
    for (const auto& c : cases) {
        plat::SetLastErrorFromErrno(c.err);
        EXPECT_EQ(plat::GetLastError(), c.code) << c.err;
        EXPECT_EQ(plat::GetLastErrno(), c.err);
        errno = c.err;
        plat::SetLastError(plat::KX_ERROR_SUCCESS);
        plat::SetLastErrorFromErrno();
        EXPECT_EQ(plat::GetLastError(), c.code) << c.err;
        EXPECT_EQ(plat::GetLastErrno(), c.err);
    }
}

TEST(LastErrorTest, CodeSetWithoutErrnoForgetsTheOldOne) {
    plat::SetLastErrorFromErrno(EIO);
    plat::SetLastError(plat::KX_ERROR_MORE_DATA);
    EXPECT_EQ(plat::GetLastErrno(), 0);
    EXPECT_TRUE(plat::LastErrorCause().empty());

    plat::SetLastErrorWithErrno(plat::KX_ERROR_SHARING_VIOLATION, EWOULDBLOCK);
    EXPECT_EQ(plat::GetLastError(), plat::KX_ERROR_SHARING_VIOLATION);
    EXPECT_EQ(plat::GetLastErrno(), EWOULDBLOCK);
}

TEST(LastErrorTest, SavedStateComesBackWhole) {
    plat::SetLastErrorFromErrno(EROFS);
    const plat::LastErrorState saved = plat::SaveLastError();
    plat::SetLastError(plat::KX_ERROR_SUCCESS);
    plat::RestoreLastError(saved);
    EXPECT_EQ(plat::GetLastError(), plat::KX_ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat::GetLastErrno(), EROFS);
}

TEST(LastErrorTest, SystemCallsLeaveTheirErrno) {
    EXPECT_EQ(plat::GetFileAttributes(u"/nonexistent-kx-folder/file"), plat::INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(plat::GetLastError(), plat::KX_ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(plat::GetLastErrno(), ENOENT);
    EXPECT_EQ(plat::LastErrorCause(), u" (No such file or directory, errno 2)");
}

TEST(LastErrorTest, CauseTexts) {
    const struct {
        const char* call;
        const char* path;
        int err;
        const char* expect;
    } cases[] = {
        {"open", "/var/log/x", ENOENT, "open(/var/log/x): No such file or directory (errno 2)"},
        {"pipe2", "", EMFILE, "pipe2: Too many open files (errno 24)"},
        {"read", "", 0, "read: errno 0"},
        {"read", "f", 4000, "read(f): errno 4000"},  // unknown to the system
    };
    for (const auto& c : cases) EXPECT_EQ(plat::CallErrorText(c.call, c.path, c.err), c.expect);
    EXPECT_EQ(plat::ErrnoText(EACCES), "Permission denied (errno 13)");
}

}  // namespace
