// Process facts, the registry file and the user's temporary directory.
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "support/RunChild.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// A temporary folder of the test's own, removed with everything in it.
class TempDir : public kxtest::TempDir {
public:
    TempDir() : kxtest::TempDir("/tmp/kxproc-test-") {}
};

// ---- command line, executable, debugger ---------------------------------

TEST(ProcessFactsTest, CommandLineJoinsTheArgumentsWithSpaces) {
    // The arguments are joined without quoting, so "two words" cannot be told from two arguments.
    // The last one is the UTF-8 form of U+4E2D and must survive the helper's way through UTF-16
    // and back.
    kxtest::ChildResult r = kxtest::RunChild({PROCESS_HELPER, "cmdline", "one", "two words", "\xE4\xB8\xAD"});
    ASSERT_TRUE(r.Exited(0));
    EXPECT_EQ(r.out, std::string(PROCESS_HELPER) + " cmdline one two words \xE4\xB8\xAD\n");
}

TEST(ProcessFactsTest, SignalSafeExecutablePathMatchesTheOrdinaryOne) {
    char16_t buf[4096];
    size_t n = plat::GetExecutablePathSafe(buf, 4096);
    EXPECT_EQ(plat::WString(buf, n), plat::GetExecutablePath());
    // A buffer too small yields 0, not a cut path.
    EXPECT_EQ(plat::GetExecutablePathSafe(buf, 3), 0u);  // does not fit
}

void BecomeTraced() {
    // Meant for the child before its exec: _exit skips the exit handlers and buffers inherited
    // from the parent, and 77 tells the debugger test that tracing is refused.
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(77);
}

// A minimal tracer: lets the child run, handing every signal but its own
// exec stop back to it.
bool TraceUntilExit(pid_t pid, int* status) {
    for (;;) {
        if (::waitpid(pid, status, 0) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Exited or killed: status now holds the final result for the caller. Stops fall through
        // and are resumed.
        if (!WIFSTOPPED(*status)) return true;
        // A traced child stops with SIGTRAP at its exec. Delivering that signal would kill it, so
        // 0 is passed on instead; others, such as SIGTERM, go through unchanged.
        int sig = WSTOPSIG(*status);
        ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(sig == SIGTRAP ? 0 : sig)));
    }
}

// Run under the tracer above; the leak checker cannot run in a traced process.
kxtest::RunOptions Traced() {
    kxtest::RunOptions options;
    options.beforeExec = BecomeTraced;
    options.waitLoop = TraceUntilExit;
    options.asanExtra = ":detect_leaks=0";
    return options;
}

TEST(ProcessFactsTest, DebuggerIsSeenOnlyWhenTheProcessIsTraced) {
    kxtest::ChildResult plain = kxtest::RunChild({PROCESS_HELPER, "debugger"});
    EXPECT_EQ(plain.out, "debugger=0\n");

    // The leak checker cannot run in a traced process.
    kxtest::ChildResult traced =
        kxtest::RunChild({PROCESS_HELPER, "debugger"}, Traced());
    if (traced.Exited(77)) GTEST_SKIP() << "tracing is not permitted here";
    EXPECT_TRUE(traced.Exited(0)) << traced.status;
    EXPECT_EQ(traced.out, "debugger=1\n");
}

TEST(ProcessFactsTest, DebuggerAnswerCanBeFixedForTests) {
    plat::OverrideDebuggerPresent(1);
    EXPECT_TRUE(plat::IsDebuggerPresent());
    plat::OverrideDebuggerPresent(0);
    EXPECT_FALSE(plat::IsDebuggerPresent());
    // -1 is passed last so that neither fixed answer stays in force for later tests in this
    // process.
    plat::OverrideDebuggerPresent(-1);
}

// ---- registry file --------------------------------------------------------

