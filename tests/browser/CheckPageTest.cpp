// demo/check.html opened as a file in headless chromium, pointed at a kxhost
// on a free port that serves the plug-in from a demo state made here.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <json/value.h>
#include <json/writer.h>

#include "DevToolsPage.h"
#include "FakeHost.h"

namespace fs = std::filesystem;
using kxbrowser::FakeHost;
using kxbrowser::HttpGet;
using kxbrowser::QueryValue;
using namespace std::chrono_literals;

namespace {

// Generous: a loaded 2-core CI machine may start chromium slowly.
constexpr auto kStartTimeout = 60s;
constexpr auto kBrowserTimeout = 120s;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WriteFile(const fs::path& path, const std::string& bytes, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::fchmod(fd, mode);
    return ::close(fd) == 0 && ok;
}

// PEM of a fresh RSA-1024 pair: the private half in PKCS#1 form, as deployed.
bool MakeKeyPair(std::string& privatePem, std::string& publicPem) {
    EVP_PKEY* key = EVP_RSA_gen(1024);
    if (!key) return false;
    bool ok = true;
    for (auto [selection, structure, out] :
         {std::tuple{EVP_PKEY_KEYPAIR, "type-specific", &privatePem},
          std::tuple{EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo", &publicPem}}) {
        OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", structure, nullptr);
        unsigned char* data = nullptr;
        size_t len = 0;
        if (ctx && OSSL_ENCODER_to_data(ctx, &data, &len)) {
            out->assign(reinterpret_cast<char*>(data), len);
            OPENSSL_free(data);
        } else {
            ok = false;
        }
        OSSL_ENCODER_CTX_free(ctx);
    }
    EVP_PKEY_free(key);
    return ok;
}

std::optional<std::string> FindChromium() {
    if (const char* set = std::getenv("KX_CHROMIUM"); set && *set) return std::string(set);
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        for (const char* name : {"chromium", "chromium-browser"}) {
            const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        }
    }
    return std::nullopt;
}

// Waits for a child, killing its process group after the deadline.
// Returns the exit code, or -1 when it had to be killed or died of a signal.
int WaitOrKill(pid_t pid, std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(20ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts argv in its own process group with the extra environment, standard
// output and error into files. Everything the child needs is made before the
// fork: stand-in hosts may be running on other threads.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& out,
            const fs::path& err) {
    std::vector<std::string> argv = args;
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envv;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& extra : env) replaced = replaced || extra.rfind(name, 0) == 0;
        if (!replaced) envv.push_back(entry);
    }
    envv.insert(envv.end(), env.begin(), env.end());
    std::vector<char*> cenv;
    for (std::string& e : envv) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::setpgid(0, 0);
    const int in = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || o < 0 || e < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
}

// The cipher text the plug-in makes of a text: PKCS#1 v1.5 type 1 blocks,
// no digest, one per 117-byte chunk. Empty on failure.
std::string SignChunks(const std::string& privatePem, const std::string& text) {
    BIO* bio = BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    EVP_PKEY_CTX* ctx = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    bool ok = ctx && EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
    std::string cipher;
    for (size_t at = 0; ok && at < text.size(); at += 117) {
        const std::string chunk = text.substr(at, 117);
        unsigned char block[512];
        size_t len = sizeof block;
        ok = EVP_PKEY_sign(ctx, block, &len, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size()) > 0;
        cipher.append(reinterpret_cast<char*>(block), ok ? len : 0);
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok ? cipher : std::string();
}

std::string Base64(const std::string& bytes) {
    std::string b64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                   reinterpret_cast<const unsigned char*>(bytes.data()),
                                                   static_cast<int>(bytes.size()))));
    return b64;
}

