// No key in a dump: a host process signs a report with the plug-in, then the
// plug-in's statement about a refused key triggers a full-memory dump (the
// control block's DumpType 2 and LogCrc, from KXLogEx.ini). The dump holds no
// 32-byte run of the key's private values, in either byte order (big-endian
// as in the key file, little-endian as in a BIGNUM's words), and no line of
// its PEM text; a debugger still reads it. The same with the key in the
// host's own secure heap (no signer process), and without a secure heap:
// turned off by the setting, or no memory may be locked.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/logger/LoggerTestSupport.h"
#include "support/Files.h"
#include "support/RunChild.h"
#include "support/TempDir.h"
#include "tests/plugin/KeyWindows.h"
#include "tests/plugin/TestCrypto.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kWindow = 32;

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

using WindowSearch = testcrypto::KeyWindows;

std::vector<std::string> DumpFiles(const std::string& root) {
    std::vector<std::string> dumps;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
        if (it->path().extension() == ".dmp") dumps.push_back(it->path().string());
    return dumps;
}

struct Variant {
    const char* name;
    int bits;
    bool pkcs8;  // the key file in PKCS#8 form
    std::vector<std::string> env;
    bool memlock;
    bool secure;      // whether the process gets a secure heap
    const char* why;  // what the warning says when it does not
    bool signer = false;  // the key in its signer process; else in the host's own heap
};

// A private world for one host process: its own named objects, temporary
// folder, registry file, product folder with KXLogEx.ini, data folder with
// an enterprise id, and key file.
struct HostWorld {
    kxtest::TempDir root{"/tmp/kxkeydump-test-"};
    std::string keyFile = root.file("key.pem");

    void Make(const std::string& ini) {
        const std::string product = root.file("product");
        const std::string data = root.file("appdata/Halvarn/ReduDiriro");
        fs::create_directories(product);
        fs::create_directories(data);
        fs::create_directories(root.file("tmp"));
        kxtest::WriteFile(root.file("registry.ini"),
                          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvarn\\Wendrix]\nInstallDir=" + product + "\n");
        kxtest::WriteFile(data + "/Enterprise_GlobalMgr.db", "[enterprise]\nmid=0123456789ABCDEF\n");
        kxtest::WriteFile(data + "/KXNetworkMgr.ini", "[SafeStatus]\nUnFixed=0\nScanTime=1579419692\n");
        kxtest::WriteFile(product + "/KXLogEx.ini", ini);
    }
    std::vector<std::string> Env() const {
        return {"KXLOG_OBJECT_ROOT=" + root.file("objects"), "TMPDIR=" + root.file("tmp"),
                "KX_REGISTRY_FILE=" + root.file("registry.ini"), "KX_COMMON_APPDATA=" + root.file("appdata"),
                "KXSAFECHECK_PRIVATE_KEY_FILE=" + keyFile};
    }
};

// The key of the plug-in's statement about a key it cannot use.
uint32_t KeyCauseStatementKey() {
    return loggertest::KeyOf(u"PrivateKeySetting.cpp", "private key file %s: %s; reports are answered with error -1");
}

