// One fleet test's private world: the product world of
// support/ProductWorld.h (object root, TMPDIR, registry file, product
// directory with "KXLogEx.ini", the monitor's log directory), and the
// endpoint and central rsyslogd built from the shipped configuration
// (packaging/rsyslog) with this test's folders and port.
#ifndef TESTS_FLEET_FLEETWORLD_H
#define TESTS_FLEET_FLEETWORLD_H

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "FleetSupport.h"
#include "support/LogFolder.h"
#include "support/MonitorProcess.h"
#include "support/ProductWorld.h"

namespace fleet {

class FleetWorld : public kxtest::ProductWorld {
protected:
    FleetWorld() : ProductWorld("/tmp/kxfleet-test-") {}

    // Tests of --on-file alone need no rsyslog.
    virtual bool NeedsRsyslog() const { return true; }

    void SetUp() override {
        if (NeedsRsyslog()) {
            const std::string missing = MissingRsyslog();
            if (!missing.empty())
                GTEST_SKIP() << "rsyslog is not installed, missing " << missing
                             << "; `make deps` installs rsyslog and rsyslog-relp";
        }
        ProductWorld::SetUp();
        if (HasFatalFailure()) return;
        m_out = m_root / "central-out";
        fs::create_directories(m_logs);
        m_port = FreePort();
        ASSERT_GT(m_port, 0);
    }

    void TearDown() override {
        if (HasFailure()) std::cerr << Diagnostics();
        m_endpoint.reset();
        m_central.reset();
        m_monitor.reset();
        ProductWorld::TearDown();
    }

    // A running "kxlog monitor" that has announced itself.
    void StartMonitor(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{KXLOG_BIN, "monitor"};
        args.insert(args.end(), extra.begin(), extra.end());
        m_monitor = std::make_unique<Child>(args, m_root / "monitor.out");
        ASSERT_TRUE(WaitFor([&] { return MonitorOutput().find("monitor started") != std::string::npos; }))
            << MonitorOutput();
    }
    std::string MonitorOutput() const { return ReadFile(m_root / "monitor.out"); }
    // SIGTERM; true when the monitor ended by itself with exit code 0.
    bool StopMonitor(int timeoutMs = kWaitMs) {
        const bool ok = kxtest::StopMonitor(*m_monitor, SIGTERM, timeoutMs);
        m_monitor.reset();
        return ok;
    }

    // The shipped rsyslog configuration.
    static fs::path Shipped() { return fs::path(KX_SOURCE_DIR) / "packaging/rsyslog"; }
    // A central rsyslogd writing into this test's output folder, and an
    // endpoint rsyslogd reading this test's log folder; the transport
    // between them is included next.
    void NewCentral() {
        m_central = std::make_unique<Rsyslogd>(m_root / "central");
        m_central->Include("kxlog-central.conf", Configure(Shipped() / "kxlog-central.conf",
                                                           {{"/var/log/wendrix-fleet/", m_out.string() + "/"}}));
    }
    void NewEndpoint() {
        m_endpoint = std::make_unique<Rsyslogd>(m_root / "endpoint");
        m_endpoint->Include("kxlog-endpoint.conf",
                            Configure(Shipped() / "kxlog-endpoint.conf",
                                      {{"/var/log/wendrix/", m_logs.string() + "/"},
                                       {"/usr/share/wendrix/rsyslog/kxlog.rulebase", (Shipped() / "kxlog.rulebase").string()}}));
    }
    // The two over plain RELP.
    void MakeCentral() {
        NewCentral();
        m_central->Include("kxlog-central-relp.conf", Configure(Shipped() / "kxlog-central-relp.conf",
                                                                {{"port=\"2514\"", "port=\"" + Port() + "\""}}));
    }
    void MakeEndpoint() {
        NewEndpoint();
        m_endpoint->Include("kxlog-forward.conf",
                            Configure(Shipped() / "kxlog-forward.conf",
                                      {{"target=\"central.example.net\" port=\"2514\"",
                                        "target=\"127.0.0.1\" port=\"" + Port() + "\""}}));
    }
    void StartCentral() {
        if (!m_central) MakeCentral();
        ASSERT_TRUE(m_central->Start());
        ASSERT_TRUE(WaitFor([&] { return Listening(m_port) || !m_central->Running(); }) && m_central->Running())
            << "central rsyslogd does not listen on " << m_port << ":\n" << m_central->Output();
    }
    void StartEndpoint() {
        if (!m_endpoint) MakeEndpoint();
        ASSERT_TRUE(m_endpoint->Start());
    }
    // The whole chain: central, endpoint, monitor.
    void StartChain(const std::vector<std::string>& monitorArgs = {}) {
        StartCentral();
        StartEndpoint();
        StartMonitor(monitorArgs);
    }