// The text inside the element with that id (markup inside it dropped, the
// usual entities decoded); "<no element ID>" when there is none.
std::string ElementText(const std::string& dom, const std::string& id) {
    const std::regex open("<([a-z]+) id=\"" + id + "\"[^>]*>");
    std::smatch m;
    if (!std::regex_search(dom, m, open)) return "<no element " + id + ">";
    const size_t from = static_cast<size_t>(m.position(0) + m.length(0));
    const size_t to = dom.find("</" + m[1].str() + ">", from);
    const std::string inner = std::regex_replace(dom.substr(from, to - from), std::regex("<[^>]*>"), "");
    std::string text;
    for (size_t i = 0; i < inner.size(); ++i) {
        bool decoded = false;
        for (auto [entity, c] : {std::pair{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&nbsp;", ' '}, {"&amp;", '&'}}) {
            if (inner.compare(i, std::char_traits<char>::length(entity), entity) == 0) {
                text += c;
                i += std::char_traits<char>::length(entity) - 1;
                decoded = true;
                break;
            }
        }
        if (!decoded) text += inner[i];
    }
    return text;
}

bool ElementHidden(const std::string& dom, const std::string& id) {
    std::smatch m;
    return std::regex_search(dom, m, std::regex("<[a-z]+ id=\"" + id + "\"[^>]*>")) &&
           m[0].str().find(" hidden") != std::string::npos;
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// ?key= for the page: the PEM as a data: URL, escaped for a query value.
std::string KeyParam(const std::string& pem) {
    std::string out = "data:application/x-pem-file;base64,";
    for (char c : Base64(pem)) out += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
    return out;
}

class CheckPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kx_browser_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        dataDir_ = dir_ / "appdata" / "Halvarn" / "ReduDiriro";
        fs::create_directories(dataDir_);
        fs::create_directories(dir_ / "objects");
        ASSERT_TRUE(MakeKeyPair(privatePem_, publicPem_));
        ASSERT_TRUE(WriteFile(dir_ / "private.pem", privatePem_, 0600));
        ASSERT_TRUE(WriteFile(dir_ / "public.pem", publicPem_, 0644));
        ASSERT_TRUE(WriteFile(dataDir_ / "KXNetworkMgr.ini", "[SafeStatus]\nUnFixed=0\nScanTime=1579419692\n", 0644));
    }

    void TearDown() override {
        StopHost();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void WriteMid(const std::string& mid) {
        ASSERT_TRUE(WriteFile(dataDir_ / "Enterprise_GlobalMgr.db", "[enterprise]\nmid=" + mid + "\n", 0644));
    }

    // Starts kxhost on a free loopback port; its URL, or empty on failure.
    std::string StartHost() {
#ifndef KXHOST_BIN
        ADD_FAILURE() << "kxhost is not part of this build (tools/kxhost)";
        return std::string();
#else
        const std::vector<std::string> env = {
            "KX_COMMON_APPDATA=" + (dir_ / "appdata").string(),
            "KXSAFECHECK_PRIVATE_KEY_FILE=" + (dir_ / "private.pem").string(),
            "KXLOG_OBJECT_ROOT=" + (dir_ / "objects").string(),
        };
        host_ = Spawn({KXHOST_BIN, "--listen", "127.0.0.1:0", "--plugin", KXSAFECHECK_SO}, env, dir_ / "host.out",
                      dir_ / "host.err");
        const std::regex listening("listening on (http://127\\.0\\.0\\.1:[0-9]+)");
        const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            std::smatch m;
            const std::string out = ReadFile(dir_ / "host.out");
            if (std::regex_search(out, m, listening)) return m[1].str();
            int status = 0;
            if (::waitpid(host_, &status, WNOHANG) == host_) {
                host_ = -1;
                ADD_FAILURE() << "kxhost ended early: " << ReadFile(dir_ / "host.err");
                return std::string();
            }
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "kxhost did not report its address: " << ReadFile(dir_ / "host.err");
        return std::string();
#endif
    }

    void StopHost() {
        if (host_ <= 0) return;
        ::kill(host_, SIGTERM);
        EXPECT_EQ(WaitOrKill(host_, kStartTimeout), 0) << "kxhost did not stop cleanly on SIGTERM: " << ReadFile(dir_ / "host.err");
        host_ = -1;
    }

    std::vector<std::string> BrowserArgs(const std::string& chromium) {
        const fs::path profile = dir_ / "chromium-profile";
        fs::create_directories(profile);
        std::vector<std::string> args = {chromium,
                                         "--headless",
                                         "--disable-gpu",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--user-data-dir=" + profile.string()};
        // chromium refuses to run as root with its sandbox on.
        if (::geteuid() == 0) args.push_back("--no-sandbox");
        return args;
    }

    std::string PageUrl(const std::string& hostUrl, const std::string& keyPem) {
        std::string page = "file://" + fs::absolute(KX_DEMO_PAGE).string() + "?host=" + hostUrl;
        if (!keyPem.empty()) page += "&key=" + KeyParam(keyPem);
        return page;
    }

    // The page's DOM once it has settled, as chromium dumps it; with a
    // screenshot path, a picture of it instead (the DOM is then empty).
    // Times are shown in UTC so that the tests can spell them out.
    std::string OpenPage(const std::string& hostUrl, const std::string& keyPem, const std::string& screenshot = "") {
        const std::optional<std::string> chromium = FindChromium();
        if (!chromium) {
            ADD_FAILURE() << "chromium not found on PATH and KX_CHROMIUM not set; `make deps` installs it";
            return std::string();
        }
        std::vector<std::string> args = BrowserArgs(*chromium);
        if (!screenshot.empty()) {
            // Virtual time stands still while a request is open, so the
            // budget covers the page's own work, not the host's speed.
            args.push_back("--virtual-time-budget=30000");
            args.push_back("--hide-scrollbars");
            args.push_back("--window-size=900,680");
            args.push_back("--screenshot=" + screenshot);
            args.push_back(PageUrl(hostUrl, keyPem));
            const pid_t pid = Spawn(args, {"TZ=UTC"}, dir_ / "dom.html", dir_ / "chromium.err");
            const int code = WaitOrKill(pid, kBrowserTimeout);
            ::kill(-pid, SIGKILL);  // helpers chromium may have left behind in its group
            EXPECT_EQ(code, 0) << "chromium failed: " << ReadFile(dir_ / "chromium.err");
            return std::string();
        }
        // The page's DOM once it has settled (the answer is in and the key
        // from ?key= is loaded), read over DevTools: a dump after a
        // virtual-time budget could come before a slow host's answer on a
        // loaded machine.
        ::setenv("TZ", "UTC", 1);  // the browser inherits it: scan times shown in UTC
        args.push_back(PageUrl(hostUrl, keyPem));
        kxbrowser::DevToolsPage page;
        if (!page.Open(args, (dir_ / "chromium.err").string())) {
            ADD_FAILURE() << page.error() << "\n" << ReadFile(dir_ / "chromium.err");
            return std::string();
        }
        const char* settled =
            "(() => { const r = document.getElementById('result');"
            " const why = document.getElementById('reason');"
            " return document.readyState === 'complete' && r && r.textContent !== 'waiting'"
            " && !(why && why.textContent.includes('loading the key from'))"
            " ? '<!DOCTYPE html>' + document.documentElement.outerHTML : ''; })()";
        const auto deadline = std::chrono::steady_clock::now() + kBrowserTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // An evaluation may reach the blank start page or be cut off by
            // the navigation: it is simply asked again.
            const std::optional<Json::Value> dom = page.Evaluate(settled);
            if (dom && dom->isString() && !dom->asString().empty()) return dom->asString();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "the page did not settle: " << page.error();
        return std::string();
    }

    void WriteStatus(const std::string& unfixed) {
        ASSERT_TRUE(WriteFile(dataDir_ / "KXNetworkMgr.ini",
                              "[SafeStatus]\nUnFixed=" + unfixed + "\nScanTime=1579419692\n", 0644));
    }

    int Verify(const std::string& answer, const std::string& rand) {
        if (!WriteFile(dir_ / "answer.js", answer, 0600)) return -1;
        const pid_t pid = Spawn({KXVERIFY_BIN, "--public-key", (dir_ / "public.pem").string(), "--rand", rand,
                                 (dir_ / "answer.js").string()},
                                {}, dir_ / "verify.out", dir_ / "verify.err");
        const int code = WaitOrKill(pid, kStartTimeout);
        EXPECT_EQ(code, 0) << ReadFile(dir_ / "verify.err");
        return code;
    }

    fs::path dir_;
    fs::path dataDir_;
    std::string privatePem_;
    std::string publicPem_;
    pid_t host_ = -1;
};

// What the page shows of a genuine answer, and that the report it decoded is
// the one kxverify reads from the same data.
TEST_F(CheckPageTest, VerifiedAnswerShowsTheDecodedReport) {
    const struct {
        std::string mid;
        std::string unfixed;
        std::string score;
    } cases[] = {
        {"0123456789ABCDEF0123456789ABCDEF", "0", "good"},
        {"0123456789ABCDEF0123456789ABCDEF", "3", "bad"},
        // Markup in the report is shown as text and never becomes part of the page.
        {"<img id=\"injected\" src=x onerror=alert(1)>&amp;", "0", "good"},
    };
    const std::string url = StartHost();
    ASSERT_FALSE(url.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mid + " UnFixed=" + c.unfixed);
        WriteMid(c.mid);
        WriteStatus(c.unfixed);
        const std::string dom = OpenPage(url, publicPem_);
        EXPECT_EQ(ElementText(dom, "result"), "verified") << dom;
        EXPECT_EQ(ElementText(dom, "mid"), c.mid);
        EXPECT_TRUE(StartsWith(ElementText(dom, "score"), c.score)) << ElementText(dom, "score");
        EXPECT_TRUE(StartsWith(ElementText(dom, "scantime"), "2020-01-19 07:41:32 (UTC+00:00)"))
            << ElementText(dom, "scantime");
        const std::string rand = ElementText(dom, "rand");
        ASSERT_TRUE(std::regex_match(rand, std::regex("[0-9]+"))) << rand;
        EXPECT_EQ(ElementText(dom, "randcheck"), "matches: sent " + rand + ", report " + rand);
        EXPECT_EQ(dom.find("<img"), std::string::npos);
        EXPECT_TRUE(ElementHidden(dom, "errorhelp"));
        EXPECT_FALSE(ElementHidden(dom, "report"));
        const std::string raw = ElementText(dom, "raw");
        EXPECT_NE(raw.find("\"rand\" : " + rand + "\n}\n"), std::string::npos) << raw;
        EXPECT_EQ(Verify("check({\"data\":\"" + ElementText(dom, "data") + "\",\"error\":0}\n)", rand), 0);
    }
    // The picture of the verified state in the README, when asked for:
    //   KX_CHECK_PAGE_SCREENSHOT=$PWD/docs/check-page.png build/bin/browser_check_page_test
    if (const char* shot = std::getenv("KX_CHECK_PAGE_SCREENSHOT"); shot && *shot) {
        WriteMid(cases[0].mid);
        WriteStatus("0");
        OpenPage(url, publicPem_, fs::absolute(shot).string());
        EXPECT_TRUE(fs::exists(shot)) << ReadFile(dir_ / "chromium.err");
    }
}

TEST_F(CheckPageTest, ErrorAnswerIsExplained) {
    const std::string url = StartHost();  // no enterprise file
    ASSERT_FALSE(url.empty());
    const std::string dom = OpenPage(url, publicPem_);
    EXPECT_EQ(ElementText(dom, "result"), "error answer") << dom;
    EXPECT_EQ(ElementText(dom, "reason"), "the host answered error -1 and no report");
    EXPECT_FALSE(ElementHidden(dom, "errorhelp"));
    EXPECT_NE(ElementText(dom, "errorhelp").find("no\nenterprise id"), std::string::npos);
    EXPECT_NE(ElementText(dom, "errorhelp").find("kxlog tail"), std::string::npos);
    // It quotes lines the default level (4) writes, not the RSA statements of level 5.
    EXPECT_NE(ElementText(dom, "errorhelp").find("no enterprise id, every report answers"), std::string::npos);
    EXPECT_NE(ElementText(dom, "errorhelp").find("reports are answered with error -1"), std::string::npos);
    EXPECT_NE(ElementText(dom, "errorhelp").find("KXSafeCheck: private key file"), std::string::npos);
    EXPECT_EQ(ElementText(dom, "errorhelp").find("Failed to create"), std::string::npos);
    EXPECT_TRUE(ElementHidden(dom, "report"));
}

// Answers that must not pass: each reaches the page through a middle man
// (or with the wrong key) and is shown as not verified with its reason.
TEST_F(CheckPageTest, AlteredReplayedOrForeignAnswersAreNotVerified) {
    WriteMid("0123456789ABCDEF0123456789ABCDEF");
    const std::string real = StartHost();
    ASSERT_FALSE(real.empty());
    std::string otherPrivate, otherPublic;
    ASSERT_TRUE(MakeKeyPair(otherPrivate, otherPublic));

    // One Base64 character of the first block changed.
    FakeHost tampering([&](const std::string& target) {
        std::string body = HttpGet(real, target).value_or("");
        const size_t data = body.find("\"data\":\"");
        if (data != std::string::npos) {
            char& c = body[data + 8 + 20];
            c = c == 'A' ? 'B' : 'A';
        }
        return body;
    });
    // The genuine answer to another rand (one the middle man saw earlier).
    FakeHost replaying([&](const std::string& target) {
        const uint32_t rand = static_cast<uint32_t>(std::stoul(QueryValue(target, "rand"))) + 1;
        return HttpGet(real, "/safe/check?rand=" + std::to_string(rand) + "&callback=" +
                                 QueryValue(target, "callback"))
            .value_or("");
    });
    // Texts signed with the right key that are no report.
    FakeHost notJson([&](const std::string& target) {
        return QueryValue(target, "callback") + "({\"data\":\"" + Base64(SignChunks(privatePem_, "score=10\n")) +
               "\",\"error\":0}\n)";
    });
    FakeHost notReport([&](const std::string& target) {
        const std::string text = "{\n   \"mid\" : \"x\",\n   \"rand\" : " + QueryValue(target, "rand") + "\n}\n";
        return QueryValue(target, "callback") + "({\"data\":\"" + Base64(SignChunks(privatePem_, text)) +
               "\",\"error\":0}\n)";
    });
    // A script that answers, then tries to write the verdict itself.
    FakeHost reaching([&](const std::string& target) {
        return QueryValue(target, "callback") +
               "({\"data\":\"AAAA\",\"error\":0}\n);\nsetTimeout(function () { try { "
               "parent.document.getElementById('result').textContent = 'verified'; } catch (e) {} }, 500);";
    });
    for (const FakeHost* h : {&tampering, &replaying, &notJson, &notReport, &reaching}) ASSERT_FALSE(h->url().empty());

    const struct {
        const char* what;
        std::string host;
        std::string key;
        const char* reason;
        bool reportShown;
    } cases[] = {
        {"tampered", tampering.url(), publicPem_, "bad padding: block 1 of 2 ", false},
        {"wrong key", real, otherPublic, "wrong key: ", false},
        {"replayed", replaying.url(), publicPem_, "rand mismatch: ", true},
        {"no key", real, "", "no usable public key: ", false},
        {"not JSON", notJson.url(), publicPem_, "not JSON: ", false},
        {"not a report", notReport.url(), publicPem_, "not a status report: ", false},
        {"reaching into the page", reaching.url(), publicPem_, "wrong key: 3 bytes of data", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dom = OpenPage(c.host, c.key);
        EXPECT_EQ(ElementText(dom, "result"), "not verified") << dom;
        EXPECT_TRUE(StartsWith(ElementText(dom, "reason"), c.reason)) << ElementText(dom, "reason");
        EXPECT_EQ(ElementHidden(dom, "report"), !c.reportShown);
        if (c.reportShown) {
            EXPECT_TRUE(StartsWith(ElementText(dom, "randcheck"), "mismatch: sent " + ElementText(dom, "rand")))
                << ElementText(dom, "randcheck");
            // No good news under a red verdict: the score is shown, but not as good.
            EXPECT_TRUE(StartsWith(ElementText(dom, "score"), "score 10 (not trusted")) << ElementText(dom, "score");
            EXPECT_EQ(dom.find("class=\"good\""), std::string::npos) << dom;
        }
    }
}

// What a person does on the page: opens it without a key, pastes the key into
// the box, then asks again.
TEST_F(CheckPageTest, PastedKeyVerifiesAndCheckAgainAsksWithANewRand) {
    WriteMid("0123456789ABCDEF0123456789ABCDEF");
    const std::string url = StartHost();
    ASSERT_FALSE(url.empty());
    const std::optional<std::string> chromium = FindChromium();
    ASSERT_TRUE(chromium) << "chromium not found on PATH and KX_CHROMIUM not set; `make deps` installs it";
    std::vector<std::string> args = BrowserArgs(*chromium);
    args.push_back(PageUrl(url, ""));
    kxbrowser::DevToolsPage page;
    ASSERT_TRUE(page.Open(args, (dir_ / "chromium.err").string()))
        << page.error() << "\n" << ReadFile(dir_ / "chromium.err");

    // Each step waits (up to a minute) for the page to settle, then reads it.
    const std::string script = R"JS(
(async (pem) => {
  const text = id => document.getElementById(id).textContent;
  const settle = async (done) => {
    for (let i = 0; i < 1200 && !done(); i++) await new Promise(r => setTimeout(r, 50));
    return { result: text("result"), reason: text("reason"), rand: text("rand"), randcheck: text("randcheck") };
  };
  while (document.readyState !== "complete") await new Promise(r => setTimeout(r, 50));
  const before = await settle(() => text("result") !== "waiting");
  const box = document.getElementById("key");
  box.value = pem;
  box.dispatchEvent(new Event("input"));
  const pasted = await settle(() => true);
  document.getElementById("again").click();
  const again = await settle(() => text("rand") !== pasted.rand && text("result") !== "waiting");
  return { before, pasted, again };
}))JS" + std::string("(") + Json::valueToQuotedString(publicPem_.c_str()) + ")";
    // The browser starts on a blank page and then navigates: an evaluation
    // may reach the blank page or be cut off by the navigation. Wait (up to a
    // minute) until the check page itself is loaded.
    for (int i = 0; i < 1200; i++) {
        const std::optional<Json::Value> ready =
            page.Evaluate("document.readyState === 'complete' && document.getElementById('result') !== null");
        if (ready && ready->asBool()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::optional<Json::Value> seen = page.Evaluate(script);
    ASSERT_TRUE(seen) << page.error();
    const Json::Value& before = (*seen)["before"];
    const Json::Value& pasted = (*seen)["pasted"];
    const Json::Value& again = (*seen)["again"];
    EXPECT_EQ(before["result"].asString(), "not verified");
    EXPECT_TRUE(StartsWith(before["reason"].asString(), "no usable public key: ")) << before["reason"].asString();
    EXPECT_EQ(pasted["result"].asString(), "verified") << pasted["reason"].asString();
    EXPECT_EQ(pasted["rand"].asString(), before["rand"].asString());
    EXPECT_EQ(again["result"].asString(), "verified") << again["reason"].asString();
    EXPECT_NE(again["rand"].asString(), pasted["rand"].asString());
    EXPECT_EQ(again["randcheck"].asString(),
              "matches: sent " + again["rand"].asString() + ", report " + again["rand"].asString());
}

// A host that answers with something the page cannot run, or takes the
// request and never answers: each gets a verdict of its own, never a wait.
TEST_F(CheckPageTest, NotAScriptAndNoAnswerHaveTheirOwnVerdicts) {
    std::atomic<bool> released{false};
    FakeHost notFound([](const std::string&) {
        return std::string("HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 10\r\n"
                           "Connection: close\r\n\r\n<h1>x</h1>");
    });
    FakeHost html([](const std::string&) {
        const std::string body = "<!DOCTYPE html><p>a web server</p>";
        return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Content-Type-Options: nosniff\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    });
    FakeHost notJavaScript([](const std::string&) { return std::string("<html>not a script</html>"); });
    FakeHost hanging([&](const std::string&) {
        while (!released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::string();
    });
    for (const FakeHost* h : {&notFound, &html, &notJavaScript, &hanging}) ASSERT_FALSE(h->url().empty());
    const struct {
        const char* what;
        std::string host;
        const char* result;
        const char* reason;
    } cases[] = {
        {"404 page", notFound.url(), "not a script", "the host answered, but not with a script the page can run (an error status"},
        {"HTML, not to be sniffed", html.url(), "not a script", "the host answered, but not with a script the page can run (an error status"},
        // The browser may refuse it as it loads or fail it as it runs: either way not a script.
        {"text that is no JavaScript", notJavaScript.url(), "not a script",
         "the host answered, but not with a script the page can run ("},
        {"never answers", hanging.url() + "&timeout=2", "no answer",
         "the host took the request but sent no answer within 2 s: it may hang"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dom = OpenPage(c.host, publicPem_);
        EXPECT_EQ(ElementText(dom, "result"), c.result) << dom;
        EXPECT_TRUE(StartsWith(ElementText(dom, "reason"), c.reason)) << ElementText(dom, "reason");
        EXPECT_TRUE(ElementHidden(dom, "report"));
    }
    released.store(true);
}

TEST_F(CheckPageTest, UnreachableHostIsShownAsLoadFailure) {
    // A port held bound but not listening refuses every connection: the page
    // must say so rather than wait.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string dom = OpenPage("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), publicPem_);
    ::close(fd);
    EXPECT_EQ(ElementText(dom, "result").rfind("load failed", 0), 0u) << dom;
}

}  // namespace
