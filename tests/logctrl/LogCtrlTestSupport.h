// Shared pieces of the control block tests: a private object root and logger
// directories per test, and a helper process driven line by line.
#ifndef TESTS_LOGCTRL_LOGCTRLTESTSUPPORT_H
#define TESTS_LOGCTRL_LOGCTRLTESTSUPPORT_H

#include <filesystem>
#include <string>
#include <vector>

#include "platform/Text.h"
#include "support/Files.h"
#include "support/HelperProcess.h"
#include "support/ObjectRootTest.h"

namespace ctrltest {

// Every test gets its own KXLOG_OBJECT_ROOT (inherited by helper processes),
// so no two tests and no running system share a block.
class ObjectRootTest : public kxtest::ObjectRootTest {
protected:
    ObjectRootTest() : kxtest::ObjectRootTest("/tmp/kxctrl-test-") {}

    // A logger directory inside the test's directory, with a "KXLogEx.ini"
    // of that text (none when text is null).
    std::string LoggerDir(const std::string& name, const char* ini) {
        const std::string dir = m_dir + "/" + name;
        std::filesystem::create_directories(dir);
        WriteIni(dir, ini);
        return dir;
    }
    static void WriteIni(const std::string& dir, const char* ini) {
        const std::string path = dir + "/KXLogEx.ini";
        if (!ini) {
            std::error_code ec;
            std::filesystem::remove(path, ec);
            return;
        }
        kxtest::WriteFile(path, ini);
    }
    static plat::WString W(const std::string& s) { return plat::Utf8ToUtf16(s); }
};

// logctrl_child, fed commands on stdin; every command answers one line.
class Child : public kxtest::HelperProcess {
public:
    // uid >= 0: the helper drops to that user (and group) before anything.
    explicit Child(int uid = -1) : kxtest::HelperProcess(LOGCTRL_CHILD, UidArgs(uid)) {}

private:
    static std::vector<std::string> UidArgs(int uid) {
        if (uid < 0) return {};
        return {"--uid", std::to_string(uid)};
    }
};

}  // namespace ctrltest

#endif