class RegistryTest : public ::testing::Test {
protected:
    // Only the name is set; no file exists until a test calls Write, which MissingFileReadsNothing
    // relies on.
    void SetUp() override { ::setenv("KX_REGISTRY_FILE", dir.file("registry.ini").c_str(), 1); }
    void TearDown() override { ::unsetenv("KX_REGISTRY_FILE"); }
    // Binary mode keeps the line ends as given, and the temporary stream closes at the end of the
    // statement, so the text is in the file before a test reads it.
    void Write(const std::string& text) { std::ofstream(dir.file("registry.ini"), std::ios::binary) << text; }
    TempDir dir;
};

TEST_F(RegistryTest, FileNamedBySettingOrFixedDefault) {
    EXPECT_EQ(plat::GetRegistryFilePath(), plat::Utf8ToUtf16(dir.file("registry.ini")));
    ::unsetenv("KX_REGISTRY_FILE");
    EXPECT_EQ(plat::GetRegistryFilePath(), u"/etc/halvarn/registry.ini");
}

TEST_F(RegistryTest, ValuePathsAreSplitIntoRootKeyAndValue) {
    const std::string longValue(300, 'v');
    // 259 characters and the terminating null just fill the buffer of 260; the 300 of longValue
    // cannot fit.
    const std::string fitting(259, 'f');
    Write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvarn\\Wendrix]\r\n"
          "InstallDir=/opt/wendrix\r\n"
          "Long=" + longValue + "\r\n"
          "Fits=" + fitting + "\r\n"
          "[hkey_current_user\\software\\halvarn]\r\n"
          "Dir=/home/u/wendrix\r\n"
          "[HKEY_LOCAL_MACHINE]\r\n"
          "Top=top\r\n");
    const struct {
        const char16_t* valuePath;
        const char* expected;  // nullptr: nothing is read
    } cases[] = {
        {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvarn\\Wendrix\\InstallDir", "/opt/wendrix"},
        {u"HKEY_LOCAL_MACHINE\\software\\HALVARN\\wendrix\\InstallDir", "/opt/wendrix"},  // keys ignore case
        {u"HKEY_CURRENT_USER\\SOFTWARE\\Halvarn\\Dir", "/home/u/wendrix"},
        {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvarn\\Wendrix\\Fits", fitting.c_str()},
        {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvarn\\Wendrix\\Long", nullptr},  // does not fit 260 characters
        {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvarn\\Wendrix\\Missing", nullptr},
        {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Other\\InstallDir", nullptr},
        {u"HKEY_LOCAL_MACHINE\\InstallDir", nullptr},  // no backslash after the root
        {u"HKEY_LOCAL_MACHINE", nullptr},
        {u"InstallDir", nullptr},
        {u"HKEY_USERS\\SOFTWARE\\Halvarn\\Wendrix\\InstallDir", nullptr},  // not a root the client knows
        {u"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(plat::Utf16ToUtf8(c.valuePath));
        // Filled beforehand so that a read that reports success without storing anything fails the
        // comparison.
        char16_t buf[260] = u"unchanged";
        bool ok = plat::RegistryReadValuePath(c.valuePath, buf, 260);
        EXPECT_EQ(ok, c.expected != nullptr);
        if (c.expected) {
            EXPECT_EQ(plat::Utf16ToUtf8(buf), c.expected);
        }
    }
}

TEST_F(RegistryTest, KeyPathLongerThan259CharactersIsNotRead) {
    // Both keys are in the file, so only the length can make the first read fail. Were the 260
    // characters cut to 259, the lookup would find the second section and return "y"; the refusal
    // rules that out.
    std::string key(260, 'k');
    Write("[HKEY_LOCAL_MACHINE\\" + key + "]\nV=x\n[HKEY_LOCAL_MACHINE\\" + key.substr(1) + "]\nV=y\n");
    char16_t buf[260];
    EXPECT_FALSE(plat::RegistryReadValuePath(plat::Utf8ToUtf16("HKEY_LOCAL_MACHINE\\" + key + "\\V"), buf, 260));
    ASSERT_TRUE(plat::RegistryReadValuePath(plat::Utf8ToUtf16("HKEY_LOCAL_MACHINE\\" + key.substr(1) + "\\V"), buf, 260));
    EXPECT_EQ(plat::WString(buf), u"y");
}

TEST_F(RegistryTest, MissingFileReadsNothing) {
    char16_t buf[260];
    EXPECT_FALSE(plat::RegistryReadString(plat::RegRoot::LocalMachine, u"SOFTWARE\\Halvarn\\Wendrix", u"InstallDir", buf, 260));
    // Read right after the failed call, before anything else can replace the last error.
    EXPECT_EQ(plat::GetLastError(), plat::KX_ERROR_FILE_NOT_FOUND);
}

// ---- the user's temporary directory ----------------------------------------

TEST(TempDirectoryTest, CreatedPrivateAndReusedWhileItStaysPrivate) {
    TempDir base;
    // The effective user id is part of the name: user 1000 gets kx-1000 under the base.
    std::string expected = base.path() + "/kx-" + std::to_string(::geteuid());
    plat::WString got = plat::GetUserTempDirectoryIn(plat::Utf8ToUtf16(base.path()));
    EXPECT_EQ(plat::Utf16ToUtf8(got), expected + "/");
    struct stat st;
    // lstat does not follow links, so a link to a directory would fail the next check.
    ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The second call finds the directory already there and must accept it, giving the same path.
    EXPECT_EQ(plat::Utf16ToUtf8(plat::GetUserTempDirectoryIn(plat::Utf8ToUtf16(base.path()))), expected + "/");
}

TEST(TempDirectoryTest, RefusesADirectoryOthersCouldPlantFilesIn) {
    const struct {
        const char* name;
        // A plain function pointer takes only lambdas without captures, so both paths come as
        // arguments.
        void (*prepare)(const std::string& path, const std::string& base);
    } cases[] = {
        {"group-writable", [](const std::string& p, const std::string&) { fs::create_directory(p); ::chmod(p.c_str(), 0770); }},
        {"world-writable", [](const std::string& p, const std::string&) { fs::create_directory(p); ::chmod(p.c_str(), 0777); }},
        {"symlink to a private directory",
         [](const std::string& p, const std::string& base) {
             // The target itself is private, so only the link at the expected name can be the
             // ground for refusal.
             fs::create_directory(base + "/real");
             ::chmod((base + "/real").c_str(), 0700);
             fs::create_directory_symlink(base + "/real", p);
         }},
        {"regular file", [](const std::string& p, const std::string&) { std::ofstream(p) << "x"; }},
        {"owned by someone else",
         [](const std::string& p, const std::string&) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0700);
             // Giving a directory away usually needs root. When it fails the directory is removed,
             // and the loop takes the missing path as a case to pass over; -1 leaves the group
             // alone.
             if (::chown(p.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) fs::remove(p);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new base for each case, so that nothing prepared earlier is in the way.
        TempDir base;
        std::string path = base.path() + "/kx-" + std::to_string(::geteuid());
        c.prepare(path, base.path());
        if (!fs::exists(fs::symlink_status(path))) continue;  // could not be set up (not root)
        EXPECT_TRUE(plat::GetUserTempDirectoryIn(plat::Utf8ToUtf16(base.path())).empty());
        EXPECT_EQ(plat::GetLastError(), plat::KX_ERROR_ACCESS_DENIED);
    }
}

TEST(TempDirectoryTest, TmpdirSettingIsTheUsersChoice) {
    TempDir dir;
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    // No kx- folder is added here: the directory is used as it is, with exactly one slash at the
    // end whether or not the setting has one.
    EXPECT_EQ(plat::Utf16ToUtf8(plat::GetTempDirectory()), dir.path() + "/");
    ::setenv("TMPDIR", (dir.path() + "/").c_str(), 1);
    EXPECT_EQ(plat::Utf16ToUtf8(plat::GetTempDirectory()), dir.path() + "/");
    ::unsetenv("TMPDIR");
}

}  // namespace
