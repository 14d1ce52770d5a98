// Log directory, file names and ids, the ten-file bound and the age cleanup.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DiagLog.h"
#include "LogFile/KXLogFileManager.h"
#include "platform/Path.h"
#include "support/DiagCapture.h"

namespace fs = std::filesystem;
using KXLOGEX::CKXLogFileManager;

namespace {

// Each test works in a fresh directory of its own, and the manager under test is led there either
// by a SavePath in a KXLogEx.ini or by pointing TMPDIR at it. A test that sets TMPDIR must unset
// it again, because SetUp itself finds the temporary directory through that variable.
class FileManager : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X in place, so templ holds the real name afterwards. m_dir
        // keeps a trailing slash, which lets the tests append file names directly.
        std::string templ = (fs::temp_directory_path() / "kxfm-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        m_dir = templ + "/";
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Writes exactly one byte, which the retention test relies on when it compares bytes with
    // files. The temporary stream is closed at the end of its statement, before the time is set
    // back; a write after that would make the file young again. Age 0 leaves the time of writing.
    static void Touch(const std::string& path, int ageSeconds = 0) {
        std::ofstream(path) << "x";
        if (ageSeconds) {
            timespec times[2];
            clock_gettime(CLOCK_REALTIME, &times[0]);
            times[0].tv_sec -= ageSeconds;
            times[1] = times[0];
            utimensat(AT_FDCWD, path.c_str(), times, 0);
        }
    }
    // A manager whose LogDir is m_dir, through the configured SavePath.
    void InitWithSavePath(CKXLogFileManager& m) {
        // The ini is closed at the end of this statement, so it is complete when InitByLoggerDir
        // reads it. SavePath is written without a trailing slash, and the manager is expected to
        // add one.
        std::ofstream(m_dir + "KXLogEx.ini") << "[Default]\nSavePath=" << m_dir << "logs\n";
        ASSERT_EQ(m.InitByLoggerDir(plat::FromSysPath(m_dir)), 1);
        ASSERT_EQ(m.GetLogDir(), plat::FromSysPath(m_dir + "logs/"));
    }
    std::string m_dir;
};

TEST(FileId, PackUnpackAndNames) {
    // The low 20 bits are the second of the day and the bits from 23 up are month * 32 + day. Here
    // 0x3380C615 has 0xC615 = 50709 = 14 * 3600 + 5 * 60 + 9 below, and 103 = 3 * 32 + 7 above.
    const KXLOGEX::FileIdFields f = KXLOGEX::UnpackFileId(0x3380C615u);
    EXPECT_EQ(f.month, 3u);
    EXPECT_EQ(f.day, 7u);
    EXPECT_EQ(f.hour, 14u);
    EXPECT_EQ(f.minute, 5u);
    EXPECT_EQ(f.second, 9u);
    EXPECT_EQ(KXLOGEX::PackFileId(f), 0x3380C615u);
    // Hour 24 is packed as it stands: 86400 still fits the low 20 bits, so it does not spill into
    // the date.
    EXPECT_EQ(KXLOGEX::PackFileId({12, 31, 24, 0, 0}), (24u * 3600u) | ((12u * 32u + 31u) << 23));
}

TEST(FileId, FolderNamesFromPrefixes) {
    const struct {
        const char16_t* prefix;
        const char16_t* folder;
    } cases[] = {
        {u"Global\\Ondrevel{A70D9820-8CAC-4a7d-BE89-93C635017BBC}", u"Ondrevel"},
        {u"A\\B\\C", u"BC"},
        {u"Global\\{X}", u""},
        {u"plain name;x?", u"plainnamex"},
        {u"Global\\0123456789012345678901234567890123456789", u"0123456789012345678901234567890"},
    };
    for (const auto& c : cases) EXPECT_EQ(KXLOGEX::GetLogFolderName(c.prefix), c.folder);
}

TEST_F(FileManager, InitUnderTheTemporaryDirectory) {
    setenv("TMPDIR", m_dir.c_str(), 1);
    {
        CKXLogFileManager m;
        EXPECT_EQ(m.Init(u"Global\\Ondrevel{A70D9820-8CAC-4a7d-BE89-93C635017BBC}"), 1);
        EXPECT_EQ(m.GetLogDir(), plat::FromSysPath(m_dir + "Ondrevel/"));
        EXPECT_TRUE(fs::is_directory(m_dir + "Ondrevel"));
        // A second Init still reports success but keeps the first directory, so a caller cannot
        // move a manager by calling it again.
        EXPECT_EQ(m.Init(u"Global\\Other"), 1);
        EXPECT_EQ(m.GetLogDir(), plat::FromSysPath(m_dir + "Ondrevel/")) << "set once";
    }
    {
        CKXLogFileManager m;
        // This prefix yields an empty folder name, so the temporary directory itself becomes the
        // log folder. That works here because mkdtemp made it private to this user; a shared one
        // is refused in a later test.
        EXPECT_EQ(m.Init(u"Global\\{X}"), 1);
        EXPECT_EQ(m.GetLogDir(), plat::FromSysPath(m_dir));
    }
    unsetenv("TMPDIR");
}

TEST_F(FileManager, InitByLoggerDirReadsSavePath) {
    CKXLogFileManager none;
    EXPECT_EQ(none.InitByLoggerDir(plat::FromSysPath(m_dir)), 0) << "no KXLogEx.ini";
    std::ofstream(m_dir + "KXLogEx.ini") << "[Default]\nSavePath=\n";
    EXPECT_EQ(none.InitByLoggerDir(plat::FromSysPath(m_dir)), 0) << "empty SavePath";
    EXPECT_TRUE(none.GetLogDir().empty());

    // Both spellings must give the same directory with one slash. The second pass also finds the
    // folder already there, so an existing folder has to be accepted as well as a missing one.
    for (const char* suffix : {"logs", "logs/"}) {
        std::ofstream(m_dir + "KXLogEx.ini") << "[Default]\nSavePath=" << m_dir << suffix << "\n";
        CKXLogFileManager m;
        EXPECT_EQ(m.InitByLoggerDir(plat::FromSysPath(m_dir)), 1);
        EXPECT_EQ(m.GetLogDir(), plat::FromSysPath(m_dir + "logs/"));
        EXPECT_TRUE(fs::is_directory(m_dir + "logs"));
    }
}

// The current second names a file; later files of the same second are
// numbered, so that names sort in the order they were made and none names a
// second that has not come yet; an id gives back the newest of its second.
TEST_F(FileManager, NamesFollowTheClockAndSortInCreationOrder) {
    CKXLogFileManager m;
    char16_t path[260];
    // An id of 0 is the failure value, so callers must test for it before using the path.
    EXPECT_EQ(m.CreateLogFileName(u"log", path), 0u) << "no directory yet";
    EXPECT_EQ(m.GetLogFileName(0x3380C615u, u"dmp", path), 0);
    InitWithSavePath(m);
    const std::string logs = m_dir + "logs/";

    EXPECT_EQ(m.GetLogFileName(0x3380C615u, u"dmp", path), 1);
    EXPECT_EQ(plat::WString(path), plat::FromSysPath(logs + "WendrixEnterprise_0307_14-05-09.dmp"));

    // Rolls faster than a second: 40 files made one after the other.
    std::vector<std::string> made;
    // Naming does not create the file, so the loop writes each one itself; only then is the name
    // taken for the next round.
    for (int i = 0; i < 40; ++i) {
        const KXLOGEX::FileId id = m.CreateLogFileName(u"log", path);
        ASSERT_NE(id, 0u);
        // Never a later second than now (the precise clock: time() reads the
        // coarse one, which lags it by up to a tick at a second's turn).
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        const time_t now = ts.tv_sec;
        tm local{};
        localtime_r(&now, &local);
        const uint32_t nowSeconds = static_cast<uint32_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
        // At most, not equal: the clock is read after the name was made, so the second may have
        // turned in between.
        EXPECT_LE(id & 0xFFFFFu, nowSeconds);
        const std::string name = fs::path(plat::ToSysPath(path)).filename().string();
        ASSERT_FALSE(fs::exists(logs + name));
        Touch(logs + name);
        made.push_back(name);
        char16_t rebuilt[260];
        ASSERT_EQ(m.GetLogFileName(id, u"log", rebuilt), 1);
        EXPECT_EQ(plat::WString(rebuilt), plat::WString(path)) << "the newest of its second";
    }
    // The recorded names are compared, not the folder's contents: with no retention thread
    // started, CreateLogFileName deletes the surplus itself, so most of the 40 files are gone by
    // now.
    std::vector<std::string> sorted = made;
    std::sort(sorted.begin(), sorted.end());
    // Plain text order works because '.' sorts before '_', which puts "….log" ahead of
    // "…_0001.log", and because the number is padded with zeros.
    EXPECT_EQ(sorted, made) << "names sort in creation order";
    // The first of a second has the plain pattern, the others a number.
    const std::string& first = made.front();
    EXPECT_EQ(first.size(), std::string("WendrixEnterprise_0307_14-05-09.log").size()) << first;
    // The first 31 characters are the name up to the seconds, without number or extension. If the
    // second turned between the first two files, the second one has no number and there is nothing
    // to check.
    if (made[1].compare(0, 31, first, 0, 31) == 0) {
        EXPECT_EQ(made[1], first.substr(0, 31) + "_0001.log");
    }

    // A name someone else took is stepped over, still in the same second.
    CKXLogFileManager other;
    // This manager has named nothing itself, yet it must avoid the names the first one used in the
    // same folder.
    InitWithSavePath(other);
    const KXLOGEX::FileId id = other.CreateLogFileName(u"log", path);
    ASSERT_NE(id, 0u);
    EXPECT_FALSE(fs::exists(plat::ToSysPath(path)));
}

// Retention on a thread of its own: the folder keeps the ten newest
// prefixed files, the oldest data goes first (last year's names before this
// year's), the file just named is never taken, and the totals say what went.
TEST_F(FileManager, RetentionThreadKeepsTheTenNewest) {
    CKXLogFileManager m;
    InitWithSavePath(m);
    const std::string logs = m_dir + "logs/";
    // Today is not the last day of the year in every run: last year's names
    // are those after today's month and day.
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    const bool lastYearName = !(local.tm_mon == 11 && local.tm_mday == 31);
    for (int i = 1; i <= 9; ++i) Touch(logs + "WendrixEnterprise_010" + std::to_string(i) + "_00-00-00.log");
    if (lastYearName) Touch(logs + "WendrixEnterprise_1231_23-59-59.log");
    // This name sorts before every prefixed one, so it would be the first to go if the prefix were
    // not checked.
    Touch(logs + "AAA_other.log");
    ASSERT_TRUE(m.StartRetentionThread());
    char16_t path[260];
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(m.CreateLogFileName(u"log", path), 0u);
        // The file appears only after its name was handed out, so the thread may look at the
        // folder before or after that. The expected counts must hold either way.
        Touch(plat::ToSysPath(path));
    }
    // Deletion runs on the other thread, so nothing in the folder or the totals may be checked
    // before it is idle.
    ASSERT_TRUE(m.WaitRetentionIdle(5000));
    size_t prefixed = 0;
    for (const auto& e : fs::directory_iterator(logs))
        prefixed += e.path().filename().string().rfind("WendrixEnterprise_", 0) == 0 ? 1 : 0;
    EXPECT_EQ(prefixed, 10u);
    EXPECT_TRUE(fs::exists(plat::ToSysPath(path))) << "the newest stays";
    EXPECT_TRUE(fs::exists(logs + "AAA_other.log"));
    if (lastYearName) {
        EXPECT_FALSE(fs::exists(logs + "WendrixEnterprise_1231_23-59-59.log")) << "last year's first";
    }
    EXPECT_FALSE(fs::exists(logs + "WendrixEnterprise_0101_00-00-00.log"));
    EXPECT_TRUE(fs::exists(logs + "WendrixEnterprise_0109_00-00-00.log"));
    const CKXLogFileManager::RetentionTotals totals = m.GetRetentionTotals();
    // On 15 June, for example, nine January files, the 1231 one and three new ones make 13; 1231,
    // 0101 and 0102 go and ten stay. On 31 December the 1231 file is not planted, so 12 files lose
    // two.
    EXPECT_EQ(totals.qwFiles, lastYearName ? 3u : 2u);
    EXPECT_EQ(totals.qwBytes, totals.qwFiles);  // one byte each
    m.StopRetentionThread();
}

