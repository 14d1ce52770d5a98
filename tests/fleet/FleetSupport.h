// Pieces of the fleet tests: real child processes that are always killed
// and reaped, writing to a file of the test's, an endpoint and a central
// rsyslogd of the test's own (configuration built from the shipped files,
// own work directory, own ports on 127.0.0.1), and a reader of the central
// JSON lines that counts numbered lines.
#ifndef TESTS_FLEET_FLEETSUPPORT_H
#define TESTS_FLEET_FLEETSUPPORT_H

#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/Files.h"
#include "support/HelperProcess.h"
#include "support/Loopback.h"
#include "support/SequenceChecker.h"
#include "support/Waiting.h"

namespace fleet {

namespace fs = std::filesystem;

// Generous: the tests run on a loaded two-core machine, under sanitizers too.
constexpr int kWaitMs = 90000;

using kxtest::ExitedWith;
using kxtest::FreePort;
using kxtest::Listening;
using kxtest::ReadFile;
using kxtest::WriteFile;

// Polls until the condition holds (see support/Waiting.h), with the fleet's bound.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = kWaitMs, int pollMs = 50) {
    return kxtest::WaitFor(condition, timeoutMs, pollMs);
}

// A child process; its standard output and error are appended to a file.
class Child : public kxtest::HelperProcess {
public:
    Child(const std::vector<std::string>& args, const fs::path& output)
        : HelperProcess(args.at(0), std::vector<std::string>(args.begin() + 1, args.end()), Options(output)) {}
    // The wait status, or -1 when it did not end in time (it is then killed).
    int Wait(int timeoutMs = kWaitMs) { return HelperProcess::Wait(timeoutMs); }

private:
    static kxtest::HelperOptions Options(const fs::path& output) {
        kxtest::HelperOptions options;
        options.outputFile = output.string();
        return options;
    }
};

constexpr const char* kRsyslogd = "/usr/sbin/rsyslogd";

// Empty when rsyslogd and the modules the fleet needs are installed, else
// what is missing.
inline std::string MissingRsyslog() {
    if (::access(kRsyslogd, X_OK) != 0) return "rsyslogd (Debian package rsyslog)";
    const fs::path modules = "/usr/lib/x86_64-linux-gnu/rsyslog";
    std::error_code ec;
    fs::path dir = modules;
    if (!fs::exists(dir / "imfile.so", ec)) {
        // Another architecture: find the module folder next to imfile.
        for (const char* d : {"/usr/lib/aarch64-linux-gnu/rsyslog", "/usr/lib/rsyslog"})
            if (fs::exists(fs::path(d) / "imfile.so", ec)) dir = d;
    }
    for (const char* m : {"imfile.so", "mmnormalize.so", "mmjsonparse.so"})
        if (!fs::exists(dir / m, ec)) return std::string(m) + " (Debian package rsyslog)";
    for (const char* m : {"omrelp.so", "imrelp.so"})
        if (!fs::exists(dir / m, ec)) return std::string(m) + " (Debian package rsyslog-relp)";
    return std::string();
}

// The text of a shipped configuration file with site settings replaced;
// each replaced text must occur in the file, so that a changed file fails
// the test rather than silently testing something else.
inline std::string Configure(const fs::path& shipped, const std::vector<std::pair<std::string, std::string>>& edits) {
    std::string text = ReadFile(shipped);
    EXPECT_FALSE(text.empty()) << "cannot read " << shipped;
    for (const auto& [from, to] : edits) {
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << "\"" << from << "\" is not in " << shipped;
        while (at != std::string::npos) {
            text.replace(at, from.size(), to);
            at = text.find(from, at + to.size());
        }
    }
    return text;
}

// One rsyslogd of the test: its folder holds rsyslog.conf, the included
// files, the work directory (state files, queues), the pid file and what
// the daemon prints.
class Rsyslogd {
public:
    explicit Rsyslogd(fs::path dir) : m_dir(std::move(dir)) {
        fs::create_directories(m_dir / "work");
    }
    ~Rsyslogd() { Kill(); }