// Each cause of the error object is logged once at ERROR with the key
// file's name when it comes up, again only after another cause or a
// signed report, and never with any key bytes.
TEST(KeyCauses, EachChangeOfCauseIsLoggedOnce) {
    HostWorld world;
    ASSERT_FALSE(world.root.path().empty());
    world.Make("[Local]\nLogLevel=4\n");
    const testcrypto::KeyPair keys = testcrypto::MakeKeyPair(1024);
    const std::string good = world.root.file("good.pem"), damaged = world.root.file("damaged.pem");
    ASSERT_TRUE(testcrypto::WriteFile(good, keys.privatePem, 0600));
    ASSERT_TRUE(testcrypto::WriteFile(damaged, "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"));
    const kxtest::ChildResult child = kxtest::RunChild({KEY_DUMP_CHILD, KXSAFECHECK_SO, world.keyFile, "causes", good, damaged},
                                                       kxtest::RunOptions::Plain(world.Env()));
    ASSERT_TRUE(child.Exited(0)) << child.status << "\n" << child.out;
    const std::string error = "check({\"error\":-1}\n)";
    for (int step : {1, 2, 3, 4, 5, 6, 9}) EXPECT_NE(child.out.find("BODY " + std::to_string(step) + " " + error), std::string::npos) << step;
    for (int step : {7, 8}) EXPECT_NE(child.out.find("BODY " + std::to_string(step) + " check({\"data\":"), std::string::npos) << step;

    const std::string prefix = "]: private key file " + world.keyFile + ": ";
    const std::string suffix = "; reports are answered with error -1\r\n";
    EXPECT_EQ(Count(child.out, prefix), 4u) << child.out;
    EXPECT_EQ(Count(child.out, prefix + "cannot be opened (errno 2 No such file or directory)" + suffix), 2u) << child.out;
    EXPECT_EQ(Count(child.out, prefix + "refused: group or others may read or write it (mode 644); chmod 600 it" + suffix), 1u)
        << child.out;
    EXPECT_EQ(Count(child.out, prefix + "not an unencrypted RSA private key in PEM form" + suffix), 1u) << child.out;
    EXPECT_EQ(Count(child.out, "[ERROR]"), 4u) << child.out;
    EXPECT_EQ(child.out.find(keys.privatePem.substr(32, 32)), std::string::npos);
}

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

class KeyDump : public ::testing::TestWithParam<Variant> {};

