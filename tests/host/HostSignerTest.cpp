// The signing key in its signer process, seen from outside: kxhost serving
// the status-check plug-in under load holds no 16-byte run of the key's
// private values in any readable mapping (the public modulus, which the host
// keeps to check the signer's answers, is found: the scan sees the host's
// memory), and a signer killed while a request waits on it is started again
// and that request answered with the right bytes.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HostWorld.h"
#include "HttpClient.h"
#include "support/Files.h"
#include "tests/plugin/KeyWindows.h"
#include "tests/plugin/TestCrypto.h"

namespace {

const std::string kHost = KXHOST_BIN;
const std::string kCheckPlugin = KXSAFECHECK_SO;
constexpr size_t kWindow = 16;
// Mappings larger than this are a sanitizer's shadow, not the host's data.
constexpr size_t kMaxMappingBytes = size_t{1} << 30;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSamples = 1;  // a sanitizer's host maps far more to read
#else
constexpr int kSamples = 3;
#endif

// Goes both into the state files and into the expected report, so the two cannot drift apart.
const std::string kMid = "0123456789ABCDEF0123456789ABCDEF";

// Compared byte for byte with the recovered text, so spacing and line ends count. The timestamp
// must equal the ScanTime that WriteSignedState writes.
std::string Report(unsigned rand) {
    return "{\n   \"info\" : {\n      \"problems\" : {},\n      \"score\" : 10,\n      \"timestamp\" : 1579419692\n"
           "   },\n   \"mid\" : \"" +
           kMid + "\",\n   \"rand\" : " + std::to_string(rand) + "\n}\n";
}

using WindowSearch = testcrypto::KeyWindows;

// Each readable mapping of the process, read through /proc/PID/mem.
std::vector<std::string> Scan(pid_t pid, const WindowSearch& search, size_t* scanned) {
    std::vector<std::string> found;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    // The error is returned as a finding, so the search for private values fails here instead of
    // passing with nothing read.
    if (mem < 0) return {"cannot open /proc/PID/mem"};
    std::string line;
    std::vector<char> buffer;
    while (std::getline(maps, line)) {
        unsigned long long from = 0, to = 0;
        char perms[8] = {};
        // A line starting "00400000-00452000 r-xp" gives from 0x400000, to 0x452000 and perms
        // "r-xp", so 0x52000 (335872) bytes are read.
        if (std::sscanf(line.c_str(), "%llx-%llx %7s", &from, &to, perms) != 3 || perms[0] != 'r') continue;
        // These mappings come from the kernel and hold no host data. The open-ended "[vvar" also
        // matches longer names that begin that way.
        if (line.find("[vvar") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
        const size_t size = static_cast<size_t>(to - from);
        if (size > kMaxMappingBytes) continue;
        buffer.resize(size);
        // The host keeps running, so a mapping may shrink or vanish after its line was read. Only
        // the bytes really read are counted and searched; the rest of the reused buffer may still
        // hold an earlier mapping.
        const ssize_t got = ::pread(mem, buffer.data(), size, static_cast<off_t>(from));
        if (got <= 0) continue;
        *scanned += static_cast<size_t>(got);
        search.Find(buffer.data(), static_cast<size_t>(got), line, found);
    }
    ::close(mem);
    return found;
}

// The processes whose parent is pid and whose name is the signer's.
std::vector<pid_t> Signers(pid_t parent) {
    std::vector<pid_t> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (dirent* e = ::readdir(dir)) {
        // Names that are not numbers, such as "self", become 0 and are skipped.
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        const std::string stat = kxtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
        // The name field may itself hold spaces or parentheses, so it runs from the first '(' to
        // the last ')'. From "812 (kxsafecheck-sig) S 800" come that name, state S and parent 800.
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        // The kernel keeps at most 15 characters of a process name, and this string is exactly 15
        // long; a longer one would never match.
        if (ppid == parent && stat.substr(open + 1, close - open - 1) == "kxsafecheck-sig") out.push_back(pid);
    }
    ::closedir(dir);
    return out;
}

// Tests write the state and key, start the host, then send requests through Check, each thread
// with a client of its own.
class HostSignerTest : public hosttest::HostWorld {
protected:
    // Returns void because the ASSERT macros need it; a failure leaves this helper, not the
    // calling test.
    void WriteSignedState() {
        ASSERT_TRUE(testcrypto::WriteFile(m_dataDir + "Enterprise_GlobalMgr.db", "[enterprise]\nmid=" + kMid + "\n", 0644));
        ASSERT_TRUE(
            testcrypto::WriteFile(m_dataDir + "KXNetworkMgr.ini", "[SafeStatus]\nUnFixed=0\nScanTime=1579419692\n", 0644));
        ASSERT_TRUE(testcrypto::WriteFile(m_keyFile, Keys().privatePem, 0600));
    }
    // Port 0 lets the system pick a free port, so runs side by side do not collide.
    int Start(const std::string& threads) {
        return StartHost({kHost, "--listen", "127.0.0.1:0", "--threads", threads, "--plugin", kCheckPlugin});
    }
    // "" when the answer is the signed report for rand.
    std::string Check(hosttest::HttpClient& client, unsigned rand) const {
        auto res = client.Get("/safe/check?rand=" + std::to_string(rand));
        if (!res || res->status != 200) return "no answer for rand " + std::to_string(rand);
        const std::string prefix = "check({\"data\":\"", suffix = "\",\"error\":0}\n)";
        const std::string& body = res->body;
        // The size is checked first, so the subtraction below cannot wrap. The prefix has 15
        // characters and the suffix 14: a body of 373 leaves 344 characters of Base64.
        if (body.size() < prefix.size() + suffix.size() || body.compare(0, prefix.size(), prefix) != 0)
            return "not signed: " + body;
        std::string text;
        const std::string data = body.substr(prefix.size(), body.size() - prefix.size() - suffix.size());
        if (!testcrypto::RecoverBlocks(Keys().publicPem, testcrypto::Base64Decode(data), text)) return "no verify";
        // Since rand is part of the signed text, an answer that belongs to another request fails
        // here.
        return text == Report(rand) ? "" : "wrong report: " + text;
    }
    std::unique_ptr<hosttest::HttpClient> Client() const {
        auto client = std::make_unique<hosttest::HttpClient>("127.0.0.1", m_port);
        client->set_connection_timeout(30);
        client->set_read_timeout(60);
        return client;
    }
};

TEST_F(HostSignerTest, NoPrivateValueInTheHostWhileItSignsUnderLoad) {
    WriteSignedState();
    ASSERT_GT(Start("4"), 0);
    const pid_t host = m_host->Pid();
    // Two separate searches, because they must end in opposite ways: the first finds nothing, the
    // second finds something.
    WindowSearch secret(kWindow), modulus(kWindow);
    const auto values = testcrypto::PrivateValues(Keys().privatePem);
    // Guards against a scan that passes only because values were missing from the search.
    ASSERT_EQ(values.size(), 6u);
    for (const auto& [name, bytes] : values) secret.Add(name, bytes);
    modulus.Add("n", testcrypto::PublicModulus(Keys().publicPem));

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    // Lets the wait below end when all four clients have given up before 50 answers came in.
    std::atomic<int> failed{0};
    // One slot per thread, written only by that thread and read by the test after the join, so no
    // lock is needed.
    std::vector<std::string> failures(4);
    std::vector<std::thread> load;
    for (int c = 0; c < 4; ++c)
        load.emplace_back([&, c] {
            auto client = Client();
            for (unsigned i = 0; !stop.load() && failures[c].empty(); ++i) {
                // Each client has its own range of rand values: client 2 asks for 200000, 200001
                // and so on, so answers swapped between clients show up.
                failures[c] = Check(*client, static_cast<unsigned>(c) * 100000 + i);
                ++answered;
            }
            if (!failures[c].empty()) ++failed;
        });
    while (answered.load() < 50 && failed.load() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(Signers(host).empty()) << "no signer process beside the host";
    for (int sample = 0; sample < kSamples; ++sample) {
        size_t scanned = 0;
        const std::vector<std::string> found = Scan(host, secret, &scanned);
        // More than 1 MiB must have been read; otherwise an empty result would prove little.
        EXPECT_GT(scanned, size_t{1} << 20) << "sample " << sample;
        std::string list;
        for (const std::string& f : found) list += f + "\n";
        EXPECT_TRUE(found.empty()) << "sample " << sample << ":\n" << list;
        size_t ignored = 0;
        EXPECT_FALSE(Scan(host, modulus, &ignored).empty()) << "sample " << sample << ": no modulus in the host";
        RecordProperty("scanned_bytes_" + std::to_string(sample), std::to_string(scanned));
    }
    // Set only after the last sample, so the clients are still sending while the memory is read.
    stop.store(true);
    for (std::thread& t : load) t.join();
    for (int c = 0; c < 4; ++c) EXPECT_EQ(failures[c], "") << "client " << c;
    // The wait ended at 50 or more, so this also asks for progress beyond that minimum.
    EXPECT_GT(answered.load(), 50);
}

TEST_F(HostSignerTest, ASignerKilledWhileARequestWaitsIsStartedAgain) {
    WriteSignedState();
    ASSERT_GT(Start("1"), 0);
    const pid_t host = m_host->Pid();
    auto client = Client();
    // One good answer first shows that signing works before any signer is disturbed.
    ASSERT_EQ(Check(*client, 1), "");

    // Every signer stopped: the next request waits on one of them.
    const std::vector<pid_t> before = Signers(host);
    ASSERT_FALSE(before.empty());
    for (pid_t pid : before) ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    // With std::launch::async the request runs at once on its own thread; a deferred one would not
    // start until get(). The client belongs to that thread until then.
    std::future<std::string> pending = std::async(std::launch::async, [&] { return Check(*client, 2); });
    // Half a second without an answer shows the request is really waiting when the signers are
    // killed.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
        << "answered without a signer";
    // SIGKILL also ends a stopped process, whereas SIGTERM would stay pending until it was
    // continued.
    for (pid_t pid : before) ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Blocks until the request is answered, so the signers listed next include what was started to
    // serve it.
    EXPECT_EQ(pending.get(), "");
    const std::vector<pid_t> after = Signers(host);
    ASSERT_FALSE(after.empty());
    // A pid seen before would mean an old signer is still listed, not a replacement.
    for (pid_t pid : after) EXPECT_EQ(std::set<pid_t>(before.begin(), before.end()).count(pid), 0u);

    // Killed over and over under load: every answer still the right one.
    std::atomic<bool> stop{false};
    std::vector<std::string> failures(3);
    std::vector<std::thread> load;
    for (int c = 0; c < 3; ++c)
        load.emplace_back([&, c] {
            auto own = Client();
            // Ranges start at 100000, clear of the values 1, 2 and 3 used by the single requests.
            for (unsigned i = 0; !stop.load() && failures[c].empty(); ++i)
                failures[c] = Check(*own, static_cast<unsigned>(c + 1) * 100000 + i);
        });
    int kills = 0;
    for (int round = 0; round < 40; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Signers are listed anew each round to catch replacements. One may be gone before the
        // signal arrives, so only successful kills count.
        for (pid_t pid : Signers(host))
            if (::kill(pid, SIGKILL) == 0) ++kills;
    }
    stop.store(true);
    for (std::thread& t : load) t.join();
    for (int c = 0; c < 3; ++c) EXPECT_EQ(failures[c], "") << "client " << c;
    // Shows that the rounds really hit signers; without kills the good answers above would say
    // nothing about restarts.
    EXPECT_GT(kills, 10);
    // The first client, idle during the kills, must still get a right answer once they are over.
    EXPECT_EQ(Check(*client, 3), "");
}

}  // namespace
