// kxhost as a separate process on a free loopback port, driven by a real
// HTTP client and raw sockets; the status-check plug-in and a life-cycle
// test plug-in loaded as a deployment would load them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "HostProcess.h"
#include "HostWorld.h"
#include "HttpClient.h"
#include "support/Files.h"
#include "support/Loopback.h"
#include "support/Waiting.h"
#include "tests/plugin/TestCrypto.h"

using hosttest::HostProcess;
using kxtest::ReadFile;

namespace {

const std::string kHost = KXHOST_BIN;
const std::string kCheckPlugin = KXSAFECHECK_SO;
const std::string kLifePlugin = LIFECYCLE_SO;
const std::string kNoEntryPlugin = NOENTRY_SO;

const std::string kMid = "0123456789ABCDEF0123456789ABCDEF";
const std::string kReport =
    "{\n"
    "   \"info\" : {\n"
    "      \"problems\" : {},\n"
    "      \"score\" : 10,\n"
    "      \"timestamp\" : 1579419692\n"
    "   },\n"
    "   \"mid\" : \"0123456789ABCDEF0123456789ABCDEF\",\n"
    "   \"rand\" : 12345\n"
    "}\n";

std::string StatusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

class HostTest : public hosttest::HostWorld {
protected:
    void SetUp() override {
        HostWorld::SetUp();
        if (HasFatalFailure()) return;
        m_log = m_root + "/life.log";
        m_env["KXHOST_TEST_LOG"] = m_log;
    }

    void WriteSignedState() {
        ASSERT_TRUE(testcrypto::WriteFile(m_dataDir + "Enterprise_GlobalMgr.db", "[enterprise]\nmid=" + kMid + "\n", 0644));
        ASSERT_TRUE(testcrypto::WriteFile(m_dataDir + "KXNetworkMgr.ini", "[SafeStatus]\nUnFixed=0\nScanTime=1579419692\n", 0644));
        ASSERT_TRUE(testcrypto::WriteFile(m_keyFile, Keys().privatePem, 0600));
    }