// A log folder deleted under the monitor is made again at the next name.
TEST_F(FileManager, AFolderThatWentIsMadeAgain) {
    CKXLogFileManager m;
    InitWithSavePath(m);
    // The manager still holds the directory from its Init. CreateLogFileName has to make the
    // folder again, or the caller would get a path it cannot open.
    fs::remove_all(m_dir + "logs");
    char16_t path[260];
    ASSERT_NE(m.CreateLogFileName(u"log", path), 0u);
    EXPECT_TRUE(fs::is_directory(m_dir + "logs"));
    EXPECT_EQ(fs::path(plat::ToSysPath(path)).parent_path(), fs::path(m_dir + "logs"));
}

TEST_F(FileManager, TenPrefixedFilesAtMost) {
    CKXLogFileManager m;
    InitWithSavePath(m);
    const std::string logs = m_dir + "logs/";
    for (int i = 1; i <= 9; ++i) Touch(logs + "WendrixEnterprise_010" + std::to_string(i) + "_00-00-00.log");
    Touch(logs + "AAA_other.log");
    char16_t path[260];
    // Nine files plus the one being named make ten, so there is room. The named file is never
    // written here, so the folder still holds nine afterwards.
    ASSERT_NE(m.CreateLogFileName(u"log", path), 0u);
    EXPECT_TRUE(fs::exists(logs + "WendrixEnterprise_0101_00-00-00.log")) << "nine: nothing deleted";
    // Day 00 is no real date; it only makes this the smallest name. With ten on disk, the next
    // name needs one place freed, and the deletion is done when CreateLogFileName returns.
    Touch(logs + "WendrixEnterprise_0100_00-00-00.dmp");
    ASSERT_NE(m.CreateLogFileName(u"log", path), 0u);
    EXPECT_FALSE(fs::exists(logs + "WendrixEnterprise_0100_00-00-00.dmp")) << "ten: the smallest goes, a dump too";
    EXPECT_TRUE(fs::exists(logs + "WendrixEnterprise_0101_00-00-00.log"));
    EXPECT_TRUE(fs::exists(logs + "AAA_other.log"));
}

