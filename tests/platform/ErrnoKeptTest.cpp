// Failures of the named objects, their namespace, the library's own folders
// and the INI reader keep the errno behind their last-error code, so that a
// diagnostic line can name the cause; the codes themselves stay as they were.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/IniFile.h"
#include "platform/KernelObjects.h"
#include "platform/LastError.h"
#include "platform/ObjectNamespace.h"
#include "platform/OwnDirectory.h"
#include "platform/Path.h"
#include "support/ObjectRootTest.h"

namespace {

class ErrnoKeptTest : public kxtest::ObjectRootTest {
protected:
    ErrnoKeptTest() : ObjectRootTest("/tmp/kxerrno-test-") {}
};

TEST_F(ErrnoKeptTest, FailuresKeepTheirErrno) {
    const std::string dir = m_dir;
    const std::string root = m_root;
    ASSERT_EQ(::mkdir((dir + "/real").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((dir + "/real").c_str(), (dir + "/link").c_str()), 0);
    ASSERT_EQ(::symlink((dir + "/nowhere.ini").c_str(), (dir + "/link.ini").c_str()), 0);

    const struct {
        const char* what;
        std::function<bool()> fails;  // true when the call failed as it should
        uint32_t code;
        int err;
    } cases[] = {
        {"INI file missing",
         [&] {
             std::string bytes;
             return plat::ReadIniFileBytes(dir + "/missing.ini", bytes, nullptr) == plat::IniFileStatus::kMissing;
         },
         plat::KX_ERROR_FILE_NOT_FOUND, ENOENT},
        {"INI file is a link",
         [&] {
             std::string bytes;
             return plat::ReadIniFileBytes(dir + "/link.ini", bytes, nullptr) == plat::IniFileStatus::kRefused;
         },
         plat::KX_ERROR_ACCESS_DENIED, ELOOP},
        {"INI stamp of a missing file",
         [&] {
             plat::IniFileStamp stamp;
             return plat::StatIniFile(dir + "/missing.ini", stamp) == plat::IniFileStatus::kMissing;
         },
         plat::KX_ERROR_FILE_NOT_FOUND, ENOENT},
        // O_DIRECTORY | O_NOFOLLOW on a link to a folder: ENOTDIR.
        {"own folder is a link", [&] { return !plat::OpenOwnDirectory(plat::FromSysPath(dir + "/link"), false); },
         plat::KX_ERROR_ACCESS_DENIED, ENOTDIR},
        {"own folder missing", [&] { return !plat::CheckOwnDirectory(plat::FromSysPath(dir + "/none"), false); },
         plat::KX_ERROR_FILE_NOT_FOUND, ENOENT},
        {"object namespace not made yet", [] { return !plat::OpenNamespaceDir(false, false); },
         plat::KX_ERROR_FILE_NOT_FOUND, ENOENT},
        {"object root's parent missing",
         [&] {
             ::setenv("KXLOG_OBJECT_ROOT", (dir + "/none/objects").c_str(), 1);
             const bool failed = !plat::OpenNamespaceDir(true, true);
             ::setenv("KXLOG_OBJECT_ROOT", root.c_str(), 1);
             return failed;
         },
         plat::KX_ERROR_PATH_NOT_FOUND, ENOENT},
    };
    for (const auto& c : cases) {
        plat::SetLastError(plat::KX_ERROR_SUCCESS);
        EXPECT_TRUE(c.fails()) << c.what;
        EXPECT_EQ(plat::GetLastError(), c.code) << c.what;
        EXPECT_EQ(plat::GetLastErrno(), c.err) << c.what;
        EXPECT_FALSE(plat::LastErrorCause().empty()) << c.what;
    }
}

TEST_F(ErrnoKeptTest, PlantedLinkInPlaceOfARecordKeepsELOOP) {
    // Make the namespace with a first object, then plant links where the
    // next object's records would be.
    plat::HANDLE first = plat::CreateEvent(nullptr, false, false, u"kx_errno_first");
    ASSERT_NE(first, nullptr);
    plat::ObjectPlace place;
    ASSERT_TRUE(plat::MapObjectName(u"kx_errno_planted", &place));
    // At the name and at each alternate name: one planted link only costs that name.
    for (const char* alt : {"", "#1", "#2", "#3", "#4", "#5", "#6", "#7"})
        ASSERT_EQ(::symlink((m_dir + "/elsewhere").c_str(), (UserDir() + "/" + place.fileName + alt).c_str()), 0);

    EXPECT_EQ(plat::OpenFileMapping(u"kx_errno_planted"), nullptr);
    EXPECT_EQ(plat::GetLastError(), plat::KX_ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat::GetLastErrno(), ELOOP);
    EXPECT_EQ(plat::CreateFileMapping(nullptr, 4096, u"kx_errno_planted"), nullptr);
    EXPECT_EQ(plat::GetLastError(), plat::KX_ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat::GetLastErrno(), ELOOP);
    EXPECT_TRUE(plat::CloseHandle(first));
}

TEST_F(ErrnoKeptTest, AbsentObjectIsNotFoundWithoutACause) {
    // "Not found" is the namespace's answer, not a failed call: no errno.
    ASSERT_NE(plat::OpenNamespaceDir(false, true).get(), -1);
    EXPECT_EQ(plat::OpenEvent(u"kx_errno_absent"), nullptr);
    EXPECT_EQ(plat::GetLastError(), plat::KX_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(plat::GetLastErrno(), 0);
}

}  // namespace