    // Starts the host on a free port with the given plug-ins; the port, or 0.
    int Start(const std::vector<std::string>& plugins, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{kHost, "--listen", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        for (const std::string& p : plugins) {
            args.push_back("--plugin");
            args.push_back(p);
        }
        return StartHost(args);
    }
    int Stop(int sig = SIGTERM) {
        EXPECT_TRUE(m_host->Signal(sig));
        const int code = m_host->Wait(60000);
        EXPECT_EQ(m_host->TermSignal(), 0) << "stderr: " << ReadFile(m_stderr);
        return code;
    }

    std::unique_ptr<hosttest::HttpClient> Client() const {
        auto client = std::make_unique<hosttest::HttpClient>("127.0.0.1", m_port);
        client->set_connection_timeout(30);
        client->set_read_timeout(60);
        return client;
    }
    hosttest::HttpResult Send(const std::string& method, const std::string& target) const {
        return Client()->Send(method, target);
    }
    std::string Body(const std::string& target) const {
        auto res = Client()->Get(target);
        return res && res->status == 200 ? res->body : "<failed: " + target + ">";
    }

    std::string RecoverReport(const std::string& body, const std::string& name = "check") const {
        const std::string prefix = name + "({\"data\":\"";
        const std::string suffix = "\",\"error\":0}\n)";
        if (body.compare(0, prefix.size(), prefix) != 0 || body.size() < prefix.size() + suffix.size() ||
            body.compare(body.size() - suffix.size(), suffix.size(), suffix) != 0)
            return "<not a signed body: " + body + ">";
        const std::string data = body.substr(prefix.size(), body.size() - prefix.size() - suffix.size());
        if (data.size() != 344) return "<data of " + std::to_string(data.size()) + " characters>";
        std::string text;
        if (!testcrypto::RecoverBlocks(Keys().publicPem, testcrypto::Base64Decode(data), text)) return "<no verify>";
        return text;
    }

    std::string m_log;
};

TEST_F(HostTest, PathsAndMethodsAreRoutedToTheCheckHandler) {
    ASSERT_GT(Start({kCheckPlugin}), 0);
    const struct {
        const char* method;
        const char* target;
        int status;
    } cases[] = {
        {"GET", "/safe/check", 200},        {"GET", "/SAFE/CHECK", 200},   {"GET", "/Safe/Check?rand=1", 200},
        {"HEAD", "/safe/check", 200},       {"GET", "/safe/check/", 404},  {"GET", "/safe/checkx", 404},
        {"GET", "/safe", 404},              {"GET", "/", 404},             {"POST", "/safe/check", 405},
        {"PUT", "/safe/check", 405},        {"DELETE", "/safe/check", 405}, {"OPTIONS", "/safe/check", 405},
        {"PATCH", "/safe/check", 405},      {"POST", "/elsewhere", 405},
    };
    for (const auto& c : cases) {
        auto res = Send(c.method, c.target);
        ASSERT_TRUE(res) << c.method << " " << c.target;
        EXPECT_EQ(res->status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << c.method << " " << c.target;
        EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << c.method << " " << c.target;
        if (c.status == 200) {
            EXPECT_EQ(res->get_header_value("Content-Type"), "application/javascript");
            EXPECT_EQ(res->body, std::string(c.method) == "HEAD" ? "" : "check({\"error\":-1}\n)");
        } else {
            EXPECT_TRUE(res->body.empty()) << "not answered by the plug-in: " << res->body;
        }
        if (c.status == 405) {
            EXPECT_EQ(res->get_header_value("Allow"), "GET, HEAD");
        }
    }
    EXPECT_EQ(Stop(), 0);
}

TEST_F(HostTest, ThreeOutcomesByteForByte) {
    ASSERT_GT(Start({kCheckPlugin}), 0);
    const std::string error = "check({\"error\":-1}\n)";
    auto exact = [&](const std::string& what) {
        auto res = Client()->Get("/safe/check?rand=12345");
        ASSERT_TRUE(res) << what;
        EXPECT_EQ(res->status, 200) << what;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/javascript") << what;
        EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size())) << what;
        EXPECT_EQ(res->body, error) << what;
    };
    exact("no enterprise file");

    WriteSignedState();
    ASSERT_EQ(unlink(m_keyFile.c_str()), 0);
    exact("mid but no key file");
    ASSERT_TRUE(testcrypto::WriteFile(m_keyFile, "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"));
    exact("mid but a damaged key");
    ASSERT_TRUE(testcrypto::WriteFile(m_keyFile, Keys().privatePem, 0644));
    exact("mid but a key others may read");