TEST_F(FileManager, AgeCleanupTakesOldLogFilesOnly) {
    CKXLogFileManager m;
    EXPECT_EQ(m.DeleteTimeoutLogFiles(1), 0);
    InitWithSavePath(m);
    const std::string logs = m_dir + "logs/";
    // Old, prefixed and ending in .log, but outside the log folder. It is also the link's target
    // below, so a cleanup that followed the link would find a file that qualifies.
    const std::string outside = m_dir + "WendrixEnterprise_0101_00-00-00.log";
    Touch(outside, 2 * 3600);
    Touch(logs + "WendrixEnterprise_0102_00-00-00.log", 2 * 3600);
    Touch(logs + "WendrixEnterprise_0103_00-00-00.LOG", 2 * 3600);
    Touch(logs + "WendrixEnterprise_0104_00-00-00.dmp", 2 * 3600);
    Touch(logs + "WendrixEnterprise_0105_00-00-00.log");
    Touch(logs + "other.log", 2 * 3600);
    fs::create_directory(logs + "WendrixEnterprise_dir.log");
    ASSERT_EQ(::symlink(outside.c_str(), (logs + "WendrixEnterprise_link.log").c_str()), 0);
    // The two are 0102 and 0103: the extension matches in either case.
    EXPECT_EQ(m.DeleteTimeoutLogFiles(1), 2);
    EXPECT_FALSE(fs::exists(logs + "WendrixEnterprise_0102_00-00-00.log"));
    EXPECT_FALSE(fs::exists(logs + "WendrixEnterprise_0103_00-00-00.LOG"));
    EXPECT_TRUE(fs::exists(logs + "WendrixEnterprise_0104_00-00-00.dmp")) << "dumps stay";
    EXPECT_TRUE(fs::exists(logs + "WendrixEnterprise_0105_00-00-00.log")) << "young";
    EXPECT_TRUE(fs::exists(logs + "other.log")) << "not ours";
    EXPECT_TRUE(fs::is_directory(logs + "WendrixEnterprise_dir.log"));
    EXPECT_TRUE(fs::is_symlink(logs + "WendrixEnterprise_link.log")) << "a link is never taken";
    EXPECT_TRUE(fs::exists(outside)) << "nor what it points to";
    // 100 and 169 hours lie on either side of the 168-hour default, so the same file first stays
    // and then goes.
    Touch(logs + "WendrixEnterprise_0106_00-00-00.log", 100 * 3600);
    EXPECT_EQ(m.DeleteTimeoutLogFiles(0), 0) << "0 means 168 hours";
    Touch(logs + "WendrixEnterprise_0106_00-00-00.log", 169 * 3600);
    EXPECT_EQ(m.DeleteTimeoutLogFiles(0), 1);
}

