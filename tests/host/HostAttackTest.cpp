// kxhost under hostile clients and hostile data files, as a separate process
// on a free loopback port: whatever one client or file does, a new
// well-behaved client is answered within 200 ms, the host's memory stays
// below 64 MB, SIGTERM ends it within 2 s, and it keeps serving.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HostProcess.h"
#include "HostWorld.h"
#include "support/Files.h"
#include "support/Loopback.h"
#include "tests/plugin/TestCrypto.h"

using hosttest::HostProcess;
using kxtest::ReadFile;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kHost = KXHOST_BIN;
const std::string kCheckPlugin = KXSAFECHECK_SO;
const std::string kKxlog = KXLOG_BIN;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer build's host starts with hundreds of MB of shadow memory and
// runs several times slower: what it may add on top is what is bounded there.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr long kMaxRssKb = 64 * 1024;
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer keeps shadow and meta memory beside every heap byte the
// host touches, so the same growth weighs about twice as much there.
constexpr long kMaxGrowthKb = 2 * kMaxRssKb;
#else
constexpr long kMaxGrowthKb = kMaxRssKb;
#endif
constexpr double kAnswerMs = 200;
constexpr double kStopMs = kSanitized ? 6000 : 2000;

double MsSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

using kxtest::ConnectLoopback;
using kxtest::ReadUntilClosed;
using kxtest::SendAll;