    ASSERT_TRUE(testcrypto::WriteFile(m_keyFile, Keys().privatePem, 0600));
    auto res = Client()->Get("/safe/check?rand=12345");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/javascript");
    EXPECT_EQ(res->body.size(), std::string("check({\"data\":\"\",\"error\":0}\n)").size() + 344);
    EXPECT_EQ(RecoverReport(res->body), kReport);
    EXPECT_EQ(Stop(), 0);
}

TEST_F(HostTest, RandAndCallbackRulesOverHttp) {
    WriteSignedState();
    ASSERT_GT(Start({kCheckPlugin}), 0);
    const struct {
        const char* query;
        const char* name;  // the function the script calls
        const char* rand;  // as the report carries it
    } cases[] = {
        // What only HTTP brings: escapes and "+" decoded before the plug-in
        // reads them, the first of repeated names, names matched exactly.
        // The plug-in's own rand and callback rules are PluginHostTest's.
        {"?rand=%20%207&callback=%24_x9", "$_x9", "7"},
        {"?rand=+8", "check", "8"},
        {"?rand=1&rand=2&callback=one&callback=two", "one", "1"},
        {"?callback=a%28b", "check", "0"},
        {"?callback=a%22b", "check", "0"},
        {"?callback=a%3Bb", "check", "0"},
        {"?callback=a+b", "check", "0"},
        {"?Callback=cb&RAND=5", "check", "0"},  // names are case-sensitive
    };
    for (const auto& c : cases) {
        const std::string report = RecoverReport(Body(std::string("/safe/check") + c.query), c.name);
        EXPECT_NE(report.find(std::string("\"rand\" : ") + c.rand + "\n"), std::string::npos) << c.query << "\n" << report;
    }
    EXPECT_EQ(Stop(), 0);
}

TEST_F(HostTest, ManyParallelClientsAreAllAnsweredCorrectly) {
    WriteSignedState();
    ASSERT_GT(Start({kCheckPlugin}, {"--threads", "4"}), 0);
    constexpr int kClients = 12, kEach = 15;
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            hosttest::HttpClient client("127.0.0.1", m_port);
            client.set_keep_alive(c % 2 == 0);  // half reuse one connection, half connect each time
            client.set_read_timeout(60);
            client.set_connection_timeout(30);
            for (int i = 0; i < kEach && failures[c].empty(); ++i) {
                const unsigned rand = static_cast<unsigned>(c * 1000 + i);
                const std::string name = "cb" + std::to_string(c);
                auto res = client.Get("/safe/check?rand=" + std::to_string(rand) + "&callback=" + name);
                if (!res || res->status != 200) {
                    failures[c] = "request " + std::to_string(i) + " failed";
                    continue;
                }
                std::string expect = kReport;
                expect.replace(expect.rfind("12345"), 5, std::to_string(rand));
                const std::string report = RecoverReport(res->body, name);
                if (report != expect) failures[c] = "wrong report for rand " + std::to_string(rand) + ": " + report;
            }
        });
    }
    for (std::thread& t : clients) t.join();
    for (int c = 0; c < kClients; ++c) EXPECT_EQ(failures[c], "") << "client " << c;
    EXPECT_EQ(Stop(), 0);
}