// What sits at the log folder's place and may not be used: the manager says
// so in one ERROR line naming the folder and creates or deletes nothing,
// neither there nor in what a link points to.
TEST_F(FileManager, ALinkedForeignOrSharedLogFolderIsRefused) {
    const std::string victim = m_dir + "victim";
    struct Case {
        const char* what;
        bool savePath;  // through SavePath, else the temporary directory's folder
        bool needsRoot;
        // Puts the unusable thing at the folder's place. The lambdas return void because gtest's
        // ASSERT macros need that.
        void (*plant)(const std::string& place, const std::string& victim);
    } cases[] = {
        {"link, temp folder", false, false,
         [](const std::string& p, const std::string& v) { ASSERT_EQ(::symlink(v.c_str(), p.c_str()), 0); }},
        {"link, SavePath", true, false,
         [](const std::string& p, const std::string& v) { ASSERT_EQ(::symlink(v.c_str(), p.c_str()), 0); }},
        {"writable by others", false, false,
         [](const std::string& p, const std::string&) {
             ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
             // mkdir's mode is cut by the umask, so chmod is what makes the folder writable by
             // others for certain.
             ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
         }},
        {"another user's, temp folder", false, true,
         [](const std::string& p, const std::string&) {
             ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         }},
        {"another user's, SavePath", true, true,
         [](const std::string& p, const std::string&) {
             ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         }},
    };
    kxtest::DiagCapture& diag = kxtest::DiagCapture::Get();
    KXLOGEX::DiagLogSetCallback(&kxtest::DiagCapture::Callback);
    KXLOGEX::DiagLogSetLevel(2);
    for (const Case& c : cases) {
        // Only root can give a folder to another user, so those cases are skipped for anyone else.
        if (c.needsRoot && ::geteuid() != 0) continue;
        SCOPED_TRACE(c.what);
        fs::remove_all(victim);
        fs::create_directory(victim);
        const std::string old = victim + "/WendrixEnterprise_0101_00-00-00.log";
        // 400 hours is past both the one hour asked for below and the 168-hour default, so any
        // cleanup that reached this folder would delete the file.
        Touch(old, 400 * 3600);
        const std::string tmp = m_dir + "tmp";
        fs::remove_all(tmp);
        fs::create_directory(tmp);
        const std::string place = c.savePath ? m_dir + "saved" : tmp + "/Ondrevel";
        // Cases through SavePath share one place, so what the last one left must go first.
        // remove_all takes a link itself and not its target.
        fs::remove_all(place);
        c.plant(place, victim);
        std::ofstream(m_dir + "KXLogEx.ini") << "[Default]\nSavePath=" << (c.savePath ? place : "") << "\n";
        setenv("TMPDIR", tmp.c_str(), 1);
        // The capture is one object shared by all tests and cases; without this, the count of
        // exactly one message would include earlier ones.
        diag.Clear();

        CKXLogFileManager m;
        if (c.savePath) {
            EXPECT_EQ(m.InitByLoggerDir(plat::FromSysPath(m_dir)), 0);
            EXPECT_EQ(diag.WithPrefix("CKXLogFileManager::InitByLoggerDir refuses log folder " + place).size(), 1u);
        } else {
            EXPECT_EQ(m.Init(u"Global\\Ondrevel{A70D9820-8CAC-4a7d-BE89-93C635017BBC}"), 0);
            EXPECT_EQ(diag.WithPrefix("CKXLogFileManager::Init refuses log folder " + place).size(), 1u);
        }
        EXPECT_EQ(diag.messages.size(), 1u);
        EXPECT_TRUE(m.GetLogDir().empty());
        char16_t path[260];
        // After a refusal the manager has no directory, so naming and cleanup must both do
        // nothing, even if the caller ignored Init's result.
        EXPECT_EQ(m.CreateLogFileName(u"log", path), 0u);
        EXPECT_EQ(m.DeleteTimeoutLogFiles(1), 0);
        EXPECT_TRUE(fs::exists(old)) << "nothing deleted in the target";
        size_t entries = 0;
        for (auto it = fs::directory_iterator(victim); it != fs::directory_iterator(); ++it) ++entries;
        EXPECT_EQ(entries, 1u) << "nothing created in the target";
        unsetenv("TMPDIR");
    }
    // A shared temporary directory (as /tmp is) is no log folder of its own either.
    {
        const std::string shared = m_dir + "shared";
        fs::create_directory(shared);
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        setenv("TMPDIR", shared.c_str(), 1);
        CKXLogFileManager m;
        EXPECT_EQ(m.Init(u"Global\\{X}"), 0);
        EXPECT_TRUE(m.GetLogDir().empty());
        // A refused Init leaves the manager unset, so the same object can still be given a usable
        // folder.
        EXPECT_EQ(m.Init(u"Global\\Ondrevel{X}"), 1) << "its own folder inside is";
        unsetenv("TMPDIR");
    }
    KXLOGEX::DiagLogSetCallback(nullptr);
}