TEST_P(KeyDump, NoPrivateKeyBytesInAFullDump) {
    const Variant& v = GetParam();
    HostWorld world;
    const kxtest::TempDir& root = world.root;
    ASSERT_FALSE(root.path().empty());
    world.Make("[Local]\nLogLevel=4\nLogCrc=" + std::to_string(KeyCauseStatementKey()) + "\nDumpType=2\n");
    const testcrypto::KeyPair keys = testcrypto::MakeKeyPair(v.bits);
    ASSERT_FALSE(keys.privatePem.empty());
    const std::string& keyFile = world.keyFile;
    const std::string pem = v.pkcs8 ? testcrypto::ToPkcs8(keys.privatePem) : keys.privatePem;
    ASSERT_FALSE(pem.empty());
    ASSERT_TRUE(testcrypto::WriteFile(keyFile, pem, 0600));

    std::vector<std::string> env = world.Env();
    env.insert(env.end(), v.env.begin(), v.env.end());
    if (!v.signer) env.push_back("KXSAFECHECK_SIGNER=0");
    std::vector<std::string> args = {KEY_DUMP_CHILD, KXSAFECHECK_SO, keyFile};
    if (v.memlock) args.push_back("memlock");
    const kxtest::ChildResult child = kxtest::RunChild(args, kxtest::RunOptions::Plain(env));
    ASSERT_TRUE(child.Exited(0)) << child.status << "\n" << child.out;
    EXPECT_NE(child.out.find("BODY1 check({\"data\":\""), std::string::npos) << child.out;
    EXPECT_NE(child.out.find("BODY2 check({\"error\":-1}\n)"), std::string::npos) << child.out;
    EXPECT_NE(child.out.find(std::string("SECURE ") + (v.secure ? "1" : "0")), std::string::npos) << child.out;
    const size_t warnings = v.secure || v.signer ? 0u : 1u;
    EXPECT_EQ(Count(child.out, "no secure heap for the signing key: "), warnings) << child.out;
    // Signing in the host is said once too.
    EXPECT_EQ(Count(child.out, "no signer process (turned off by KXSAFECHECK_SIGNER); reports are signed in this "
                               "process with the key in its secure heap"),
              v.signer ? 0u : 1u)
        << child.out;
    EXPECT_EQ(Count(child.out, "[ WARN]"), warnings + (v.signer ? 0u : 1u)) << child.out;
    if (warnings) {
        EXPECT_NE(child.out.find(std::string("no secure heap for the signing key: ") + v.why), std::string::npos)
            << child.out;
    }
    EXPECT_EQ(Count(child.out, "private key file " + keyFile +
                                   ": refused: group or others may read or write it (mode 644); chmod 600 it"),
              1u)
        << child.out;

    const std::vector<std::string> dumps = DumpFiles(root.path());
    ASSERT_EQ(dumps.size(), 1u) << child.out;
    const std::string dump = kxtest::ReadFile(dumps[0]);
    ASSERT_GT(dump.size(), 1u << 20);
    RecordProperty("dump_bytes", std::to_string(dump.size()));

    WindowSearch secret(kWindow);
    const auto values = testcrypto::PrivateValues(keys.privatePem);
    ASSERT_EQ(values.size(), 6u);
    for (const auto& [name, bytes] : values) secret.Add(name, bytes);
    const std::vector<std::string> found = secret.Find(dump);
    EXPECT_TRUE(found.empty()) << [&] {
        std::string s;
        for (const std::string& f : found) s += f + "\n";
        return s;
    }();
    size_t lines = 0;
    for (size_t at = pem.find('\n'); at != std::string::npos;) {
        const size_t end = pem.find('\n', at + 1);
        if (end == std::string::npos) break;
        const std::string line = pem.substr(at + 1, end - at - 1);
        if (line.size() >= kWindow && line.rfind("-----", 0) != 0) {
            ++lines;
            EXPECT_EQ(dump.find(line), std::string::npos) << "PEM line " << line;
        }
        at = end;
    }
    EXPECT_GT(lines, 4u);

    // The search sees what the process holds: the public modulus of the key
    // kept for the thread, in its BIGNUM's words, or the one the signer's
    // answer gave.
    if (v.secure || v.signer) {
        WindowSearch modulus(kWindow);
        modulus.Add("n", testcrypto::PublicModulus(keys.publicPem));
        EXPECT_FALSE(modulus.Find(dump).empty());
    }

    if (::access("/usr/bin/gdb", X_OK) != 0) return;
    const kxtest::ChildResult gdb = kxtest::RunChild(
        {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", "/usr/bin/gdb", "-nx", "-batch", "-iex",
         "set debuginfod enabled off", "-ex", "bt", KEY_DUMP_CHILD, dumps[0]},
        kxtest::RunOptions::Plain());
    EXPECT_NE(gdb.out.find("signal SIGTRAP"), std::string::npos) << gdb.out;
    const size_t frame0 = gdb.out.find("#0 ");
    ASSERT_NE(frame0, std::string::npos) << gdb.out;
    const size_t frame1 = gdb.out.find("#1 ");
    EXPECT_NE(gdb.out.substr(frame0, frame1 - frame0).find("WriteDumpFile"), std::string::npos) << gdb.out;
    EXPECT_NE(gdb.out.find("ReportKeyCause"), std::string::npos) << gdb.out;
    EXPECT_NE(gdb.out.find("Answer"), std::string::npos) << gdb.out;
}

INSTANTIATE_TEST_SUITE_P(
    Heaps, KeyDump,
    ::testing::Values(Variant{"SecureHeap1024", 1024, false, {}, false, true, ""},
                      Variant{"SecureHeap2048", 2048, false, {}, false, true, ""},
                      Variant{"SecureHeapPkcs8", 1024, true, {}, false, true, ""},
                      Variant{"TurnedOff", 1024, false, {"KXSAFECHECK_SECURE_HEAP=0"}, false, false,
                              "turned off by KXSAFECHECK_SECURE_HEAP=0"},
                      Variant{"NoLockedMemory", 1024, false, {}, true, false,
                              "its 262144 bytes could not be locked and kept out of dumps (memlock limit 4096 bytes)"},
                      // The host sets no secure heap up: it never holds a key byte.
                      Variant{"Signer1024", 1024, false, {}, false, false, "", true},
                      Variant{"Signer2048", 2048, false, {}, false, false, "", true},
                      Variant{"SignerNoLockedMemory", 1024, false, {}, true, false, "", true}),
    [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

}  // namespace
