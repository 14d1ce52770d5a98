// kxverify against answers signed here with a key pair made at test time.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace fs = std::filesystem;

namespace {

// One RSA key pair with its public half in two PEM forms. Copies of the struct share the same
// pkey, so it must be freed just once; TearDownTestSuite() does that.
struct Key {
    EVP_PKEY* pkey = nullptr;
    std::string publicPem;  // SubjectPublicKeyInfo
    std::string rsaPublicPem;  // PKCS#1 "RSA PUBLIC KEY"
};

// BIO_get_mem_data() gives a pointer into the BIO's own buffer, so the text is copied out here,
// before the caller frees the BIO.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(len));
}

// On failure pkey stays null and both texts stay empty; SetUpTestSuite() checks for that.
Key MakeKey() {
    Key k;
    k.pkey = EVP_RSA_gen(1024);
    if (!k.pkey) return k;
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, k.pkey);
    k.publicPem = BioText(bio);
    BIO_free(bio);
    // For an RSA key, "type-specific" selects the PKCS#1 structure, where PEM_write_bio_PUBKEY()
    // above wrote SubjectPublicKeyInfo.
    OSSL_ENCODER_CTX* ectx =
        OSSL_ENCODER_CTX_new_for_pkey(k.pkey, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr);
    // With out null on entry the encoder allocates the buffer itself, and it has to be released
    // with OPENSSL_free().
    unsigned char* out = nullptr;
    size_t outLen = 0;
    if (ectx && OSSL_ENCODER_to_data(ectx, &out, &outLen)) {
        k.rsaPublicPem.assign(reinterpret_cast<char*>(out), outLen);
        OPENSSL_free(out);
    }
    OSSL_ENCODER_CTX_free(ectx);
    return k;
}

// The signer's side: 117-byte chunks, each PKCS#1 v1.5 type-1 padded and
// raised to the private exponent, concatenated, then Base64.
std::string Sign(EVP_PKEY* key, const std::string& text) {
    // No digest is set on the context, so the chunk itself is padded and signed, not a hash of it.
    // That is what lets the public key recover the text.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    EXPECT_GT(EVP_PKEY_sign_init(ctx), 0);
    EXPECT_GT(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 0);
    // The 1024-bit key gives k = 128, and the padding takes at least 11 bytes, which leaves 117
    // for text. A report of 163 bytes is cut into 117 + 46 and becomes 2 * 128 = 256 bytes.
    const size_t k = static_cast<size_t>(EVP_PKEY_get_size(key));
    std::string cipher;
    for (size_t off = 0; off < text.size(); off += k - 11) {
        const size_t n = std::min(k - 11, text.size() - off);
        std::vector<unsigned char> block(k);
        // len goes in as the room in the buffer and comes back as the length written, so it is set
        // anew for each chunk.
        size_t len = k;
        EXPECT_GT(EVP_PKEY_sign(ctx, block.data(), &len, reinterpret_cast<const unsigned char*>(text.data()) + off, n),
                  0);
        EXPECT_EQ(len, k);
        cipher.append(reinterpret_cast<char*>(block.data()), len);
    }
    EVP_PKEY_CTX_free(ctx);
    return cipher;
}

