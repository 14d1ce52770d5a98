// The log folder the manager checked stays the folder it uses: renamed, and
// something planted at its path, the new names, the files opened for them,
// retention and the age cleanup all stay in the folder checked, and the
// planted thing is refused in one ERROR line. A folder at the path that
// passes the checks again is taken from the next name on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "DiagLog.h"
#include "Dump/DumpWriter.h"
#include "LogFile/KXLogFileManager.h"
#include "platform/LogFileIo.h"
#include "platform/Path.h"
#include "platform/UniqueFd.h"
#include "support/DiagCapture.h"

namespace fs = std::filesystem;
using KXLOGEX::CKXLogFileManager;

namespace {

size_t EntriesOf(const std::string& dir) {
    size_t n = 0;
    for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

void TouchOld(const std::string& path) {
    std::ofstream(path) << "x";
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 2 * 3600;
    times[1] = times[0];
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

class HeldFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "kxhf-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        m_dir = templ + "/";
        KXLOGEX::DiagLogSetCallback(&kxtest::DiagCapture::Callback);
        KXLOGEX::DiagLogSetLevel(3);
        kxtest::DiagCapture::Get().Clear();
    }
    void TearDown() override {
        KXLOGEX::DiagLogSetCallback(nullptr);
        fs::remove_all(m_dir);
    }
    // A new file named by the manager, made and closed; its path.
    std::string NewFile(CKXLogFileManager& m, const char16_t* ext = u"log") {
        char16_t path[260];
        if (m.CreateLogFileName(ext, path) == 0) return std::string();
        const plat::UniqueFd file(m.OpenLogFile(path, plat::LogFileOpenMode::kCreateAlways));
        return file ? plat::ToSysPath(path) : std::string();
    }
    std::string m_dir;
};

TEST_F(HeldFolder, RenamedAndReplacedTheCheckedFolderStaysInUse) {
    struct Case {
        const char* what;
        bool deleteHeld;  // the folder checked is deleted instead of renamed
        void (*plant)(const std::string& place, const std::string& theirs);
    } cases[] = {
        {"a link", false,
         [](const std::string& p, const std::string& t) { ASSERT_EQ(::symlink(t.c_str(), p.c_str()), 0); }},
        {"a folder writable by others", false,
         [](const std::string& p, const std::string&) {
             ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
             ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
         }},
        {"a link, the folder checked deleted", true,
         [](const std::string& p, const std::string& t) { ASSERT_EQ(::symlink(t.c_str(), p.c_str()), 0); }},
    };
    kxtest::DiagCapture& diag = kxtest::DiagCapture::Get();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string logs = m_dir + "logs", moved = m_dir + "moved", theirs = m_dir + "theirs";
        for (const std::string& d : {logs, moved, theirs}) fs::remove_all(d);
        fs::create_directory(theirs);
        std::ofstream(m_dir + "KXLogEx.ini") << "[Default]\nSavePath=" << logs << "\n";
        CKXLogFileManager m;
        ASSERT_EQ(m.InitByLoggerDir(plat::FromSysPath(m_dir)), 1);
        ASSERT_FALSE(NewFile(m).empty());

        if (c.deleteHeld) fs::remove_all(logs);
        else fs::rename(logs, moved);
        c.plant(logs, theirs);
        TouchOld(theirs + "/WendrixEnterprise_0101_00-00-00.log");
        diag.Clear();

        if (c.deleteHeld) {
            char16_t path[260];
            EXPECT_EQ(m.CreateLogFileName(u"log", path), 0u) << "no folder checked is left";
        } else {
            const std::string made = NewFile(m);
            ASSERT_FALSE(made.empty());
            EXPECT_EQ(fs::path(made).parent_path(), fs::path(logs)) << "the name keeps LogDir";
            EXPECT_TRUE(NewFile(m, u"dmp").size() > 0);
            EXPECT_EQ(EntriesOf(moved), 3u) << "made in the folder checked";
            // The name rebuilt from an id opens in the folder checked too.
            char16_t again[260];
            const uint32_t id = m.CreateLogFileName(u"log", again);
            ASSERT_NE(id, 0u);
            { const plat::UniqueFd f(m.OpenLogFile(again, plat::LogFileOpenMode::kCreateAlways)); }
            char16_t rebuilt[260];
            ASSERT_EQ(m.GetLogFileName(id, u"log", rebuilt), 1);
            const plat::UniqueFd reopened(m.OpenLogFile(rebuilt, plat::LogFileOpenMode::kOpenExisting));
            EXPECT_TRUE(reopened.valid());
            // The age cleanup works in the folder checked only.
            TouchOld(moved + "/WendrixEnterprise_0102_00-00-00.log");
            EXPECT_EQ(m.DeleteTimeoutLogFiles(1), 1);
            EXPECT_FALSE(fs::exists(moved + "/WendrixEnterprise_0102_00-00-00.log"));
        }
        EXPECT_EQ(diag.WithPrefix("CKXLogFileManager::CreateLogFileName refuses log folder " + logs + ":").size(), 1u)
            << "said once, however many names";
        EXPECT_EQ(diag.messages.size(), 1u);
        EXPECT_EQ(EntriesOf(theirs), 1u) << "nothing made or deleted in what was planted";
        EXPECT_TRUE(fs::exists(theirs + "/WendrixEnterprise_0101_00-00-00.log"));
        if (fs::is_directory(fs::symlink_status(logs))) {
            EXPECT_EQ(EntriesOf(logs), 0u);
        }

        // Once a folder that passes is at the path again, the names go there.
        fs::remove_all(logs);
        const std::string back = NewFile(m);
        ASSERT_FALSE(back.empty());
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(logs)));
        EXPECT_EQ(EntriesOf(logs), 1u);
        EXPECT_TRUE(fs::exists(back));
    }
}

// A dump named after the swap is written into the folder checked as well
// (the process-wide manager, as the statement trigger uses it).
TEST_F(HeldFolder, ADumpGoesIntoTheFolderChecked) {
    const std::string logs = m_dir + "logs", moved = m_dir + "moved", theirs = m_dir + "theirs";
    fs::create_directory(theirs);
    std::ofstream(m_dir + "KXLogEx.ini") << "[Default]\nSavePath=" << logs << "\n";
    CKXLogFileManager* m = CKXLogFileManager::Instance();
    ASSERT_EQ(m->InitByLoggerDir(plat::FromSysPath(m_dir)), 1);
    ASSERT_EQ(m->GetLogDir(), plat::FromSysPath(logs + "/"));
    fs::rename(logs, moved);
    ASSERT_EQ(::symlink(theirs.c_str(), logs.c_str()), 0);
    char16_t path[260];
    const uint32_t id = KXLOGEX::WriteNamedDumpFile(
        KXLOGEX::DUMP_TYPE_NORMAL,
        [](void* manager, const char16_t* ext, char16_t* out) -> uint32_t {
            return static_cast<CKXLogFileManager*>(manager)->CreateLogFileName(ext, out);
        },
        m, path);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(EntriesOf(theirs), 0u);
    ASSERT_EQ(EntriesOf(moved), 1u);
    EXPECT_EQ(fs::directory_iterator(moved)->path().extension(), ".dmp");
}

}  // namespace