    const fs::path& Dir() const { return m_dir; }
    // Adds an included file; Start() includes them in this order.
    void Include(const std::string& name, const std::string& text) {
        WriteFile(m_dir / name, text);
        m_includes.push_back(name);
    }
    // Writes rsyslog.conf (once) and starts the daemon in the foreground.
    bool Start() {
        if (!fs::exists(m_dir / "rsyslog.conf")) {
            std::string conf = "global(workDirectory=\"" + (m_dir / "work").string() + "\")\n";
            for (const std::string& name : m_includes) conf += "include(file=\"" + (m_dir / name).string() + "\")\n";
            WriteFile(m_dir / "rsyslog.conf", conf);
        }
        std::error_code ec;
        fs::remove(m_dir / "rsyslogd.pid", ec);
        m_child = std::make_unique<Child>(
            std::vector<std::string>{kRsyslogd, "-n", "-f", (m_dir / "rsyslog.conf").string(), "-i",
                                     (m_dir / "rsyslogd.pid").string()},
            m_dir / "rsyslogd.out");
        return m_child->Pid() > 0;
    }
    void Signal(int sig) {
        if (m_child) m_child->Signal(sig);
    }
    // SIGTERM and wait: rsyslogd saves its queues and read positions.
    bool Stop() {
        if (!m_child) return true;
        m_child->Signal(SIGTERM);
        const int status = m_child->Wait();
        m_child.reset();
        return ExitedWith(status, 0);
    }
    void Kill() {
        if (!m_child) return;
        m_child->Signal(SIGKILL);
        m_child->Wait();
        m_child.reset();
    }
    bool Running() { return m_child && m_child->Running(); }
    std::string Output() const { return ReadFile(m_dir / "rsyslogd.out"); }

private:
    fs::path m_dir;
    std::vector<std::string> m_includes;
    std::unique_ptr<Child> m_child;
};

// Every JSON object of the central output (all files below the folder).
inline std::vector<Json::Value> ReadCentral(const fs::path& out) {
    std::vector<Json::Value> records;
    std::error_code ec;
    if (!fs::exists(out, ec)) return records;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (const auto& e : fs::recursive_directory_iterator(out, ec)) {
        if (!e.is_regular_file()) continue;
        std::istringstream in(ReadFile(e.path()));
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            Json::Value v;
            std::string error;
            if (reader->parse(line.data(), line.data() + line.size(), &v, &error)) records.push_back(v);
            else records.push_back(Json::Value("unparsable: " + line));
        }
    }
    return records;
}

// A numbered line "fleet ID N T" of fleet_writer, from a record's message.
struct Numbered {
    int id = 0;
    int n = 0;
    unsigned long long ns = 0;
};
inline bool ParseNumbered(const std::string& msg, Numbered& out) {
    char tail = 0;
    return std::sscanf(msg.c_str(), "fleet %d %d %llu%c", &out.id, &out.n, &out.ns, &tail) == 3;
}

// What arrived of writers 1..writers with lines 1..lines each.
struct Tally {
    kxtest::SequenceChecker seen;  // writer, thread 0, line
    size_t records = 0;
    size_t raw = 0;          // records without a parsed header
    size_t duplicates = 0;   // arrivals beyond the first
    size_t missing = 0;
    std::string firstMissing;
    size_t Whole() const { return seen.Distinct(); }
};
inline Tally Count(const std::vector<Json::Value>& records, int writers, int lines) {
    Tally t;
    t.records = records.size();
    for (const Json::Value& r : records) {
        if (!r.isObject() || !r.isMember("msg")) {
            ++t.raw;
            continue;
        }
        Numbered n;
        if (ParseNumbered(r["msg"].asString(), n)) t.seen.Add(n.id, 0, n.n);
    }
    t.duplicates = static_cast<size_t>(t.seen.Repeated());
    t.missing = static_cast<size_t>(t.seen.Missing(writers, 1, lines, 0));
    t.firstMissing = t.seen.FirstMissing();
    return t;
}

}  // namespace fleet

#endif