std::string Base64(const std::string& bytes) {
    // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock()
    // appends. The returned count leaves the NUL out, and the resize cuts it off: 256 bytes give 4
    // * 86 = 344 characters.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Builds the text that gets signed. mid goes in as it is, so the caller must escape it for JSON;
// rand is a string so that a test can put in values such as "-1" or 4294967295 unchanged.
std::string Report(const std::string& mid, const std::string& rand, int score = 10, long timestamp = 1579419692) {
    return "{\n   \"info\" : {\n      \"problems\" : {},\n      \"score\" : " + std::to_string(score) +
           ",\n      \"timestamp\" : " + std::to_string(timestamp) + "\n   },\n   \"mid\" : \"" + mid +
           "\",\n   \"rand\" : " + rand + "\n}\n";
}

// Wraps the data as a script call with error 0. The data is not escaped, so a test can place a
// JSON escape in it.
std::string Answer(const std::string& data, const std::string& callback = "check") {
    return callback + "({\"data\":\"" + data + "\",\"error\":0}\n)";
}

// Its 32 characters count towards the report size of 163 that the first test asserts.
const char kMid[] = "0123456789ABCDEF0123456789ABCDEF";

// exitCode stays -1 when the child did not exit by itself, a value that no test expects.
struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Each test signs an answer, feeds it to kxverify through Run() and compares exit code and output.
// The codes the tests expect are 0 for a good answer, 1 for a rand mismatch, 2 for an error
// object, 3 for an answer that is malformed or does not verify, and 4 for wrong arguments or
// unreadable files.
class KxVerifyTest : public ::testing::Test {
protected:
    // Both key pairs are made once and shared by all tests of the suite, so a test must not change
    // them. other_ stands for a signer whose public key kxverify is not given.
    static void SetUpTestSuite() {
        key_ = new Key(MakeKey());
        other_ = new Key(MakeKey());
        ASSERT_NE(key_->pkey, nullptr);
        ASSERT_NE(other_->pkey, nullptr);
    }
    static void TearDownTestSuite() {
        for (Key* k : {key_, other_}) {
            EVP_PKEY_free(k->pkey);
            delete k;
        }
        key_ = other_ = nullptr;
    }

    void SetUp() override {
        // mkdtemp() writes the final name into this array, so it has to be a writable copy and not
        // a string constant.
        char tmpl[] = "/tmp/kxverify_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        pubPath_ = Write("pub.pem", key_->publicPem);
    }
    void TearDown() override {
        // With ec given, a failed clean-up does not throw and so does not fail the test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    static std::string ReadBack(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Runs kxverify in its own process with the given text on standard input.
    RunResult Run(const std::vector<std::string>& args, const std::string& input = std::string()) {
        // Input and output go through files, not pipes: the child can write any amount while the
        // parent just waits, with no pipe to fill up and block it.
        const std::string inPath = Write("stdin", input);
        const std::string outPath = (dir_ / "stdout").string();
        const std::string errPath = (dir_ / "stderr").string();
        std::vector<std::string> argv{KXVERIFY_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        // The pointers refer to the strings in argv, which must not change or go away before
        // execv(). The list is finished before the fork, so the child has only system calls left
        // to make.
        std::vector<char*> cargv;
        for (std::string& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int in = ::open(inPath.c_str(), O_RDONLY);
            // O_TRUNC matters when a test calls Run() more than once: output of the earlier run
            // would otherwise remain behind a shorter new one.
            const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // 127 is outside the codes 0 to 4 that the tests expect, so a child that could not
            // start is not taken for an answer of kxverify. _exit() also keeps the child from
            // running the test program's own exit handlers.
            if (in < 0 || out < 0 || err < 0) ::_exit(127);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execv(cargv[0], cargv.data());
            ::_exit(127);
        }
        RunResult r;
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << "kxverify did not exit normally";
        if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
        // Read only after waitpid(), when the child has ended and its output is complete.
        r.out = ReadBack(outPath);
        r.err = ReadBack(errPath);
        return r;
    }

    static Key* key_;
    static Key* other_;
    fs::path dir_;
    std::string pubPath_;
};

Key* KxVerifyTest::key_ = nullptr;
Key* KxVerifyTest::other_ = nullptr;

TEST_F(KxVerifyTest, GoodAnswerPrintsTheReportAndChecksRand) {
    const std::string report = Report(kMid, "12345");
    // More than the 117 bytes of one chunk, so this report takes two blocks and the test also
    // covers joining them. The size of 344 below is the Base64 length of those 256 bytes.
    ASSERT_EQ(report.size(), 163u);
    const std::string data = Base64(Sign(key_->pkey, report));
    ASSERT_EQ(data.size(), 344u);
    const std::string answer = Answer(data);

    RunResult r = Run({"--public-key", pubPath_, "--rand", "12345"}, answer);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, report);  // exactly the recovered text, final line feed included
    EXPECT_NE(r.err.find("valid"), std::string::npos) << r.err;

    // From a file, without a rand check, and with the "--opt=value" forms.
    const std::string file = Write("answer.js", answer);
    // Standard input is empty in this run, so the report can only have come from the file.
    r = Run({"--public-key=" + pubPath_, file});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, report);

    // The signature is good and only the number differs, which has its own exit code. The message
    // must name 12345, the value in the report, as the argument says 12346.
    r = Run({"--public-key", pubPath_, "--rand=12346", "-"}, answer);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("rand mismatch"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("12345"), std::string::npos) << r.err;
}

TEST_F(KxVerifyTest, GoodAnswerVariants) {
    struct Case {
        const char* what;
        std::string report;
        std::string wrap;  // "%" stands for the data
        std::vector<std::string> extra;
    };
    // The range of rand is 0 to 4294967295 (2^32 - 1), and both ends must pass. The negative
    // timestamp is the lowest signed 32-bit value. The mid with high bytes is not valid UTF-8 and
    // must still come out byte for byte.
    const std::vector<Case> cases = {
        {"largest rand", Report(kMid, "4294967295"), "check(%)", {"--rand", "4294967295"}},
        {"rand 0, score 0, negative timestamp", Report(kMid, "0", 0, -2147483648L), "check(%)", {"--rand", "0"}},
        {"escaped and high bytes in mid", Report("a\\\"b\\\\c\xC4\xE3", "7"), "check(%)", {"--rand", "7"}},
        {"one block report", Report("m", "1"), "check(%)", {"--rand", "1"}},
        {"dotted callback, trailing semicolon", Report(kMid, "9"), "window.kx$cb_1(%);\n", {"--rand", "9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string data = Base64(Sign(key_->pkey, c.report));
        std::string answer = c.wrap;
        // Only the one "%" is replaced, so the text around it in wrap, such as a dotted name or a
        // semicolon, reaches kxverify as written.
        answer.replace(answer.find('%'), 1, "{\"data\":\"" + data + "\",\"error\":0}\n");
        std::vector<std::string> args{"--public-key", pubPath_};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult r = Run(args, answer);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.report);
    }
}

TEST_F(KxVerifyTest, PkcsOneRsaPublicKeyFormIsAccepted) {
    const std::string report = Report(kMid, "5");
    const std::string rsaPub = Write("rsapub.pem", key_->rsaPublicPem);
    // Stops here when the encoder produced nothing or another form; the run below would otherwise
    // fail for a reason that has nothing to do with kxverify.
    ASSERT_NE(key_->rsaPublicPem.find("BEGIN RSA PUBLIC KEY"), std::string::npos);
    const RunResult r = Run({"--public-key", rsaPub, "--rand", "5"}, Answer(Base64(Sign(key_->pkey, report))));
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// Such an answer carries no data, so nothing can be verified and nothing may be printed. The error
// number and the callback name vary to show that neither is fixed.
TEST_F(KxVerifyTest, ErrorObjectsExitTwo) {
    for (const char* answer : {"cb({\"error\":-1}\n)", "check({\"error\":-1}\n)", "check({\"error\":5})"}) {
        SCOPED_TRACE(answer);
        const RunResult r = Run({"--public-key", pubPath_, "--rand", "1"}, answer);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("error"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(KxVerifyTest, TamperedOrForeignDataDoesNotVerify) {
    const std::string report = Report(kMid, "12345");
    const std::string cipher = Sign(key_->pkey, report);
    const std::string data = Base64(cipher);
    // 256 bytes leave one byte over after 85 groups of three, so the text ends in two "=" and the
    // last character with data is at 341. The cases below rely on these positions.
    ASSERT_EQ(data.substr(342), "==");

    auto changed = [&](size_t at) {
        std::string d = data;
        // The replacement differs from what stood there in either case, and stays within the
        // Base64 alphabet, so the change gets past the decoding of characters.
        d[at] = d[at] == 'A' ? 'B' : 'A';
        return d;
    };
    struct Case {
        const char* what;
        std::string data;
        const char* says;
    };
    // Character 10 falls in bytes 7 and 8, within block one; character 200 falls in byte 150,
    // within block two. Swapped, dropped or repeated blocks still carry good signatures one by
    // one, so they must be caught by the block lengths or by the report's form: a 46-byte chunk
    // may only come last, and the first 117 bytes alone are cut-off JSON.
    const std::vector<Case> cases = {
        {"a character of block one changed", changed(10), "does not verify"},
        {"a character of block two changed", changed(200), "does not verify"},
        // Only 2 of the 6 bits of this character carry data: a change in the
        // other 4 must not slip through.
        {"the last data character changed", changed(341), ""},
        {"signed by another key", Base64(Sign(other_->pkey, report)), "does not verify"},
        {"blocks swapped", Base64(cipher.substr(128) + cipher.substr(0, 128)), "malformed"},
        {"last block dropped", Base64(cipher.substr(0, 128)), "malformed report"},
        {"not whole blocks", Base64(cipher.substr(0, 200)), "malformed data"},
        {"block repeated", Base64(cipher.substr(128) + cipher.substr(128)), "malformed data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = Run({"--public-key", pubPath_, "--rand", "12345"}, Answer(c.data));
        EXPECT_EQ(r.exitCode, 3) << r.err;
        // An empty says matches any message. It is used for character 341, where the change may
        // hit data bits or only the spare ones, depending on the signature.
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(KxVerifyTest, MalformedAnswersExitThree) {
    // Properly signed, so in the cases that use it the fault named in the row is the only one.
    const std::string goodData = Base64(Sign(key_->pkey, Report(kMid, "3")));
    struct Case {
        const char* what;
        std::string answer;
        const char* says;
    };
    // The rows go roughly in the order of the stages: the script call, the JSON in it, the error
    // and data fields, the Base64, the blocks, and last the report. The signed rows show that a
    // good signature alone is not enough. The line break row holds a JSON escape, which turns into
    // a real line feed only once the JSON is read.
    const std::vector<Case> cases = {
        {"empty input", "", "not a script call"},
        {"plain text", "hello", "not a script call"},
        {"bare JSON", "{\"error\":0}", "not a script call"},
        {"no closing parenthesis", "check({\"error\":0}\n", "not a script call"},
        {"text after the call", Answer(goodData) + "alert(1)", "malformed answer"},
        {"invalid callback name", "a-b(" + std::string("{\"error\":-1}") + ")", "not a script call"},
        {"broken JSON", "check({\"data\":)", "not JSON"},
        {"an array", "check([0])", "JSON object"},
        {"two objects", "check({\"error\":0}{\"error\":0})", "not JSON"},
        {"error is a string", "check({\"error\":\"0\"})", "integer \"error\""},
        {"error missing", "check({\"data\":\"" + goodData + "\"})", "integer \"error\""},
        {"error 0 without data", "check({\"error\":0})", "no string \"data\""},
        {"data is a number", "check({\"data\":5,\"error\":0})", "no string \"data\""},
        {"data not Base64", Answer("@@@@"), "not Base64"},
        {"data with a line break", Answer(goodData.substr(0, 64) + "\\n" + goodData.substr(64)), "not Base64"},
        {"data empty", Answer(""), "malformed data"},
        {"deep nesting", "check(" + std::string(5000, '[') + std::string(5000, ']') + ")", "not JSON"},
        {"signed text is not JSON", Answer(Base64(Sign(key_->pkey, "hello world\n"))), "malformed report"},
        {"signed report without rand",
         Answer(Base64(Sign(key_->pkey, "{\"info\":{\"problems\":{},\"score\":10,\"timestamp\":1},\"mid\":\"m\"}\n"))),
         "\"rand\""},
        {"signed report with negative rand", Answer(Base64(Sign(key_->pkey, Report(kMid, "-1")))), "\"rand\""},
        {"signed report without info",
         Answer(Base64(Sign(key_->pkey, "{\"mid\":\"m\",\"rand\":1}\n"))), "\"info\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // No --rand is given, so a failure over rand can only come from the report itself.
        const RunResult r = Run({"--public-key", pubPath_}, c.answer);
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(KxVerifyTest, BadArgumentsAreUsageErrors) {
    // A good answer is on standard input in each case, so the arguments alone must cause the
    // error.
    const std::string answer = Answer(Base64(Sign(key_->pkey, Report(kMid, "3"))));
    // It has the right PEM frame but no key inside, so looking at the frame lines does not
    // suffice.
    const std::string notAKey = Write("junk.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
    const std::string missing = (dir_ / "absent.pem").string();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* says;
    };
    // 4294967296 is one above the largest rand that the variants test accepts. A file that cannot
    // be read, whether key or input, counts as a usage error and not as a malformed answer.
    const std::vector<Case> cases = {
        {"no arguments", {}, "--public-key is required"},
        {"no key", {"--rand", "3"}, "--public-key is required"},
        {"key option without value", {"--public-key"}, "needs a value"},
        {"unknown long option", {"--public-key", pubPath_, "--verbose"}, "unknown option"},
        {"unknown short option", {"--public-key", pubPath_, "-x"}, "unknown option"},
        {"rand not a number", {"--public-key", pubPath_, "--rand", "abc"}, "--rand needs"},
        {"rand negative", {"--public-key", pubPath_, "--rand", "-1"}, "--rand needs"},
        {"rand too large", {"--public-key", pubPath_, "--rand", "4294967296"}, "--rand needs"},
        {"two input files", {"--public-key", pubPath_, "a", "b"}, "more than one"},
        {"missing key file", {"--public-key", missing}, "cannot read public key"},
        {"missing input file", {"--public-key", pubPath_, missing}, "cannot read"},
        {"key file is not a key", {"--public-key", notAKey}, "not a PEM RSA public key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = Run(c.args, answer);
        EXPECT_EQ(r.exitCode, 4) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }

    // Asked for, the help is no error: it works without a key, goes to standard output and exits
    // 0.
    const RunResult help = Run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("usage: kxverify --public-key"), std::string::npos);
    EXPECT_NE(help.out.find("4  usage error"), std::string::npos) << "the usage exit code is documented";
}

}  // namespace