TEST_F(HostTest, MalformedOversizedAndIdleConnectionsDoNotHarmTheServer) {
    ASSERT_GT(Start({kCheckPlugin}, {"--threads", "4", "--idle-timeout", "1"}), 0);
    // Connections that say nothing, or stop half-way, while the others are served.
    kxtest::LoopbackConnection silent(m_port), partial(m_port);
    ASSERT_TRUE(silent.Ok() && partial.Ok());
    ASSERT_TRUE(partial.Send("GET /safe/check HTTP/1.1\r\nHost: x\r\n"));

    const struct {
        const char* what;
        std::string request;
        const char* status;
    } cases[] = {
        {"garbage", "garbage\r\n\r\n", "HTTP/1.1 400"},
        {"no version", "GET /safe/check\r\n\r\n", "HTTP/1.1 400"},
        {"unknown method", "BREW /safe/check HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
        {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), "HTTP/1.1 400"},
        {"long target", "GET /safe/check?rand=" + std::string(9000, '1') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414"},
        {"long header", "GET /safe/check HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", "HTTP/1.1 4"},
        {"101 header lines", "GET /safe/check HTTP/1.1\r\n" + [] {
             std::string lines;
             for (int i = 0; i < 101; ++i) lines += "X-" + std::to_string(i) + ": 1\r\n";
             return lines;
         }() + "\r\n", "HTTP/1.1 431"},
        {"a head over 12 KiB", "GET /safe/check HTTP/1.1\r\n" + std::string(3, 'x') + ": " + std::string(6000, 'a') +
             "\r\nY: " + std::string(7000, 'b') + "\r\n\r\n", "HTTP/1.1 431"},
        {"large body", "POST /safe/check HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'a'),
         "HTTP/1.1 413"},
        {"GET with a body", "GET /safe/check HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde", "HTTP/1.1 400"},
        {"NUL in the path", "GET /safe/check%00.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 400"},
        {"bad chunking", "POST /safe/check HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400"},
        {"HTTP/1.1 without Host", "GET /safe/check HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"HTTP/1.0 needs no Host", "GET /safe/check HTTP/1.0\r\n\r\n", "HTTP/1.1 200"},
        {"HTTP/1.1 with two Host fields", "GET /safe/check HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.1 400"},
    };
    for (const auto& c : cases) {
        kxtest::LoopbackConnection conn(m_port);
        ASSERT_TRUE(conn.Ok()) << c.what;
        conn.Send(c.request);
        bool closed = false;
        const std::string response = conn.ReadUntilClosed(30000, &closed);
        EXPECT_EQ(StatusLine(response).compare(0, std::strlen(c.status), c.status), 0) << c.what << ": " << StatusLine(response);
        EXPECT_TRUE(closed) << c.what << ": the connection of a broken request is closed";
        EXPECT_EQ(Body("/safe/check"), "check({\"error\":-1}\n)") << "after " << c.what;
    }

    // A POST has its body read and is answered 405; like every 4xx answer that
    // closes the connection, so what the client sends after it is not served.
    kxtest::LoopbackConnection post(m_port);
    ASSERT_TRUE(post.Send("POST /safe/check HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
    const std::string first = post.ReadResponseHead(30000);
    EXPECT_EQ(StatusLine(first), "HTTP/1.1 405 Method Not Allowed");
    EXPECT_NE(first.find("Connection: close\r\n"), std::string::npos) << first;
    post.Send("GET /safe/check HTTP/1.1\r\nHost: x\r\n\r\n");
    bool postClosed = false;
    EXPECT_EQ(post.ReadUntilClosed(30000, &postClosed), "");
    EXPECT_TRUE(postClosed);
    // Well-framed requests on one connection, sent in one write, are all answered in order.
    kxtest::LoopbackConnection keep(m_port);
    ASSERT_TRUE(keep.Send("GET /safe/check?callback=first HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET /nothing-here HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(keep.ReadUntilClosed(30000),
              "HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\nContent-Length: 20\r\n"
              "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n\r\n"
              "first({\"error\":-1}\n)"
              "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n"
              "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n\r\n");
    kxtest::LoopbackConnection three(m_port);
    ASSERT_TRUE(three.Send("GET /safe/check?callback=a HTTP/1.1\r\nHost: x\r\n\r\n"
                           "GET /safe/check?callback=b HTTP/1.1\r\nHost: x\r\n\r\n"
                           "GET /safe/check?callback=c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string answers = three.ReadUntilClosed(30000);
    const size_t a = answers.find("a({"), b = answers.find("b({"), c = answers.find("c({");
    EXPECT_TRUE(a != std::string::npos && a < b && b < c && c != std::string::npos) << answers;

    // The silent connections are dropped after the idle time-out.
    bool closed = false;
    silent.ReadUntilClosed(30000, &closed);
    EXPECT_TRUE(closed) << "silent connection still open";
    partial.ReadUntilClosed(30000, &closed);
    EXPECT_TRUE(closed) << "half-sent request still open";
    EXPECT_EQ(Stop(), 0);
}

TEST_F(HostTest, SignalsStopCleanlyAfterRequestsInFlight) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        std::filesystem::remove(m_log);
        std::filesystem::remove(m_log + ".release");
        ASSERT_GT(Start({kLifePlugin, kCheckPlugin}), 0);
        std::optional<hosttest::HttpResult> slow;
        std::thread request([&] { slow = Client()->Get("/lc/slow"); });
        // The handler is running once it logged; then the host is told to stop.
        ASSERT_TRUE(kxtest::WaitFor([&] { return ReadFile(m_log).find("slow begin") != std::string::npos; }, 60000, 10));
        ASSERT_TRUE(m_host->Signal(sig));
        // Give the host time to act on the signal before the handler may end.
        EXPECT_TRUE(
            kxtest::WaitFor([&] { return ReadFile(m_stderr).find("received, stopping") != std::string::npos; }, 30000, 10));
        EXPECT_EQ(ReadFile(m_log).find("uninitialize"), std::string::npos) << "uninitialised under a running request";
        ASSERT_TRUE(testcrypto::WriteFile(m_log + ".release", ""));
        request.join();
        ASSERT_TRUE(slow && *slow);
        EXPECT_EQ((*slow)->status, 200);
        EXPECT_EQ((*slow)->body, "slow done");
        EXPECT_EQ(m_host->Wait(60000), 0) << ReadFile(m_stderr);

        const std::string log = ReadFile(m_log);
        const size_t end = log.find("slow end"), uninit = log.find("uninitialize");
        ASSERT_NE(uninit, std::string::npos) << log;
        EXPECT_LT(end, uninit) << log;
        // Uninitialize, the plug-in's last Release, then the handlers the host held.
        const size_t destroyed = log.find("destroy plugin\n");
        EXPECT_LT(uninit, destroyed) << log;
        EXPECT_NE(log.find("server released ", uninit), std::string::npos) << log;
        for (const char* h : {"echo", "silent", "slow", "chain-silent", "chain-first", "chain-second"})
            EXPECT_NE(log.find(std::string("destroy handler ") + h + "\n", destroyed), std::string::npos) << h << "\n" << log;
    }
}

TEST_F(HostTest, AHandlerThatTakesLongHoldsOnlyItsOwnThread) {
    ASSERT_GT(Start({kLifePlugin, kCheckPlugin}, {"--threads", "2"}), 0);
    std::optional<hosttest::HttpResult> slow;
    std::thread request([&] { slow = Client()->Get("/lc/slow"); });
    ASSERT_TRUE(kxtest::WaitFor([&] { return ReadFile(m_log).find("slow begin") != std::string::npos; }, 60000, 10));
    // The other thread goes on accepting and answering.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Body("/safe/check?callback=cb"), "cb({\"error\":-1}\n)");
    EXPECT_EQ(ReadFile(m_log).find("slow end"), std::string::npos) << "the slow handler was still running";
    ASSERT_TRUE(testcrypto::WriteFile(m_log + ".release", ""));
    request.join();
    ASSERT_TRUE(slow && *slow);
    EXPECT_EQ((*slow)->body, "slow done");
    EXPECT_EQ(Stop(), 0);
}

TEST_F(HostTest, PluginSeesTheHostObjectAndRequestAsDocumented) {
    ASSERT_GT(Start({kLifePlugin}), 0);
    const std::string init = ReadFile(m_log);
    EXPECT_EQ(init.substr(0, init.find("register /lc/echo")),
              "entry\ninitialize\nservice other 0x80004002 null\nservice null-out 0x80004003\n"
              "host query unknown 0x00000000\nservice http 0x00000000\nserver query other 0x80004002\n");
    EXPECT_NE(init.find("register /lc/echo 0x00000000\n"), std::string::npos);
    EXPECT_NE(init.find("register relative 0x80070057\n"), std::string::npos);

    const struct {
        const char* method;
        const char* target;
        int status;
        const char* body;
    } cases[] = {
        {"GET", "/lc/echo?a=x%20y&b=1&b=2&empty=", 201, "path=/lc/echo|skip=0|a=x y|b=1|empty="},
        {"GET", "/LC/Echo", 201, "path=/LC/Echo|skip=0|a=<null>|b=<null>|empty=<null>"},
        {"POST", "/lc/echo?a=1", 201, "path=/lc/echo|skip=1|a=1|b=<null>|empty=<null>"},
        {"DELETE", "/lc/echo", 201, "path=/lc/echo|skip=1|a=<null>|b=<null>|empty=<null>"},
        {"GET", "/lc/silent", 404, ""},
        {"POST", "/lc/silent", 405, ""},
        {"GET", "/lc/chain", 200, "first"},
        {"POST", "/lc/chain", 405, ""},
    };
    for (const auto& c : cases) {
        auto res = Send(c.method, c.target);
        ASSERT_TRUE(res) << c.method << " " << c.target;
        EXPECT_EQ(res->status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << c.method << " " << c.target;
        EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << c.method << " " << c.target;
        if (c.status == 201) {
            EXPECT_EQ(res->body, std::string(c.body) + "|refused=0000|taken=11");
            EXPECT_EQ(res->get_header_value("X-Echo"), "two") << "a header set twice keeps the last value";
            EXPECT_EQ(res->get_header_value_count("X-Echo"), 1u);
            EXPECT_FALSE(res->has_header("Set-Cookie"));
            EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size()));
        } else {
            EXPECT_EQ(res->body, c.body) << c.method << " " << c.target;
        }
    }
    auto head = Send("HEAD", "/lc/echo?a=1");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 201);
    EXPECT_TRUE(head->body.empty());
    EXPECT_EQ(Stop(), 0);
}

TEST_F(HostTest, FailuresNameThePluginAndEndWithTheirExitCodes) {
    const std::string missing = m_root + "/missing.so";
    const std::string notElf = m_root + "/text.so";
    ASSERT_TRUE(testcrypto::WriteFile(notElf, "not a library\n"));
    const struct {
        const char* what;
        std::vector<std::string> plugins;
        std::map<std::string, std::string> env;
        int code;
        std::string message;
    } cases[] = {
        {"missing file", {missing}, {}, 3, "plug-in " + missing + ": cannot be loaded: " + missing},
        {"not a library", {notElf}, {}, 3, "plug-in " + notElf + ": cannot be loaded: "},
        {"no entry", {kNoEntryPlugin}, {}, 3, "plug-in " + kNoEntryPlugin + ": has no KXGetInterface entry: "},
        {"entry fails", {kLifePlugin}, {{"KXHOST_TEST_ENTRY_HR", "80070057"}}, 3,
         "plug-in " + kLifePlugin + ": KXGetInterface failed: 0x80070057"},
        {"initialize fails", {kCheckPlugin, kLifePlugin}, {{"KXHOST_TEST_INIT_HR", "8007000E"}}, 4,
         "plug-in " + kLifePlugin + ": Initialize failed: 0x8007000E"},
        {"second plug-in missing", {kLifePlugin, missing}, {}, 3, "plug-in " + missing + ": cannot be loaded"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(m_log);
        std::vector<std::string> args{kHost, "--listen", "127.0.0.1:0"};
        for (const std::string& p : c.plugins) {
            args.push_back("--plugin");
            args.push_back(p);
        }
        std::map<std::string, std::string> env = m_env;
        env.insert(c.env.begin(), c.env.end());
        std::string out;
        EXPECT_EQ(hosttest::RunHost(args, env, m_stderr, &out), c.code) << c.what;
        EXPECT_NE(ReadFile(m_stderr).find("kxhost: " + c.message), std::string::npos) << c.what << ": " << ReadFile(m_stderr);
        EXPECT_EQ(out.find("listening"), std::string::npos) << c.what;
        // Whatever of the test plug-in got going is taken down again.
        const std::string log = ReadFile(m_log);
        if (log.find("initialize") != std::string::npos) {
            EXPECT_NE(log.find("uninitialize"), std::string::npos) << c.what << "\n" << log;
            EXPECT_NE(log.find("destroy plugin"), std::string::npos) << c.what << "\n" << log;
            EXPECT_NE(log.find("destroy handler chain-second"), std::string::npos) << c.what << "\n" << log;
        }
    }
}

TEST_F(HostTest, AccessLogHasOneLinePerAnswer) {
    ASSERT_GT(Start({kCheckPlugin}, {"--access-log"}), 0);
    EXPECT_EQ(Body("/safe/check?rand=1&callback=cb"), "cb({\"error\":-1}\n)");
    auto res = Send("POST", "/nowhere?x=1");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405);
    kxtest::LoopbackConnection bad(m_port);
    ASSERT_TRUE(bad.Send("garbage\r\n\r\n"));
    EXPECT_EQ(StatusLine(bad.ReadUntilClosed(30000)), "HTTP/1.1 400 Bad Request");
    kxtest::LoopbackConnection odd(m_port);
    ASSERT_TRUE(odd.Send("GET /a%20b\xC3\xA9 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(StatusLine(odd.ReadUntilClosed(30000)), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(Stop(), 0);
    const std::string out = m_host->ReadStdoutToEnd();
    // method, path as sent without the query (bytes outside printable ASCII as
    // "?"), status, microseconds; "-" for what a malformed request lacks.
    // Lines are written as answers finish, on whichever thread: in any order.
    std::vector<std::string> lines;
    for (size_t at = out.find('\n') + 1, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(out.substr(at, end - at));  // after "listening on"
    EXPECT_EQ(lines.size(), 4u) << out;
    for (const std::string line : {"GET /safe/check 200 ", "POST /nowhere 405 ", "- - 400 ", "GET /a%20b?? 404 "}) {
        auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.compare(0, line.size(), line) == 0 && l.size() > line.size() &&
                   l.find_first_not_of("0123456789", line.size()) == std::string::npos;
        });
        EXPECT_NE(it, lines.end()) << "\"" << line << "<microseconds>\" in\n" << out;
        if (it != lines.end()) lines.erase(it);
    }
}

TEST_F(HostTest, CommandLineAddressAndHelp) {
    std::string out;
    EXPECT_EQ(hosttest::RunHost({kHost, "--help"}, m_env, m_stderr, &out), 0);
    for (const char* topic : {"--listen", "--threads", "--plugin", "--idle-timeout", "Exit codes", "127.0.0.1:8080",
                              "--max-connections", "--access-log", "--version"})
        EXPECT_NE(out.find(topic), std::string::npos) << topic;
    EXPECT_EQ(hosttest::RunHost({kHost, "--version"}, m_env, m_stderr, &out), 0);
    EXPECT_EQ(out.compare(0, 7, "kxhost "), 0) << out;
    EXPECT_EQ(out.back(), '\n');

    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{kHost}, {kHost, "--plugin", kCheckPlugin, "--threads", "0"},
          {kHost, "--plugin", kCheckPlugin, "--listen", "127.0.0.1"}, {kHost, "--plugin", kCheckPlugin, "--nope"},
          {kHost, "--plugin", kCheckPlugin, "--max-connections", "15"}}) {
        EXPECT_EQ(hosttest::RunHost(bad, m_env, m_stderr), 2) << bad.back();
        EXPECT_NE(ReadFile(m_stderr).find("kxhost --help"), std::string::npos);
    }

    // A port another socket holds is an error, not a silent share.
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int yes = 1;
    setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(holder, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    std::filesystem::remove(m_log);
    EXPECT_EQ(hosttest::RunHost({kHost, "--listen", taken, "--plugin", kLifePlugin}, m_env, m_stderr), 5);
    EXPECT_NE(ReadFile(m_stderr).find("kxhost: cannot bind " + taken + ": "), std::string::npos) << ReadFile(m_stderr);
    EXPECT_NE(ReadFile(m_log).find("destroy plugin"), std::string::npos) << "plug-ins are unloaded on a bind failure";
    ::close(holder);

    // Any address but loopback has to be asked for and is warned about.
    m_host = std::make_unique<HostProcess>(std::vector<std::string>{kHost, "--listen", "0.0.0.0:0", "--plugin", kCheckPlugin},
                                           m_env, m_stderr);
    const int port = m_host->WaitForPort();
    EXPECT_GT(port, 0);
    EXPECT_NE(m_host->Stdout().find("listening on http://0.0.0.0:" + std::to_string(port) + "\n"), std::string::npos);
    EXPECT_NE(ReadFile(m_stderr).find("warning: listening on 0.0.0.0, which is not a loopback address"), std::string::npos);
    EXPECT_EQ(Stop(), 0);
}

}  // namespace
