// Root's monitor with no SavePath and a shared temporary directory (as /tmp
// is): another user who planted a link or a folder of its own at the log
// folder's place steers nothing. The monitor says so in one ERROR line
// naming the folder and creates or deletes nothing there, nor in what the
// link points to.
#include "AttackWorld.h"
#include "platform/Text.h"

namespace attacktest {
namespace {

using kxtest::CountOf;
using kxtest::AsciiOfUtf16le;  // the diagnostic log file is UTF-16LE; ASCII is enough here

class LogFolderTest : public AttackWorld {};

TEST_F(LogFolderTest, APlantedLinkOrAForeignFolderIsRefused) {
    kxtest::WriteFile((m_product / "KXLogEx.ini").string(), "[Local]\nFileSize=65536\n");
    const fs::path victim = m_root / "victim";
    const fs::path place = m_root / "tmp" / "Ondrevel";
    struct Case {
        const char* what;
        std::string plant;  // run by uid 65534
    } cases[] = {
        {"a link to root's folder", "ln -s '" + victim.string() + "' '" + place.string() + "'"},
        {"a folder of another user's", "mkdir '" + place.string() + "' && chmod 777 '" + place.string() + "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(victim);
        fs::remove_all(place);
        fs::create_directories(victim);
        const std::string old = (victim / "WendrixEnterprise_0101_00-00-00.log").string();
        kxtest::WriteFile(old, "old");
        const std::string diag = (m_root / "diag.txt").string();
        fs::remove(diag);
        ASSERT_TRUE(kxtest::RunChild({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                      "/bin/sh", "-c", c.plant},
                                     kxtest::RunOptions::Plain())
                        .Exited(0));
        ::setenv("KXLOG_DIAG_LEVEL", "2", 1);
        ::setenv("KXLOG_DIAG_FILE", diag.c_str(), 1);
        auto monitor = StartMonitor();  // the monitor's diagnostic log only
        ::unsetenv("KXLOG_DIAG_LEVEL");
        ::unsetenv("KXLOG_DIAG_FILE");
        EXPECT_EQ(monitor->ReadLine(), "log directory: ");
        for (int i = 0; i < 20; ++i) EXPECT_TRUE(Write("steered " + std::to_string(i)));
        int code = 0;
        EXPECT_FALSE(monitor->Exited(&code)) << code;
        monitor->Kill();

        const std::string text = AsciiOfUtf16le(kxtest::ReadFile(diag));
        EXPECT_EQ(CountOf(text, "CKXLogFileManager::Init refuses log folder " + place.string() + ":"), 1u) << text;
        EXPECT_EQ(CountOf(text, "[ERROR]"), 1u) << text;
        size_t entries = 0;
        for (auto it = fs::directory_iterator(victim); it != fs::directory_iterator(); ++it) ++entries;
        EXPECT_EQ(entries, 1u) << "nothing created in the link's target";
        EXPECT_EQ(kxtest::ReadFile(old), "old");
        if (fs::is_directory(fs::symlink_status(place))) {
            size_t inside = 0;
            for (auto it = fs::directory_iterator(place); it != fs::directory_iterator(); ++it) ++inside;
            EXPECT_EQ(inside, 0u) << "nothing created in the other user's folder";
        }
    }
}

}  // namespace
}  // namespace attacktest
