// packaging/kxlog-upload.sh as the --on-file command: every finished file
// reaches an HTTP store (a PUT server of the test's own on 127.0.0.1), byte
// for byte, under HOST/log-NAME; a store that refuses makes the command
// fail, which the monitor logs and survives.
#include <httplib.h>

#include <atomic>
#include <mutex>

#include "FleetWorld.h"

namespace fleet {
namespace {

// Runs an HTTP server in a thread of its own beside the monitor. Its handler and the test body
// share the two maps under m_mutex; the refuse switch is atomic and needs no lock.
class UploadTest : public FleetWorld {
protected:
    bool NeedsRsyslog() const override { return false; }

    // The handler is registered and the port bound before the thread starts, so m_httpPort is
    // final by the time a monitor is given the URL.
    void SetUp() override {
        FleetWorld::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The key is what follows /store/: a PUT to /store/box/log-a.log is stored as
        // "box/log-a.log". A refused PUT is counted and its body kept too; just the status
        // differs.
        m_server.Put(R"(/store/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_puts[req.matches[1]];
            m_bodies[req.matches[1]] = req.body;
            res.status = m_refuse ? 507 : 201;
        });
        m_httpPort = m_server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(m_httpPort, 0);
        // listen_after_bind blocks until stop() is called, hence the thread.
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        ::setenv("KXLOG_UPLOAD_ALLOW_HTTP", "1", 1);
        ::setenv("KXLOG_UPLOAD_TIMEOUT", "20", 1);
    }
    // Also runs when SetUp returned early; the thread is then not joinable and there is no server
    // to stop. Otherwise stop() must come before join(), which would wait forever without it.
    void TearDown() override {
        if (m_thread.joinable()) {
            m_server.stop();
            m_thread.join();
        }
        ::unsetenv("KXLOG_UPLOAD_ALLOW_HTTP");
        ::unsetenv("KXLOG_UPLOAD_TIMEOUT");
        FleetWorld::TearDown();
    }
    void StartUploadingMonitor() {
        StartMonitor({"--on-file", (fs::path(KX_SOURCE_DIR) / "packaging/kxlog-upload.sh").string(),
                      "http://127.0.0.1:" + std::to_string(m_httpPort) + "/store"});
    }
    // Adds up the PUTs over all names, repeats and refusals included. It takes m_mutex itself, so
    // a caller must not hold it.
    size_t Puts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const auto& [name, count] : m_puts) n += static_cast<size_t>(count);
        return n;
    }

    httplib::Server m_server;
    std::thread m_thread;
    int m_httpPort = -1;
    std::mutex m_mutex;
    std::map<std::string, int> m_puts;
    std::map<std::string, std::string> m_bodies;
    std::atomic<bool> m_refuse{false};  // set by the test while the server runs
};

// Rebuilds the host part of the store key: letters, digits, '.' and '-' stay, the rest becomes
// '_', so "box 1" gives "box_1". The zeroed last byte keeps a cut name terminated.
std::string HostName() {
    char host[256] = {0};
    ::gethostname(host, sizeof(host) - 1);
    std::string h(host);
    for (char& c : h)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
    return h;
}

TEST_F(UploadTest, EveryFinishedFileReachesTheStore) {
    WriteConfig("FileSize=1\nLogLevel=5\n");
    StartUploadingMonitor();
    auto writers = StartWriters(1, 50, 20000);
    WaitWriters(writers);
    ASSERT_TRUE(PokeUntil([&] { return Puts() >= 4; })) << MonitorOutput();
    ASSERT_TRUE(StopMonitor());

    // Listed after the stop, when the monitor no longer finishes files, so the list and the PUT
    // counts can be compared.
    const std::vector<fs::path> files = FullFiles();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Compared before the loop, because operator[] there adds an entry for a missing key; such an
    // entry reads as 0 PUTs and an empty body, which fails the checks.
    EXPECT_EQ(m_puts.size(), files.size());
    for (const fs::path& f : files) {
        const std::string key = HostName() + "/log-" + f.filename().string();
        EXPECT_EQ(m_puts[key], 1) << key;
        EXPECT_EQ(m_bodies[key], ReadFile(f)) << key;
    }
    EXPECT_EQ(MonitorOutput().find("failed"), std::string::npos) << MonitorOutput();
}

TEST_F(UploadTest, ARefusingStoreIsLoggedAndTheMonitorGoesOn) {
    // Set before the monitor starts, so that the very first PUT is refused.
    m_refuse = true;
    WriteConfig("FileSize=1\nLogLevel=5\n");
    StartUploadingMonitor();
    auto writers = StartWriters(1, 30, 20000);
    WaitWriters(writers);
    EXPECT_TRUE(PokeUntil([&] { return MonitorOutput().find("failed for") != std::string::npos; })) << MonitorOutput();
    EXPECT_TRUE(PokeUntil([&] { return FullFiles().size() >= 3; }));
    EXPECT_TRUE(StopMonitor());
}

}  // namespace
}  // namespace fleet
