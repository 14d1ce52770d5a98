// The pieces below the plug-in's entry: number and text conversion, INI
// reads, the two JSON text forms, RSA blocks and Base64, and the key setting.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <json/value.h>

#include "KXSafeCheck/DataFileCache.h"
#include "KXSafeCheck/JsonText.h"
#include "KXSafeCheck/PrivateKeySetting.h"
#include "KXSafeCheck/RSAUtils.h"
#include "KXSafeCheck/TextConvert.h"
#include "platform/IniFile.h"
#include "platform/Path.h"
#include "tests/plugin/TestCrypto.h"

namespace {

// Statements of the code under test stay in this process's own namespace.
const bool kLoggingIsolated = (testcrypto::IsolateLogging(), true);

PrivateKeyText KeyText(const std::string& text) { return PrivateKeyText::Copy(text.data(), text.size()); }
std::string TextOf(const PrivateKeyText& text) { return std::string(text.c_str(), text.size()); }

TEST(NumberText, StreamExtractionRules) {
    const struct {
        const char* text;
        uint32_t expect;
    } u32[] = {{"", 0}, {"abc", 0}, {"42abc", 42}, {"  \t17", 17}, {"4000000000", 4000000000u},
               {"4294967295", 4294967295u}, {"99999999999", 4294967295u}, {"+5", 5}};
    for (const auto& c : u32) {
        uint32_t v = 0;
        StrToUInt32(c.text, v);
        EXPECT_EQ(v, c.expect) << '"' << c.text << '"';
    }
    uint32_t kept = 0;
    StrToUInt32(nullptr, kept);
    EXPECT_EQ(kept, 0u);

    const struct {
        const char* text;
        int64_t expect;
    } i64[] = {{"1579419692", 1579419692}, {"-12", -12}, {"4294967297", 4294967297LL}, {"x1", 0}, {" 8z", 8}};
    for (const auto& c : i64) {
        int64_t v = 0;
        StrToInt64(c.text, v);
        EXPECT_EQ(v, c.expect) << '"' << c.text << '"';
    }
}

TEST(NarrowText, WideToThreadCodePage) {
    EXPECT_EQ(ToNarrowText(nullptr), "");
    EXPECT_EQ(ToNarrowText(u"abc"), "abc");
    EXPECT_EQ(ToNarrowText(u"\u4F60\u597D"), "\xE4\xBD\xA0\xE5\xA5\xBD");
}

class IniRead : public ::testing::Test {
protected:
    void SetUp() override { m_dir = testcrypto::MakeTempDir(); }
    void TearDown() override { testcrypto::RemoveTree(m_dir); }
    plat::WString Write(const std::string& bytes) {
        const std::string path = m_dir + "/f.ini";
        EXPECT_TRUE(testcrypto::WriteFile(path, bytes, 0644));
        return plat::FromSysPath(path);
    }
    std::string m_dir;
};

TEST_F(IniRead, EncodingsCaseAndDefaults) {
    const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("[\0S\0]\0\r\0\n\0k\0=\0\x60\x4F\r\0\n\0", 20);
    const struct {
        std::string bytes;
        const char16_t* section;
        const char16_t* key;
        plat::WString expect;
    } cases[] = {
        {"[S]\nk=v\n", u"S", u"k", u"v"},
        {"\xEF\xBB\xBF[S]\r\nk = \xE4\xBD\xA0 \r\n", u"s", u"K", u"\u4F60"},
        {utf16, u"S", u"k", u"\u4F60"},
        {"[S]\nk=\"quoted \"\n", u"S", u"k", u"quoted "},
        {"[A]\nk=1\n[S]\nj=2\n", u"S", u"k", u"dflt"},
        {"[S]\n;k=3\n", u"S", u"k", u"dflt"},
        {"[S]\nk=\n", u"S", u"k", u""},
        {"[ S ]\nk=first\nk=second\n", u"S", u"k", u"first"},
    };
    for (const auto& c : cases) {
        const plat::WString path = Write(c.bytes);
        EXPECT_EQ(plat::GetPrivateProfileText(c.section, c.key, u"dflt", 260, path), c.expect) << c.bytes;
    }
    EXPECT_EQ(plat::GetPrivateProfileText(u"S", u"k", u"dflt", 260, u"/nonexistent/x.ini"), u"dflt");
}

TEST_F(IniRead, ValuesAreCutToTheBuffer) {
    const plat::WString path = Write("[S]\nk=" + std::string(300, 'a') + "\n");
    EXPECT_EQ(plat::GetPrivateProfileText(u"S", u"k", u"", 260, path), plat::WString(259, u'a'));
    char16_t small[4];
    EXPECT_EQ(plat::GetPrivateProfileString(u"S", u"k", u"", small, 4, path), 3u);
    EXPECT_EQ(plat::WString(small), u"aaa");
}

TEST_F(IniRead, Integers) {
    const plat::WString path = Write("[S]\na=0\nb=3\nc=-1\nd=12x\ne=x\nf=\ng= 7\n");
    const struct {
        const char16_t* key;
        int32_t expect;
    } cases[] = {{u"a", 0}, {u"b", 3}, {u"c", -1}, {u"d", 12}, {u"e", 0}, {u"f", -1}, {u"g", 7}, {u"missing", -1}};
    for (const auto& c : cases) EXPECT_EQ(plat::GetPrivateProfileInt(u"S", c.key, -1, path), c.expect);
}

TEST(JsonTextForms, StyledBytesAndEscapes) {
    Json::Value info(Json::objectValue);
    info["score"] = 0;
    info["timestamp"] = -5;
    info["problems"] = Json::Value(Json::objectValue);
    Json::Value report(Json::objectValue);
    report["rand"] = Json::Value(static_cast<Json::UInt>(4294967295u));
    report["mid"] = std::string("q\"b\\s/\x7F\xC3\xA9\xFF\b\f\n\r\t\x01\x1F", 17);
    report["info"] = info;
    CJsonText* json = GetJsonText();
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(json->WriteStyled(report),
              "{\n"
              "   \"info\" : {\n"
              "      \"problems\" : {},\n"
              "      \"score\" : 0,\n"
              "      \"timestamp\" : -5\n"
              "   },\n"
              "   \"mid\" : \"q\\\"b\\\\s/\x7F\xC3\xA9\xFF\\b\\f\\n\\r\\t\\u0001\\u001F\",\n"
              "   \"rand\" : 4294967295\n"
              "}\n");

    Json::Value response(Json::objectValue);
    response["error"] = 0;
    response["data"] = "YWJj";
    EXPECT_EQ(json->WriteCompact(response), "{\"data\":\"YWJj\",\"error\":0}\n");
}

TEST(Base64, Encodings) {
    const struct {
        std::string in;
        const char* out;
    } cases[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {std::string("\xFF\xFE\x00\x01", 4), "//4AAQ=="}};
    for (const auto& c : cases)
        EXPECT_EQ(Base64Encode(reinterpret_cast<const unsigned char*>(c.in.data()), static_cast<uint32_t>(c.in.size())),
                  c.out);
}

class Rsa : public ::testing::Test {
protected:
    static const testcrypto::KeyPair& Keys() {
        static testcrypto::KeyPair keys = testcrypto::MakeKeyPair(1024);
        return keys;
    }
};

TEST_F(Rsa, BlocksPerChunkAndRoundTrip) {
    const std::string empty;
    const PrivateKeyText key = KeyText(Keys().privatePem);
    RSACrypto crypto(empty, key);
    ASSERT_TRUE(crypto.InitPrivateRSA());
    const struct {
        size_t length;
        size_t blocks;
    } cases[] = {{0, 0}, {1, 1}, {117, 1}, {118, 2}, {234, 2}, {235, 3}};
    for (const auto& c : cases) {
        std::string text(c.length, 'x');
        if (!text.empty()) text.back() = '\n';
        std::string cipher = "prefix";
        ASSERT_TRUE(crypto.PrivateEncrypt(text, cipher));
        EXPECT_EQ(cipher.size(), 6 + 128 * c.blocks) << c.length;
        std::string recovered;
        ASSERT_TRUE(testcrypto::RecoverBlocks(Keys().publicPem, cipher.substr(6), recovered));
        EXPECT_EQ(recovered, text);
    }
}

TEST_F(Rsa, KeyLoadingFailures) {
    const std::string empty;
    const std::string damaged = "-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAK\n-----END RSA PRIVATE KEY-----\n";
    const PrivateKeyText damagedKey = KeyText(damaged);
    RSACrypto bad(damaged, damagedKey);
    EXPECT_FALSE(bad.InitPrivateRSA());
    EXPECT_FALSE(bad.InitPublicRSA());
    std::string out = "untouched";
    EXPECT_FALSE(bad.PrivateEncrypt("text", out));
    EXPECT_EQ(out, "untouched");

    const PrivateKeyText none;
    RSACrypto good(Keys().publicPem, none);
    EXPECT_TRUE(good.InitPublicRSA());
    EXPECT_FALSE(good.InitPrivateRSA());
}

// The key forms a deployment may have (PKCS#1, PKCS#8, with text around the
// block) sign alike; an encrypted key, a public key or a damaged block do not.
TEST_F(Rsa, KeyForms) {
    const std::string text = "report text\n";
    const std::string empty;
    std::string expected;
    {
        const PrivateKeyText key = KeyText(Keys().privatePem);
        RSACrypto crypto(empty, key);
        ASSERT_TRUE(crypto.InitPrivateRSA());
        ASSERT_TRUE(crypto.PrivateEncrypt(text, expected));
    }
    const std::string pkcs8 = testcrypto::ToPkcs8(Keys().privatePem);
    ASSERT_NE(pkcs8.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    const std::string encrypted = testcrypto::ToEncryptedPem(Keys().privatePem, "secret");
    ASSERT_NE(encrypted.find("ENCRYPTED"), std::string::npos);
    std::string broken = Keys().privatePem;  // one line of the body left out
    const size_t line = broken.find('\n', broken.find('\n') + 1) + 1;
    broken.erase(line, broken.find('\n', line) + 1 - line);
    const struct {
        const char* name;
        std::string pem;
        bool signs;
    } cases[] = {
        {"PKCS#1", Keys().privatePem, true},
        {"PKCS#8", pkcs8, true},
        {"with text around", "comment line\n" + Keys().privatePem + "trailer\n", true},
        {"CR LF lines", [] {
             std::string s;
             for (char c : Keys().privatePem) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
             return s;
         }(), true},
        {"encrypted PKCS#8", encrypted, false},
        {"public key", Keys().publicPem, false},
        {"a line left out", broken, false},
        {"no end line", Keys().privatePem.substr(0, Keys().privatePem.find("-----END")), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PrivateKeyText key = KeyText(c.pem);
        RSACrypto crypto(empty, key);
        std::string cipher;
        const bool ok = crypto.InitPrivateRSA() && crypto.PrivateEncrypt(text, cipher);
        EXPECT_EQ(ok, c.signs);
        if (c.signs) {
            EXPECT_EQ(cipher, expected);
        }
    }
}

class KeySetting : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = testcrypto::MakeTempDir();
        m_file = m_dir + "/k.pem";
        setenv("KXSAFECHECK_PRIVATE_KEY_FILE", m_file.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KXSAFECHECK_PRIVATE_KEY_FILE");
        testcrypto::RemoveTree(m_dir);
    }
    std::string m_dir, m_file;
};

TEST_F(KeySetting, OnlyAPrivateRegularFileIsRead) {
    EXPECT_TRUE(LoadPrivateKeyText().empty()) << "missing file";
    const struct {
        unsigned mode;
        bool accepted;
    } cases[] = {{0600, true}, {0400, true}, {0640, false}, {0604, false}, {0620, false}, {0602, false}};
    for (const auto& c : cases) {
        ASSERT_TRUE(testcrypto::WriteFile(m_file, "KEYTEXT", c.mode));
        EXPECT_EQ(TextOf(LoadPrivateKeyText()), c.accepted ? "KEYTEXT" : "") << std::oct << c.mode;
    }
    setenv("KXSAFECHECK_PRIVATE_KEY_FILE", m_dir.c_str(), 1);
    EXPECT_TRUE(LoadPrivateKeyText().empty()) << "a directory";
}

// The text is read again only when the file changed: rewritten in place,
// replaced by another file, removed; otherwise the same text is handed out.
TEST_F(KeySetting, TextIsReusedUntilTheFileChanges) {
    ASSERT_TRUE(testcrypto::WriteFile(m_file, "FIRST-TEXT"));
    const PrivateKeyText first = LoadPrivateKeyText();
    ASSERT_EQ(TextOf(first), "FIRST-TEXT");
    EXPECT_EQ(LoadPrivateKeyText().Id(), first.Id()) << "unchanged file";

    ASSERT_TRUE(testcrypto::WriteFile(m_file, "OTHER-TEXT"));  // same size, same file
    const PrivateKeyText rewritten = LoadPrivateKeyText();
    EXPECT_EQ(TextOf(rewritten), "OTHER-TEXT");
    EXPECT_NE(rewritten.Id(), first.Id());

    ASSERT_TRUE(testcrypto::WriteFile(m_file + ".new", "THIRD-TEXT"));
    ASSERT_EQ(rename((m_file + ".new").c_str(), m_file.c_str()), 0);
    EXPECT_EQ(TextOf(LoadPrivateKeyText()), "THIRD-TEXT");

    ASSERT_EQ(unlink(m_file.c_str()), 0);
    EXPECT_TRUE(LoadPrivateKeyText().empty());
    EXPECT_EQ(TextOf(first), "FIRST-TEXT") << "a holder keeps its text";
}

}  // namespace

namespace {

// What stderr got while body ran.
template <typename Body>
std::string StderrOf(const std::string& file, Body body) {
    std::fflush(stderr);
    const int saved = ::dup(2);
    FILE* out = std::fopen(file.c_str(), "w");
    if (saved < 0 || !out) return "<no stderr capture>";
    ::dup2(::fileno(out), 2);
    body();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(out);
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Whose key it is and who may put another in its place: the file itself (a
// link is refused, another user's file is refused) and its folder (no other
// user's, none that group or others may write, sticky or not). Each refusal
// is said once on stderr, however often the key is asked for.
TEST_F(KeySetting, OwnershipOfTheFileAndItsFolder) {
    constexpr uid_t kOther = 65534;
    const bool root = ::geteuid() == 0;
    const std::string folder = m_dir + "/keys";
    const std::string key = folder + "/k.pem";
    setenv("KXSAFECHECK_PRIVATE_KEY_FILE", key.c_str(), 1);  // the name the refusals give
    const struct {
        const char* name;
        unsigned folderMode;
        bool folderOther;  // the folder belongs to another user
        bool fileOther;    // the file belongs to another user
        bool link;         // the name is a link to a good key
        const char* refusal;  // "" when accepted
    } cases[] = {
        {"own file, private folder", 0700, false, false, false, ""},
        {"folder others may read", 0755, false, false, false, ""},
        {"a link to the key", 0700, false, false, true, "refused: a symbolic link; name the file itself"},
        {"another user's file", 0700, false, true, false, "refused: owned by uid 65534, not by this process's user or root"},
        {"world-writable folder", 0777, false, false, false, "refused: its folder may be written by group or others (mode 0777)"},
        {"sticky world-writable folder", 01777, false, false, false,
         "refused: its folder may be written by group or others (mode 1777)"},
        {"group-writable folder", 0770, false, false, false, "refused: its folder may be written by group or others (mode 0770)"},
        {"another user's folder", 0755, true, false, false,
         "refused: its folder is owned by uid 65534, not by this process's user or root"},
    };
    for (const auto& c : cases) {
        if ((c.folderOther || c.fileOther) && !root) continue;  // only root can give a file away
        testcrypto::RemoveTree(folder);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << c.name;
        if (c.link) {
            ASSERT_TRUE(testcrypto::WriteFile(folder + "/real.pem", "KEYTEXT", 0600));
            ASSERT_EQ(::symlink("real.pem", key.c_str()), 0);
        } else {
            ASSERT_TRUE(testcrypto::WriteFile(key, "KEYTEXT", 0600));
        }
        if (c.fileOther) {
            ASSERT_EQ(::chown(key.c_str(), kOther, kOther), 0);
        }
        if (c.folderOther) {
            ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0);
        }
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        std::string first, second;
        const std::string err = StderrOf(m_dir + "/stderr.txt", [&] {
            first = TextOf(LoadPrivateKeyTextAt(key));
            second = TextOf(LoadPrivateKeyTextAt(key));
        });
        const bool accepted = std::string(c.refusal).empty();
        EXPECT_EQ(first, accepted ? "KEYTEXT" : "") << c.name;
        EXPECT_EQ(second, first) << c.name;
        if (accepted) {
            EXPECT_EQ(err, "") << c.name;
        } else {
            EXPECT_EQ(CountOf(err, "KXSafeCheck: private key file " + key + ": " + c.refusal), 1u) << c.name << "\n" << err;
            EXPECT_EQ(CountOf(err, "\n"), 1u) << c.name << "\n" << err;
        }
        ::chmod(folder.c_str(), 0700);
    }
    testcrypto::RemoveTree(folder);
}

}  // namespace

namespace {

// A data file rewritten in place, same size, with its modification time put
// back: the change time still moved, so the new version is read.
TEST(DataFileCacheStamp, AnInPlaceRewriteWithTheOldMtimeIsSeen) {
    const std::string dir = testcrypto::MakeTempDir();
    ASSERT_FALSE(dir.empty());
    const std::string file = dir + "/Enterprise_GlobalMgr.db";
    const struct timespec old[2] = {{::time(nullptr) - 100, 0}, {::time(nullptr) - 100, 0}};
    ASSERT_TRUE(testcrypto::WriteFile(file, "[enterprise]\nmid=AAAA\n", 0644));
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    // Kept only once its times have settled (the change time too).
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    CDataFileCache cache;
    auto mid = [&] {
        const CDataFileCache::Snapshot s = cache.Get(file);
        return s.doc ? plat::Utf16ToUtf8(s.doc->Get(u"enterprise", u"mid").value_or(plat::WString())) : std::string("<none>");
    };
    EXPECT_EQ(mid(), "AAAA");
    EXPECT_EQ(mid(), "AAAA");
    {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(std::string("[enterprise]\nmid=").size()));
        f << "BBBB";
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    EXPECT_EQ(mid(), "BBBB");
    testcrypto::RemoveTree(dir);
}

}  // namespace