    std::vector<std::unique_ptr<Child>> StartWriters(int writers, int lines, long pauseUs = 0) {
        std::vector<std::unique_ptr<Child>> children;
        for (int w = 1; w <= writers; ++w)
            children.push_back(std::make_unique<Child>(
                std::vector<std::string>{FLEET_WRITER, std::to_string(w), std::to_string(lines), std::to_string(pauseUs)},
                m_root / "writers.out"));
        return children;
    }
    static void WaitWriters(std::vector<std::unique_ptr<Child>>& writers) {
        for (auto& w : writers) EXPECT_TRUE(ExitedWith(w->Wait(), 0)) << "writer " << w->Pid();
    }

    // The monitor starts the next file of a series on new data only: one
    // more statement, and a pause for the monitor to take it.
    void Poke() {
        Child poke({KXLOG_BIN, "write", "--level", "4", "poke"}, m_root / "writers.out");
        poke.Wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    bool PokeUntil(const std::function<bool()>& condition) {
        return WaitFor([&] {
            if (condition()) return true;
            Poke();
            return false;
        });
    }

    // The log files a FileSize=1 monitor has filled: the byte order mark and 1 KiB.
    // Files of the 1 KiB series that are finished: each ends at the last
    // line end that fits, so the next file's first line would not have fit.
    std::vector<fs::path> FullFiles() const {
        std::vector<fs::path> files;
        const std::vector<fs::path> all = LogFiles();  // in creation order
        for (size_t i = 0; i < all.size(); ++i) {
            const uintmax_t size = fs::file_size(all[i]);
            uintmax_t next = 0;
            if (i + 1 < all.size()) {
                const std::string body = kxtest::LogBody(kxtest::ReadFile(all[i + 1]));
                const size_t eol = body.find('\n');
                next = eol == std::string::npos ? body.size() : eol + 1;
            }
            if (size == 3u + 1024u || (next != 0 && size + next > 3u + 1024u)) files.push_back(all[i]);
        }
        return files;
    }

    std::vector<Json::Value> Central() const { return ReadCentral(m_out); }
    // Waits until every numbered line has arrived; the tally either way.
    Tally WaitForAll(int writers, int lines) const {
        Tally t;
        WaitFor([&] { return (t = Count(Central(), writers, lines)).missing == 0; }, kWaitMs, 200);
        return t;
    }

    // Reported with a test's result (and shown in its output).
    void Report(const std::string& key, size_t value) {
        RecordProperty(key, std::to_string(value));
        std::cout << "[ fleet    ] " << key << " = " << value << std::endl;
    }

    std::string Diagnostics() const {
        std::string d = "--- monitor:\n" + MonitorOutput();
        if (m_endpoint) d += "--- endpoint rsyslogd:\n" + m_endpoint->Output();
        if (m_central) d += "--- central rsyslogd:\n" + m_central->Output();
        return d;
    }

    std::string Port() const { return std::to_string(m_port); }

    fs::path m_out;
    int m_port = -1;
    std::unique_ptr<Child> m_monitor;
    std::unique_ptr<Rsyslogd> m_central;
    std::unique_ptr<Rsyslogd> m_endpoint;
};

}  // namespace fleet

#endif