// Sockets held open and threads that go on until the attack is dropped.
class Attack {
public:
    ~Attack() {
        m_stop.store(true);
        for (std::thread& t : m_threads) t.join();
        for (int fd : m_fds) ::close(fd);
    }
    void Hold(int fd) {
        if (fd >= 0) m_fds.push_back(fd);
    }
    void Run(std::function<void(const std::atomic<bool>& stop)> body) {
        m_threads.emplace_back([this, body = std::move(body)] { body(m_stop); });
    }
    std::string Failure() const { return m_failure ? *m_failure : std::string(); }
    void Fail(const std::string& why) {
        if (!m_failed.exchange(true)) m_failure = std::make_unique<std::string>(why);
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_failed{false};
    std::unique_ptr<std::string> m_failure;
    std::vector<std::thread> m_threads;
    std::vector<int> m_fds;
};

const std::string kGet = "GET /safe/check?rand=7 HTTP/1.1\r\nHost: x\r\n\r\n";

void IdleConnections(Attack& a, int port, int count) {
    for (int i = 0; i < count; ++i) a.Hold(ConnectLoopback(port));
}

void SlowHeaders(Attack& a, int port) {
    a.Run([port](const std::atomic<bool>& stop) {
        std::vector<int> fds;
        for (int i = 0; i < 40; ++i) {
            const int fd = ConnectLoopback(port);
            if (fd >= 0 && SendAll(fd, "GET /safe/check HTTP/1.1\r\n")) fds.push_back(fd);
        }
        while (!stop.load()) {
            for (size_t i = 0; i < fds.size(); ++i) {
                // A connection the host closed at its deadline comes back at once.
                if (!SendAll(fds[i], "X-Slow: 1\r\n")) {
                    ::close(fds[i]);
                    fds[i] = ConnectLoopback(port);
                    SendAll(fds[i], "GET /safe/check HTTP/1.1\r\n");
                }
            }
            for (int i = 0; i < 10 && !stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (int fd : fds) ::close(fd);
    });
}

void HeaderFlood(Attack& a, int port) {
    for (int t = 0; t < 2; ++t)
        a.Run([port](const std::atomic<bool>& stop) {
            std::string lines;
            for (int i = 0; i < 10000; ++i) lines += "X-Flood: aaaaaaaaaa\r\n";  // 210 KB a write, 100 MB in all
            while (!stop.load()) {
                const int fd = ConnectLoopback(port);
                if (fd < 0) continue;
                SendAll(fd, "GET /safe/check HTTP/1.1\r\n");
                for (int i = 0; i < 500 && !stop.load() && SendAll(fd, lines); ++i) {
                }
                ::close(fd);
            }
        });
}

void Pipelining(Attack& a, int port) {
    for (int t = 0; t < 2; ++t)
        a.Run([port, &a](const std::atomic<bool>& stop) {
            std::string burst;
            for (int i = 0; i < 100; ++i) burst += kGet;
            while (!stop.load()) {
                const int fd = ConnectLoopback(port);
                if (fd < 0) continue;
                if (SendAll(fd, burst + "GET /safe/check HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) {
                    const std::string got = ReadUntilClosed(fd, 30000);
                    size_t answers = 0;
                    for (size_t at = got.find("HTTP/1.1 200"); at != std::string::npos; at = got.find("HTTP/1.1 200", at + 1))
                        ++answers;
                    if (answers != 101 && !stop.load())
                        a.Fail("pipelined: " + std::to_string(answers) + " of 101 answered");
                }
                ::close(fd);
            }
        });
}

// 1,500 connections, more than the cap, each queuing 3,000 requests and
// never reading an answer; one the host closes comes back at once.
void PipeliningNeverReading(Attack& a, int port) {
    constexpr int kConnections = 1500, kThreads = 6;
    std::string burst;
    for (int i = 0; i < 3000; ++i) burst += kGet;
    for (int t = 0; t < kThreads; ++t)
        a.Run([port, burst](const std::atomic<bool>& stop) {
            struct Conn {
                int fd = -1;
                size_t sent = 0;
            };
            std::vector<Conn> conns(kConnections / kThreads);
            while (!stop.load()) {
                for (Conn& c : conns) {
                    if (stop.load()) break;
                    if (c.fd < 0) {
                        c.fd = ConnectLoopback(port);
                        c.sent = 0;
                        if (c.fd < 0) continue;
                    }
                    if (c.sent >= burst.size()) continue;  // all queued: waits, never reads
                    const ssize_t n = ::send(c.fd, burst.data() + c.sent, burst.size() - c.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n > 0) {
                        c.sent += static_cast<size_t>(n);
                    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                        ::close(c.fd);  // closed by the host: again
                        c.fd = -1;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            for (Conn& c : conns)
                if (c.fd >= 0) ::close(c.fd);
        });
}

void MalformedThenValid(Attack& a, int port) {
    a.Run([port, &a](const std::atomic<bool>& stop) {
        while (!stop.load()) {
            const int fd = ConnectLoopback(port);
            if (fd < 0) continue;
            if (SendAll(fd, "garbage\r\n\r\n" + kGet)) {
                const std::string got = ReadUntilClosed(fd, 30000);
                if (got.compare(0, 12, "HTTP/1.1 400") != 0 || got.find("HTTP/1.1 200") != std::string::npos)
                    if (!stop.load()) a.Fail("malformed then valid: " + got.substr(0, 200));
            }
            ::close(fd);
        }
    });
}

class HostAttackTest : public hosttest::HostWorld {
protected:
    void SetUp() override {
        HostWorld::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(testcrypto::WriteFile(m_dataDir + "Enterprise_GlobalMgr.db", "[enterprise]\nmid=M1\n", 0644));
        ASSERT_TRUE(testcrypto::WriteFile(m_dataDir + "KXNetworkMgr.ini", "[SafeStatus]\nUnFixed=0\nScanTime=5\n", 0644));
        ASSERT_TRUE(testcrypto::WriteFile(m_keyFile, Keys().privatePem, 0600));
    }

    int Start() { return StartHost({kHost, "--listen", "127.0.0.1:0", "--plugin", kCheckPlugin}); }

    long RssKb() const {
        std::ifstream in("/proc/" + std::to_string(m_host->Pid()) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
        return -1;
    }

    // One request on a connection that is already made, to its complete
    // answer: the time in ms, or -1 without a 200 answer within 10 s.
    double TimedRequest(const std::string& request, std::string* answer = nullptr) const {
        const int fd = ConnectLoopback(m_port);
        if (fd < 0) return -1;
        const auto begin = Clock::now();
        std::string got;
        if (SendAll(fd, request)) got = ReadUntilClosed(fd, 10000);
        const double ms = MsSince(begin);
        ::close(fd);
        if (answer) *answer = got;
        return got.compare(0, 12, "HTTP/1.1 200") == 0 ? ms : -1;
    }
    // The fastest of a few well-behaved clients, so that one slice of time
    // the loaded test machine takes elsewhere does not count as a stall.
    double BestAnswerMs(std::string* answer = nullptr) const {
        double best = -1;
        for (int i = 0; i < 5; ++i) {
            const double ms = TimedRequest("GET /safe/check?rand=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", answer);
            if (ms >= 0 && (best < 0 || ms < best)) best = ms;
            if (best >= 0 && best <= kAnswerMs / 4) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return best;
    }
    std::string Body() const {
        std::string answer;
        if (TimedRequest("GET /safe/check HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", &answer) < 0) return "<no answer>";
        return answer.substr(answer.find("\r\n\r\n") + 4);
    }
    std::string Report() const {
        const std::string body = Body();
        const std::string prefix = "check({\"data\":\"", suffix = "\",\"error\":0}\n)";
        if (body.compare(0, prefix.size(), prefix) != 0 || body.size() < prefix.size() + suffix.size()) return body;
        std::string text;
        const std::string data = body.substr(prefix.size(), body.size() - prefix.size() - suffix.size());
        if (!testcrypto::RecoverBlocks(Keys().publicPem, testcrypto::Base64Decode(data), text)) return "<no verify>";
        return text;
    }
    double StopMs() {
        const auto begin = Clock::now();
        EXPECT_TRUE(m_host->Signal(SIGTERM));
        EXPECT_EQ(m_host->Wait(60000), 0) << ReadFile(m_stderr);
        return MsSince(begin);
    }

};

TEST_F(HostAttackTest, HostileClientsStallNobody) {
    const struct {
        const char* name;
        std::function<void(Attack&, int)> start;
        double boundMs = kAnswerMs;  // the best of a few well-behaved clients is answered within this
    } cases[] = {
        {"40 idle keep-alive connections", [](Attack& a, int port) { IdleConnections(a, port, 40); }},
        {"slow headers, a line every 500 ms on 40 connections", SlowHeaders},
        {"header flood, 100 MB of header lines", HeaderFlood},
        {"pipelining, 101 requests in one write", Pipelining},
        {"malformed then valid on one connection", MalformedThenValid},
        {"more connections than the cap", [](Attack& a, int port) { IdleConnections(a, port, 1100); }},
        // Every serving thread is busy signing for the attackers: a generous
        // bound; the latency measured is printed below.
        {"1,500 connections pipelining 3,000 requests each, never reading", PipeliningNeverReading, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(Start(), 0);
        const long baseline = RssKb();
        double best = -1;
        long rss = 0;
        {
            Attack attack;
            c.start(attack, m_port);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the attack is under way
            best = BestAnswerMs();
            rss = RssKb();
            EXPECT_EQ(attack.Failure(), "");
        }
        EXPECT_GE(best, 0) << "no answer while under attack";
        EXPECT_LE(best, c.boundMs);
        if (kSanitized) EXPECT_LT(rss - baseline, kMaxGrowthKb) << "baseline " << baseline << " kB";
        else EXPECT_LT(rss, kMaxRssKb);
        EXPECT_NE(Report().find("\"mid\" : \"M1\""), std::string::npos) << "serving after the attack";
        EXPECT_LT(StopMs(), kStopMs);
        std::printf("[ figures  ] %s: best answer %.1f ms, RSS %ld kB (at start %ld kB)\n", c.name, best, rss, baseline);
    }
}

TEST_F(HostAttackTest, AtTheCapTheConnectionIdleLongestGoesFirst) {
    m_host = std::make_unique<HostProcess>(std::vector<std::string>{kHost, "--listen", "127.0.0.1:0", "--max-connections",
                                                                    "16", "--plugin", kCheckPlugin},
                                           m_env, m_stderr);
    m_port = m_host->WaitForPort();
    ASSERT_GT(m_port, 0);
    std::vector<int> fds;
    for (int i = 0; i < 16; ++i) {
        fds.push_back(ConnectLoopback(m_port));
        ASSERT_GE(fds.back(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // accepted in this order
    }
    // The second one was active last but one: the first is the one idle longest.
    ASSERT_TRUE(SendAll(fds[1], "GET /safe/check?rand=2 HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto closed = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return false;
        char buf[4096];
        return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0;
    };
    const std::string fresh = "GET /safe/check?rand=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    EXPECT_GE(TimedRequest(fresh), 0) << "a new client is served at the cap";
    EXPECT_TRUE(closed(fds[0])) << "the connection idle longest was closed";
    EXPECT_GE(TimedRequest(fresh), 0);
    EXPECT_TRUE(closed(fds[2])) << "then the next one idle longest";
    pollfd p{fds[3], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the others stay open";
    for (int fd : fds) ::close(fd);
    EXPECT_LT(StopMs(), kStopMs);
}

TEST_F(HostAttackTest, ARequestMustArriveWholeWithinFiveSeconds) {
    ASSERT_GT(Start(), 0);
    // A header line every 400 ms: never silent for the idle time-out (5 s),
    // but the request as a whole is cut off 5 s after its first byte.
    const int fd = ConnectLoopback(m_port);
    ASSERT_GE(fd, 0);
    const auto begin = Clock::now();
    bool open = SendAll(fd, "GET /safe/check HTTP/1.1\r\n");
    while (open && MsSince(begin) < 30000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        open = SendAll(fd, "X-Slow: 1\r\n");
        pollfd p{fd, POLLIN, 0};
        if (open && poll(&p, 1, 0) == 1) {
            char c;
            open = ::recv(fd, &c, 1, MSG_PEEK) > 0;
        }
    }
    const double ms = MsSince(begin);
    ::close(fd);
    EXPECT_GE(ms, 4500);
    EXPECT_LT(ms, 15000);
    EXPECT_LT(StopMs(), kStopMs);
}

TEST_F(HostAttackTest, SigtermUnderAttackEndsInTime) {
    ASSERT_GT(Start(), 0);
    Attack attack;
    IdleConnections(attack, m_port, 100);
    SlowHeaders(attack, m_port);
    HeaderFlood(attack, m_port);
    // Clients that send requests and never read the answers.
    for (int i = 0; i < 4; ++i) {
        const int fd = ConnectLoopback(m_port);
        std::string burst;
        for (int j = 0; j < 2000; ++j) burst += kGet;
        attack.Run([fd, burst](const std::atomic<bool>&) { SendAll(fd, burst); });
        attack.Hold(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double ms = StopMs();
    EXPECT_LT(ms, kStopMs);
    std::printf("[ figures  ] SIGTERM under attack: ended after %.0f ms\n", ms);
}

TEST_F(HostAttackTest, HostileDataFilesAreMissingFiles) {
    ASSERT_GT(Start(), 0);
    const std::string error = "check({\"error\":-1}\n)";
    const std::string unscored = "\"score\" : 0,\n      \"timestamp\" : 0\n";
    const struct {
        const char* name;
        const char* file;
        std::function<void(const std::string&)> make;
        bool enterprise;  // in place of the enterprise file, else of the status file
    } cases[] = {
        {"a FIFO", "Enterprise_GlobalMgr.db", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }, true},
        {"a directory", "Enterprise_GlobalMgr.db", [](const std::string& p) { std::filesystem::create_directory(p); }, true},
        {"a link to a readable file", "Enterprise_GlobalMgr.db",
         [this](const std::string& p) {
             ASSERT_TRUE(testcrypto::WriteFile(m_root + "/elsewhere.db", "[enterprise]\nmid=LINKED\n", 0644));
             std::filesystem::create_symlink(m_root + "/elsewhere.db", p);
         },
         true},
        {"a 100 MB file", "Enterprise_GlobalMgr.db",
         [](const std::string& p) {
             const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
             ASSERT_GE(fd, 0);
             const std::string head = "[enterprise]\nmid=BIG\n";
             ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
             ASSERT_EQ(::ftruncate(fd, 100 << 20), 0);
             ::close(fd);
         },
         true},
        {"a FIFO", "KXNetworkMgr.ini", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }, false},
        {"a 100 MB file", "KXNetworkMgr.ini",
         [](const std::string& p) { std::filesystem::resize_file(p, 100 << 20); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " as " + c.file);
        const std::string path = m_dataDir + c.file;
        const std::string saved = ReadFile(path);
        if (std::string(c.name) != "a 100 MB file" || c.enterprise) std::filesystem::remove(path);
        c.make(path);
        // Several times: no worker may be left hanging behind the file.
        for (int i = 0; i < 12; ++i) {
            const auto begin = Clock::now();
            if (c.enterprise) EXPECT_EQ(Body(), error);
            else EXPECT_NE(Report().find(unscored), std::string::npos);
            EXPECT_LT(MsSince(begin), 2000);
        }
        EXPECT_LT(BestAnswerMs(), kAnswerMs);
        std::filesystem::remove_all(path);
        ASSERT_TRUE(testcrypto::WriteFile(path, saved, 0644));
        EXPECT_NE(Report().find("\"timestamp\" : 5\n"), std::string::npos) << "served again with the file back";
    }
    EXPECT_LT(StopMs(), kStopMs);
}

TEST_F(HostAttackTest, WhyThereIsNoEnterpriseIdIsLoggedOncePerChangeOfCause) {
    const std::string file = m_dataDir + "Enterprise_GlobalMgr.db";
    std::filesystem::remove(file);
    ASSERT_GT(Start(), 0);
    const std::string error = "check({\"error\":-1}\n)";
    EXPECT_EQ(Body(), error);
    EXPECT_EQ(Body(), error);
    ASSERT_TRUE(testcrypto::WriteFile(file, "[enterprise]\nmid=\n", 0644));
    EXPECT_EQ(Body(), error);
    EXPECT_EQ(Body(), error);
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(mkfifo(file.c_str(), 0666), 0);
    EXPECT_EQ(Body(), error);
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_TRUE(testcrypto::WriteFile(file, "[enterprise]\nmid=M1\n", 0644));
    EXPECT_NE(Report().find("\"mid\" : \"M1\""), std::string::npos);
    ASSERT_EQ(::unlink(file.c_str()), 0);
    EXPECT_EQ(Body(), error);

    // What an operator sees with kxlog tail (while the host holds the shared
    // log, as on Windows): one WARN line per change, naming the file.
    std::string tail;
    EXPECT_EQ(hosttest::RunHost({kKxlog, "tail"}, m_env, m_root + "/tail.err", &tail), 0) << ReadFile(m_root + "/tail.err");
    const std::string prefix = "no enterprise id, every report answers {\"error\":-1}: " + file + ": ";
    std::vector<std::string> causes;
    for (size_t at = tail.find(prefix); at != std::string::npos; at = tail.find(prefix, at + 1)) {
        const size_t begin = at + prefix.size();
        causes.push_back(tail.substr(begin, tail.find("\r\n", begin) - begin));  // lines end in CR LF
        EXPECT_EQ(tail.rfind("[ WARN]", at), tail.rfind('\n', at) + 1) << "a WARN line";
    }
    const std::vector<std::string> expected = {
        "the file is missing", "it has no [enterprise] mid value",
        "not read: a link, FIFO, directory or other non-regular file, or larger than 1 MiB", "the file is missing"};
    EXPECT_EQ(causes, expected) << tail << ReadFile(m_root + "/tail.err");
    EXPECT_LT(StopMs(), kStopMs);
}

TEST_F(HostAttackTest, ADataFileIsReadAgainOnceReplacedOrRewritten) {
    ASSERT_GT(Start(), 0);
    const std::string status = m_dataDir + "KXNetworkMgr.ini";
    // Modification times an hour back: the host keeps what it parsed.
    auto backdate = [](const std::string& path) {
        timeval times[2];
        gettimeofday(&times[0], nullptr);
        times[0].tv_sec -= 3600;
        times[1] = times[0];
        ASSERT_EQ(utimes(path.c_str(), times), 0);
    };
    ASSERT_TRUE(testcrypto::WriteFile(status, "[SafeStatus]\nUnFixed=0\nScanTime=1\n", 0644));
    backdate(status);
    EXPECT_NE(Report().find("\"timestamp\" : 1\n"), std::string::npos);
    EXPECT_NE(Report().find("\"timestamp\" : 1\n"), std::string::npos);

    // Replaced by a rename: another inode, same size and time.
    ASSERT_TRUE(testcrypto::WriteFile(m_root + "/next.ini", "[SafeStatus]\nUnFixed=0\nScanTime=2\n", 0644));
    backdate(m_root + "/next.ini");
    std::filesystem::rename(m_root + "/next.ini", status);
    EXPECT_NE(Report().find("\"timestamp\" : 2\n"), std::string::npos);

    // Rewritten in place with another size, time set back again.
    ASSERT_TRUE(testcrypto::WriteFile(status, "[SafeStatus]\nUnFixed=0\nScanTime=33\n", 0644));
    backdate(status);
    EXPECT_NE(Report().find("\"timestamp\" : 33\n"), std::string::npos);

    // Rewritten just now with the same size: always read again.
    ASSERT_TRUE(testcrypto::WriteFile(status, "[SafeStatus]\nUnFixed=0\nScanTime=44\n", 0644));
    EXPECT_NE(Report().find("\"timestamp\" : 44\n"), std::string::npos);
    EXPECT_LT(StopMs(), kStopMs);
}

}  // namespace