// A log folder that cannot be made says why, after the code the line has
// always carried: here its parent is missing.
TEST_F(FileManager, AFolderThatCannotBeMadeNamesItsCause) {
    kxtest::DiagCapture& diag = kxtest::DiagCapture::Get();
    KXLOGEX::DiagLogSetCallback(&kxtest::DiagCapture::Callback);
    KXLOGEX::DiagLogSetLevel(2);
    diag.Clear();
    // Only the last part of the path is created, so a missing parent makes the call fail instead
    // of being made along the way.
    setenv("TMPDIR", (m_dir + "missing").c_str(), 1);
    {
        CKXLogFileManager m;
        EXPECT_EQ(m.Init(u"Global\\Ondrevel"), 0);
    }
    unsetenv("TMPDIR");
    std::ofstream(m_dir + "KXLogEx.ini") << "[Default]\nSavePath=" << m_dir << "missing/logs\n";
    {
        CKXLogFileManager m;
        EXPECT_EQ(m.InitByLoggerDir(plat::FromSysPath(m_dir)), 0);
    }
    // Level and callback are put back before the checks; the captured messages remain in diag and
    // can still be counted.
    KXLOGEX::DiagLogSetLevel(0);
    KXLOGEX::DiagLogSetCallback(nullptr);
    const std::string cause = " failed: 2 (No such file or directory, errno 2)";
    EXPECT_EQ(diag.Count(2, "CKXLogFileManager::Init CreateDirectory" + cause), 1);
    EXPECT_EQ(diag.Count(2, "CKXLogFileManager::InitByLoggerDir CreateDirectory" + cause), 1);
}

}  // namespace
