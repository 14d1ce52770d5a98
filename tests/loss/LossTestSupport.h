// The loss tests' world: writer processes logging numbered lines, and the
// sequence checker that reads every log file.
#ifndef TESTS_LOSS_LOSSTESTSUPPORT_H
#define TESTS_LOSS_LOSSTESTSUPPORT_H

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "LogFile/LineCheck.h"
#include "MonitorTestSupport.h"
#include "support/LossLines.h"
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
    std::string firstMissing;
    long deleted = 0;  // in files the folder deleted (see Check)
    std::string Text() const {
        return "lines " + std::to_string(lines) + ", lost " + std::to_string(lost) + ", repeated " +
               std::to_string(repeated) + ", torn " + std::to_string(torn) + ", loss notes " +
               std::to_string(lossNotes);
    }
};

// What the files hold beyond the numbered lines.
struct FileFacts {
    long badLines = 0;         // not valid UTF-8 or not starting with a header form (or TAB)
    uint64_t notedBytes = 0;   // the amounts the loss lines name
    uint64_t textBytes = 0;    // bytes of the files' lines other than loss lines
    long cutAtFileEnd = 0;     // files that end inside a line (the next file has its rest)
    std::string firstBad;
    std::map<std::string, long> causes;  // loss lines per cause
};

inline bool ValidUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        int n = c < 0x80 ? 0 : c >= 0xC2 && c < 0xE0 ? 1 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xF0 && c < 0xF5 ? 3 : -1;
        if (n < 0 || c == 0) return false;
        ++i;
        for (int k = 0; k < n; ++k, ++i)
            if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return false;
    }
    return true;
}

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
    // bBeforeKept: the folder deleted its oldest files; lines below the
    // lowest number kept of a stream are counted apart (c.deleted).
    Counts Check(const std::set<int>& ids = {}, bool bBeforeKept = false) const {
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
                long missing = seen.Missing(w.id, t, expected);
                if (bBeforeKept) {
                    long lowest = 0;
                    for (long n = 1; n <= expected && lowest == 0; ++n)
                        if (seen.Times(w.id, t, n)) lowest = n;
                    const long before = lowest ? lowest - 1 : expected;
                    c.deleted += before;
                    missing -= before;
                }
                c.lost += missing;
                c.repeated += seen.Repeated(w.id, t);
            }
        }
        c.firstMissing = seen.FirstMissing();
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

    FileFacts Facts() const {
        FileFacts f;
        // The files of a series in order: a line the size cut at a file's
        // end goes on at the next file's start (counted in cutAtFileEnd).
        std::string carry;
        const std::vector<fs::path> files = LogFiles();
        for (size_t fi = 0; fi < files.size(); ++fi) {
            std::string text = ReadFile(files[fi]);
            if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
            if (!carry.empty()) {
                text.insert(0, carry);
                carry.clear();
            }
            size_t at = 0;
            std::string prev;
            while (at < text.size()) {
                size_t nl = text.find('\n', at);
                const size_t end = nl == std::string::npos ? text.size() : nl + 1;
                const std::string line = text.substr(at, end - at);
                at = end;
                if (nl == std::string::npos && fi + 1 < files.size()) {
                    ++f.cutAtFileEnd;
                    carry = line;
                    break;
                }
                const auto* p = reinterpret_cast<const unsigned char*>(line.data());
                const bool header = !line.empty() && (line[0] == '\t' ||
                                                      KXLOGEX::CLineCheck::CheckHeader(
                                                          p, static_cast<uint32_t>(std::min<size_t>(line.size(), 64))) ==
                                                          KXLOGEX::CLineCheck::Verdict::kYes);
                if (!header || !ValidUtf8(line) || nl == std::string::npos) {
                    if (f.badLines++ == 0)
                        f.firstBad = "at file offset " + std::to_string(at - line.size() + 3) + " after \"" +
                                     prev.substr(0, 100) + " ... " + prev.substr(prev.size() > 60 ? prev.size() - 60 : 0) +
                                     "\" (" + std::to_string(prev.size()) + " bytes): \"" + line.substr(0, 200) +
                                     "\" (" + std::to_string(line.size()) + " bytes)";
                }
                prev = line;
                kxtest::LossLine note;
                if (kxtest::ParseLossLine(line, &note)) {
                    f.notedBytes += note.bytes;
                    ++f.causes[note.cause];
                } else {
                    f.textBytes += line.size();
                }
            }
        }
        return f;
    }
    // The shortest numbered line in the files: a missing line was at least
    // this long.
    size_t ShortestLine() const {
        size_t shortest = 0;
        for (const std::string& l : SplitLines(AllLogText()))
            if (l.find("LW p") != std::string::npos && (shortest == 0 || l.size() + 1 < shortest)) shortest = l.size() + 1;
        return shortest;
    }

    // The soak (LossTest.cpp).
    void RunSoak(int seconds, long rate, unsigned seed);

    int m_nextId = 1;
    // A deque: the Writer& that StartWriter returns stays valid while more
    // writers start.
    std::deque<Writer> m_writers;
};

}  // namespace losstest

#endif
