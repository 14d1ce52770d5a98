// Writing INI values: the rest of the file survives byte for byte, the
// encoding is kept, keys and sections are deleted, and the file is replaced
// atomically (checked by a reader in another process).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/IniFile.h"
#include "platform/LastError.h"
#include "platform/Text.h"
#include "support/Files.h"
#include "support/HelperProcess.h"
#include "support/TempDir.h"

namespace {

class IniWrite : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_temp.Make("/tmp/ini_write_"));
        m_dir = m_temp.path();
    }
    void TearDown() override { m_temp.Remove(); }

    std::string File(const char* name = "test.ini") const { return m_dir + "/" + name; }
    static plat::WString W(const std::string& s) { return plat::Utf8ToUtf16(s); }
    static void Put(const std::string& path, const std::string& bytes) { kxtest::WriteFile(path, bytes); }
    static std::string Get(const std::string& path) { return kxtest::ReadFile(path); }
    size_t EntriesInDir() const {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(m_dir)) n += e.exists() ? 1 : 0;
        return n;
    }

    kxtest::TempDir m_temp;
    std::string m_dir;
};

// A null section/key/value in the table stands for "null", the others for text.
struct Edit {
    const char16_t* section;
    const char16_t* key;
    const char16_t* value;
};

TEST_F(IniWrite, EditsKeepEveryOtherLine) {
    const struct {
        const char* name;
        std::string before;
        Edit edit;
        std::string after;
    } cases[] = {
        {"replace keeps the stored spelling and the comments",
         "; written by hand\r\n[Default]\r\nLogLevel = 4\r\n; note\r\n[Cloud]\r\nTaskId=1\r\n",
         {u"default", u"LOGLEVEL", u"6"},
         "; written by hand\r\n[Default]\r\nLogLevel=6\r\n; note\r\n[Cloud]\r\nTaskId=1\r\n"},
        {"a new key follows the section's last entry",
         "[A]\nk=1\n; about B\n\n[B]\nx=2\n", {u"A", u"j", u"2"}, "[A]\nk=1\nj=2\n; about B\n\n[B]\nx=2\n"},
        {"a new key in an empty section follows its header", "[A]\n[B]\n", {u"A", u"j", u"2"}, "[A]\nj=2\n[B]\n"},
        {"a new section goes at the end; a last line without an end gets one",
         "[A]\nk=1", {u"B", u"k", u"v"}, "[A]\nk=1\n[B]\nk=v\n"},
        {"an empty value keeps the key", "[A]\nk=1\n", {u"A", u"k", u""}, "[A]\nk=\n"},
        {"only the first matching section is edited", "[A]\nk=1\n[a]\nk=2\n", {u"A", u"k", u"3"},
         "[A]\nk=3\n[a]\nk=2\n"},
        {"other lines keep their bytes, even invalid UTF-8, and their own line ends",
         "[A]\r\nname=\xB0\xA1\xFF\nk=1\r[B]\r\n", {u"A", u"k", u"\u4F60"},
         "[A]\r\nname=\xB0\xA1\xFF\nk=\xE4\xBD\xA0\r[B]\r\n"},
        {"null value deletes the key (every duplicate of it)", "[A]\nk=1\nj=2\nK=3\n[B]\nk=4\n",
         {u"A", u"k", nullptr}, "[A]\nj=2\n[B]\nk=4\n"},
        {"null key deletes the section with its comments", "[A]\nk=1\n[B]\n; c\nj=2\n\n[C]\nm=3\n",
         {u"b", nullptr, nullptr}, "[A]\nk=1\n[C]\nm=3\n"},
        {"deleting what is missing changes nothing", "[A]\nk=1\n", {u"A", u"missing", nullptr}, "[A]\nk=1\n"},
        {"deleting a missing section changes nothing", "[A]\nk=1\n", {u"Z", nullptr, nullptr}, "[A]\nk=1\n"},
        // Found by fuzzing: lines ending in CR, and an empty line ending in LF
        // after the line a new key follows. The new line's CR must not merge
        // with that LF, or the empty line would read back as gone.
        {"a new CR line before an empty LF line keeps the empty line", "[A]\rk=1\n\n[B]\r",
         {u"A", u"j", u"2"}, "[A]\rk=1\nj=2\r\n\n[B]\r"},
        {"deleting the line between a CR line and an empty LF line keeps the empty line", "[A]\rk=1\n\n",
         {u"A", u"k", nullptr}, "[A]\r\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = File();
        Put(path, c.before);
        EXPECT_TRUE(plat::WritePrivateProfileString(c.edit.section, c.edit.key, c.edit.value, W(path)));
        EXPECT_EQ(Get(path), c.after);
    }
    EXPECT_EQ(EntriesInDir(), 1u) << "no temporary file is left behind";
}

TEST_F(IniWrite, EncodingsAreKept) {
    auto utf16le = [](const std::u16string& s) {
        std::string out("\xFF\xFE", 2);
        for (char16_t c : s) {
            out.push_back(static_cast<char>(c & 0xFF));
            out.push_back(static_cast<char>(c >> 8));
        }
        return out;
    };
    auto utf16be = [](const std::u16string& s) {
        std::string out("\xFE\xFF", 2);
        for (char16_t c : s) {
            out.push_back(static_cast<char>(c >> 8));
            out.push_back(static_cast<char>(c & 0xFF));
        }
        return out;
    };
    const struct {
        const char* name;
        std::string before;
        std::string after;
    } cases[] = {
        {"UTF-16LE with BOM", utf16le(u"[S]\r\nk=1\r\n; \u4F60\r\n"), utf16le(u"[S]\r\nk=\u597D\r\n; \u4F60\r\n")},
        {"UTF-16BE with BOM", utf16be(u"[S]\r\nk=1\r\n"), utf16be(u"[S]\r\nk=\u597D\r\n")},
        {"UTF-8 with BOM", "\xEF\xBB\xBF[S]\nk=1\n", "\xEF\xBB\xBF[S]\nk=\xE5\xA5\xBD\n"},
        {"UTF-8", "[S]\nk=1\n", "[S]\nk=\xE5\xA5\xBD\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = File();
        Put(path, c.before);
        ASSERT_TRUE(plat::WritePrivateProfileString(u"S", u"k", u"\u597D", W(path)));
        EXPECT_EQ(Get(path), c.after);
        EXPECT_EQ(plat::GetPrivateProfileText(u"S", u"k", u"", 32, W(path)), u"\u597D");
    }
}

TEST_F(IniWrite, NewFilesAndRefusals) {
    const std::string path = File("new.ini");
    // Deleting from a missing file succeeds and creates nothing.
    EXPECT_TRUE(plat::WritePrivateProfileString(u"S", u"k", nullptr, W(path)));
    EXPECT_TRUE(plat::WritePrivateProfileString(u"S", nullptr, nullptr, W(path)));
    EXPECT_FALSE(std::filesystem::exists(path));

    ASSERT_TRUE(plat::WritePrivateProfileString(u"Local", u"StartTime", u"2021.12.31-23:59", W(path)));
    ASSERT_TRUE(plat::WritePrivateProfileString(u"Local", u"TaskId", u"\u4F60", W(path)));
    EXPECT_EQ(Get(path), "[Local]\r\nStartTime=2021.12.31-23:59\r\nTaskId=\xE4\xBD\xA0\r\n");

    const struct {
        const char* name;
        Edit edit;
    } refused[] = {
        {"no section", {nullptr, u"k", u"v"}},
        {"a line end in the value", {u"S", u"k", u"v\r\n[Evil]"}},
        {"a line end in the key", {u"S", u"k\nx", u"v"}},
        {"a line end in the section", {u"S]\n[T", u"k", u"v"}},
        {"'=' in the key", {u"S", u"a=b", u"v"}},
        {"a key that reads as a comment", {u"S", u";k", u"v"}},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_FALSE(plat::WritePrivateProfileString(r.edit.section, r.edit.key, r.edit.value, W(path)));
        EXPECT_EQ(plat::GetLastError(), plat::KX_ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(Get(path), "[Local]\r\nStartTime=2021.12.31-23:59\r\nTaskId=\xE4\xBD\xA0\r\n");

    // A missing directory: nothing is created anywhere.
    EXPECT_FALSE(plat::WritePrivateProfileString(u"S", u"k", u"v", W(m_dir + "/missing/x.ini")));
    EXPECT_EQ(EntriesInDir(), 1u);
}

// Other components and users write these files: a reader never blocks on,
// follows or swallows one; anything but a regular file of at most 1 MiB reads
// as a missing file, and the writer leaves such a file alone.
TEST_F(IniWrite, OnlyRegularFilesUpToTheCapAreRead) {
    const std::string target = File("target.ini");
    Put(target, "[S]\nk=linked\n");
    const struct {
        const char* name;
        std::function<void(const std::string&)> make;
    } cases[] = {
        {"a FIFO without a writer", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
        {"a directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }},
        {"a link to a regular file", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); }},
        {"a file one byte over 1 MiB",
         [](const std::string& p) {
             kxtest::WriteFile(p, "[S]\nk=big\n");
             ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(plat::kMaxIniFileBytes) + 1), 0);
         }},
        {"a device", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = File("hostile.ini");
        c.make(path);
        EXPECT_EQ(plat::GetPrivateProfileText(u"S", u"k", u"dflt", 260, W(path)), u"dflt");
        EXPECT_EQ(plat::GetPrivateProfileInt(u"S", u"k", -7, W(path)), -7);
        std::string bytes;
        EXPECT_EQ(plat::ReadIniFileBytes(path, bytes, nullptr), plat::IniFileStatus::kRefused);
        EXPECT_EQ(plat::GetLastError(), plat::KX_ERROR_ACCESS_DENIED);
        plat::IniFileStamp stamp;
        EXPECT_EQ(plat::StatIniFile(path, stamp), plat::IniFileStatus::kRefused);
        EXPECT_FALSE(plat::WritePrivateProfileString(u"S", u"k", u"new", W(path))) << "left alone";
        std::filesystem::remove(path);
    }
    EXPECT_EQ(Get(target), "[S]\nk=linked\n");

    // A file of exactly 1 MiB is read; a missing one is missing.
    const std::string full = File("full.ini");
    Put(full, "[S]\nk=full\n" + std::string(plat::kMaxIniFileBytes - 11, ';'));
    EXPECT_EQ(plat::GetPrivateProfileText(u"S", u"k", u"dflt", 260, W(full)), u"full");
    std::string bytes;
    EXPECT_EQ(plat::ReadIniFileBytes(File("none.ini"), bytes, nullptr), plat::IniFileStatus::kMissing);
    EXPECT_EQ(plat::GetLastError(), plat::KX_ERROR_FILE_NOT_FOUND);
}

TEST_F(IniWrite, ReplacementKeepsPermissions) {
    const std::string path = File();
    Put(path, "[S]\nk=1\n");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(plat::WritePrivateProfileString(u"S", u"k", u"2", W(path)));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(Get(path), "[S]\nk=2\n");
}

// A section written back in one rewrite: the keys in the order given, the
// rest of the file as it was, one replacement of the file; a file that reads
// so already is not touched at all.
TEST_F(IniWrite, SeveralKeysInOneRewrite) {
    const std::string path = File();
    Put(path, "; kept\n[Local]\nTaskId=7\nother=x\n[Cloud]\nLogLevel=3\n");
    const plat::IniKeyValue keys[] = {{u"TaskId", u"8"}, {u"LogLevel", u"4"}, {u"CompleteFlag", u"1"},
                                      {u"CompleteTime", u""}};
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_TRUE(plat::WritePrivateProfileKeys(u"Local", keys, 4, W(path)));
    EXPECT_EQ(Get(path), "; kept\n[Local]\nTaskId=8\nother=x\nLogLevel=4\nCompleteFlag=1\nCompleteTime=\n[Cloud]\nLogLevel=3\n");
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not rewritten in place
    EXPECT_EQ(EntriesInDir(), 1u);

    // The same values again: the file is left as it is.
    ASSERT_TRUE(plat::WritePrivateProfileKeys(u"Local", keys, 4, W(path)));
    struct stat again {};
    ASSERT_EQ(::stat(path.c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, after.st_ino);
    EXPECT_EQ(again.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    // A missing file gets the section with the keys in order.
    const std::string fresh = File("fresh.ini");
    ASSERT_TRUE(plat::WritePrivateProfileKeys(u"Cloud", keys, 2, W(fresh)));
    EXPECT_EQ(Get(fresh), "[Cloud]\r\nTaskId=8\r\nLogLevel=4\r\n");

    // One bad key refuses the whole write.
    const plat::IniKeyValue bad[] = {{u"TaskId", u"9"}, {u"k", u"v\n[Evil]"}};
    EXPECT_FALSE(plat::WritePrivateProfileKeys(u"Cloud", bad, 2, W(fresh)));
    EXPECT_EQ(plat::GetLastError(), plat::KX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Get(fresh), "[Cloud]\r\nTaskId=8\r\nLogLevel=4\r\n");

    // A link in place of the file is neither followed nor replaced.
    const std::string link = File("link.ini");
    ASSERT_EQ(::symlink(fresh.c_str(), link.c_str()), 0);
    EXPECT_FALSE(plat::WritePrivateProfileKeys(u"Cloud", keys, 2, W(link)));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(Get(fresh), "[Cloud]\r\nTaskId=8\r\nLogLevel=4\r\n");
}

TEST_F(IniWrite, AReaderInAnotherProcessNeverSeesAPartialFile) {
    // A file of some size (about 40 KiB) so that a rewrite in place would be
    // caught half done.
    constexpr int kFillers = 1000;
    const std::string path = File();
    std::string text = "[First]\r\nbegin=1\r\n[Gen]\r\ng=0\r\n[Filler]\r\n";
    for (int i = 0; i < kFillers; ++i)
        text += "key" + std::to_string(i) + "=value-of-some-length-" + std::to_string(i) + "\r\n";
    text += "[Last]\r\nend=1\r\n";
    Put(path, text);

    kxtest::HelperProcess child(INI_READER_CHILD, {path, std::to_string(kFillers)});
    ASSERT_TRUE(child.Started());
    const std::string ready = child.ReadLine();
    ASSERT_FALSE(ready.empty());
    EXPECT_EQ(ready, "ready");

    for (int gen = 1; gen <= 300; ++gen) {
        const plat::WString value = W(std::to_string(gen));
        ASSERT_TRUE(plat::WritePrivateProfileString(u"Gen", u"g", value.c_str(), W(path)));
    }
    ASSERT_TRUE(plat::WritePrivateProfileString(u"Gen", u"g", u"stop", W(path)));

    const std::string report = child.ReadToEnd();
    child.Finish();
    ASSERT_TRUE(WIFEXITED(child.Status())) << child.Status();
    EXPECT_EQ(WEXITSTATUS(child.Status()), 0) << report;
    EXPECT_NE(report.find("partial 0"), std::string::npos) << report;
    EXPECT_EQ(EntriesInDir(), 1u);
}

}  // namespace
