// The loss tests' world: writer processes logging numbered lines, and the
// sequence checker that reads every log file.
#ifndef TESTS_LOSS_LOSSTESTSUPPORT_H
#define TESTS_LOSS_LOSSTESTSUPPORT_H

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "MonitorTestSupport.h"
#include "support/SequenceChecker.h"

namespace losstest {

using namespace montest;
using kxtest::SleepMs;

struct Counts {
    long lines = 0;      // numbered lines found
    long lost = 0;       // missing below a thread's last accepted (or, killed, last seen) number
    long repeated = 0;   // found more than once
    long torn = 0;       // numbered lines that are not whole
    long lossNotes = 0;  // lines in which the monitor says text was lost
    std::string firstTorn;
    std::string Text() const {
        return "lines " + std::to_string(lines) + ", lost " + std::to_string(lost) + ", repeated " +
               std::to_string(repeated) + ", torn " + std::to_string(torn) + ", loss notes " +
               std::to_string(lossNotes);
    }
};

struct Writer {
    int id = 0;
    int threads = 0;
    std::unique_ptr<HelperProcess> process;
    bool killed = false;
    std::map<int, long> accepted;  // thread -> lines accepted (writers that finished)
};

class LossTest : public MonitorWorld {
protected:
    // A writer that has mapped the ring and starts logging.
    // pad: characters in front of each line's number (long lines).
    Writer& StartWriter(int threads, long count, long rate, int pad = 0) {
        Writer w;
        w.id = m_nextId++;
        w.threads = threads;
        w.process = kxtest::Spawn(
            {LOSS_WRITER, std::to_string(w.id), std::to_string(threads), std::to_string(count), std::to_string(rate),
             std::to_string(pad)});
        EXPECT_EQ(w.process->ReadLine(), "ready") << "writer " << w.id;
        m_writers.push_back(std::move(w));
        return m_writers.back();
    }
    void Kill(Writer& w) {
        w.process->Signal(SIGKILL);
        w.process->Wait();
        w.killed = true;
    }
    // Waits for a writer to end and takes its accepted counts.
    void Finish(Writer& w) {
        const std::string out = w.process->ReadToEnd();
        EXPECT_TRUE(ExitedWith(w.process->Wait(), 0)) << "writer " << w.id;
        std::istringstream in(out);
        for (std::string word; in >> word;) {
            if (word != "accepted") continue;
            int id = 0, t = 0;
            long n = 0;
            in >> id >> t >> n;
            w.accepted[t] = n;
        }
        EXPECT_EQ(static_cast<int>(w.accepted.size()), w.threads) << out;
    }
    void FinishAll() {
        for (Writer& w : m_writers)
            if (!w.killed && w.accepted.empty()) Finish(w);
    }

    // Counts over every log file; with ids, only those writers' lines are
    // counted as lost or repeated.
    Counts Check(const std::set<int>& ids = {}) const {
        Counts c;
        kxtest::SequenceChecker seen;
        static const std::regex kLine(R"(LW p(\d+) t(\d+) n(\d+)$)");
        // The files of a series in order: a line cut at a file's end goes on
        // in the next file.
        for (const std::string& line : SplitLines(AllLogText())) {
            const size_t at = line.find("LW p");
            if (at == std::string::npos) {
                if (line.find("bytes of log text lost") != std::string::npos) ++c.lossNotes;
                continue;
            }
            std::smatch m;
            if (line.find("LW p", at + 1) != std::string::npos || !std::regex_search(line, m, kLine)) {
                seen.AddMalformed(line);
                continue;
            }
            seen.Add(std::stoi(m[1]), std::stoi(m[2]), std::stol(m[3]));
        }
        c.lines = seen.Lines();
        c.torn = seen.Malformed();
        c.firstTorn = seen.FirstMalformed();
        for (const Writer& w : m_writers) {
            if (!ids.empty() && !ids.count(w.id)) continue;
            for (int t = 0; t < w.threads; ++t) {
                long expected = 0;
                if (!w.killed) {
                    const auto a = w.accepted.find(t);
                    expected = a == w.accepted.end() ? 0 : a->second;
                } else {
                    expected = seen.Highest(w.id, t);
                }
                c.lost += seen.Missing(w.id, t, expected);
                c.repeated += seen.Repeated(w.id, t);
            }
        }
        return c;
    }
    // Checks until nothing is missing any more (the monitor is still
    // draining) or the wait runs out.
    Counts CheckWhenDrained(int timeoutMs = 60000, const std::set<int>& ids = {}) {
        Counts c;
        WaitFor(
            [&] {
                c = Check(ids);
                return c.lost == 0;
            },
            timeoutMs);
        return c;
    }

    int m_nextId = 1;
    std::vector<Writer> m_writers;
};

}  // namespace losstest

#endif
