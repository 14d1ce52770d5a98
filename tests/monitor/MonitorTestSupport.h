// Pieces of the end-to-end tests: a private product world per test (see
// support/ProductWorld.h), the monitors and "kxlog" runs of the tests, and
// the test extension's report file.
#ifndef TESTS_MONITOR_MONITORTESTSUPPORT_H
#define TESTS_MONITOR_MONITORTESTSUPPORT_H

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/Files.h"
#include "support/HelperProcess.h"
#include "support/LogFolder.h"
#include "support/MonitorProcess.h"
#include "support/ProductWorld.h"
#include "support/RunChild.h"
#include "support/SequenceChecker.h"
#include "support/Waiting.h"

namespace montest {

namespace fs = std::filesystem;

using kxtest::ChildResult;
using kxtest::ExitedWith;
using kxtest::HelperProcess;
using kxtest::kWaitMs;
using kxtest::LogBody;
using kxtest::ReadFile;
using kxtest::SplitLines;
using kxtest::StopMonitor;
using kxtest::WaitFor;
using kxtest::WriteFile;

// A numbered line of the writer helpers ("writer W line N").
inline const std::regex kWriterLine(
    R"(^\[ INFO\]\[\d{2}:\d{2}:\d{2}\.\d{3}\]\[[^\]]+\]\[[^\]]+\]: +writer (\d+) line (\d+)$)");

// Every line that carries a writer's number must be whole and well formed;
// each is added to the checker as writer W, thread 0, number N (and, with
// order, to that writer's numbers in the order of the text).
inline kxtest::SequenceChecker CountWriterLines(const std::string& text,
                                                std::map<int, std::vector<long>>* order = nullptr) {
    kxtest::SequenceChecker seen;
    for (const std::string& line : SplitLines(text)) {
        if (line.find("writer ") == std::string::npos || line.find(" line ") == std::string::npos) continue;
        std::smatch m;
        if (!std::regex_match(line, m, kWriterLine)) {
            seen.AddMalformed(line);
            continue;
        }
        seen.Add(std::stoi(m[1]), 0, std::stol(m[2]));
        if (order) (*order)[std::stoi(m[1])].push_back(std::stol(m[2]));
    }
    return seen;
}

// Runs a child to its end (environment as it is) and collects its output.
inline ChildResult RunPlain(const std::vector<std::string>& args) {
    return kxtest::RunChild(args, kxtest::RunOptions::Plain());
}

// One test's private world. The children inherit the settings.
class MonitorWorld : public kxtest::ProductWorld {
protected:
    MonitorWorld() : ProductWorld("/tmp/kxmon-test-") {}

    void SetUp() override {
        ProductWorld::SetUp();
        m_report = m_root / "report.txt";
    }

    std::vector<std::string> Kxlog(std::vector<std::string> args) const {
        args.insert(args.begin(), KXLOG_BIN);
        return args;
    }
    // A running "kxlog monitor" that has announced itself.
    std::unique_ptr<HelperProcess> StartMonitor(const std::string& token = "1") {
        auto p = kxtest::StartMonitor(Kxlog({"monitor", "--token", token}));
        const std::string dir = p->ReadLine();
        EXPECT_EQ(dir, "log directory: " + m_logs.string() + "/");
        return p;
    }
    // A running monitor with the reporting test extension.
    std::unique_ptr<HelperProcess> StartReportingMonitor() {
        return kxtest::StartMonitor({MONITOR_EXT_HELPER, "Global\\Ondrevel{A70D9820-8CAC-4a7d-BE89-93C635017BBC}",
                                     m_product.string(), m_report.string()});
    }
    ChildResult Write(const std::string& message, std::vector<std::string> options = {}) {
        options.insert(options.begin(), "write");
        options.push_back(message);
        return RunPlain(Kxlog(options));
    }

    std::vector<std::string> Reports() const {
        std::vector<std::string> lines;
        std::istringstream in(ReadFile(m_report));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    std::map<std::string, std::string> Status() const {
        std::map<std::string, std::string> fields;
        std::istringstream in(RunPlain(Kxlog({"status"})).out);
        for (std::string l; std::getline(in, l);) {
            const size_t eq = l.find('=');
            if (eq != std::string::npos) fields[l.substr(0, eq)] = l.substr(eq + 1);
        }
        return fields;
    }

    // Waits until KXLogEx.ini records the finished task: CompleteFlag=flag
    // and its CompleteTime; the file's text at the end either way.
    bool WaitForTaskRecord(const std::string& flag, std::string* ini) const {
        static const std::regex kCompleteTime(R"(CompleteTime=\d{4}\.\d{2}\.\d{2}-\d{2}:\d{2})");
        return WaitFor([&] {
            *ini = Config();
            return ini->find("CompleteFlag=" + flag) != std::string::npos && std::regex_search(*ini, kCompleteTime);
        });
    }

    fs::path m_report;
};

}  // namespace montest

#endif
