// The shared log buffer between processes (and threads): concurrent
// appenders with one draining reader, messages and the message lock across
// processes, and the section's life with its holders.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KernelObjects/NamedEvent.h"
#include "ShareLogTestSupport.h"
#include "platform/KernelObjects.h"
#include "support/HelperProcess.h"
#include "support/SequenceChecker.h"

using namespace KXLOGEX;
using sltest::kPrefix;

namespace {

// sharelog_child in a process of its own, its stdin and stdout on pipes.
class Child : public kxtest::HelperProcess {
public:
    // uid not -1: the helper runs as that user (and its group of the same number).
    explicit Child(const std::vector<std::string>& args, uid_t uid = static_cast<uid_t>(-1))
        : kxtest::HelperProcess(SHARELOG_CHILD, args, Options(uid)) {}

private:
    static kxtest::HelperOptions Options(uid_t uid) {
        kxtest::HelperOptions options;
        options.asUser = uid;
        options.replyTimeoutMs = 120000;  // two minutes for each answer
        return options;
    }
};

class ShareLogProcessTest : public sltest::ShareLogTest {
protected:
    sltest::RingProgress* MakeProgress() {
        m_hProgress = plat::CreateFileMapping(nullptr, 4096, u"Global\\KXShareLogTest_Progress");
        if (!m_hProgress) return nullptr;
        m_pProgress = plat::MapViewOfFile(m_hProgress);
        return static_cast<sltest::RingProgress*>(m_pProgress);
    }
    void TearDown() override {
        if (m_pProgress) plat::UnmapViewOfFile(m_pProgress);
        if (m_hProgress) plat::CloseHandle(m_hProgress);
        sltest::ShareLogTest::TearDown();
    }

    plat::HANDLE m_hProgress = nullptr;
    void* m_pProgress = nullptr;
};

constexpr unsigned kWriters = 4;
constexpr unsigned kRecordsPerWriter = 20000;  // ~14 MB in all: the ring wraps about seven times

struct DrainStats {
    unsigned reads = 0;      // chunks kept
    unsigned rereads = 0;    // chunks reaching past the test's own (conservative) bound of copied bytes
};

// Drains the ring as the monitor does, on "LogChange" or after a short wait,
// while the writers append, until done() says no more text will come and
// everything has been read.
template <class Done>
DrainStats Drain(CShareLogFile& log, sltest::RecordChecker& checker, sltest::RingProgress* progress, Done done) {
    DrainStats stats;
    plat::HANDLE hChange = GetNamedEvent(u"LogChange", kPrefix);
    EXPECT_NE(hChange, nullptr);
    std::vector<char> buf(kShareLogMaxIo);
    uint32_t pos = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    for (;;) {
        const uint32_t bound = sltest::CopiedBound(log, progress);
        uint32_t got = 0;
        log.Read(&pos, buf.data(), &got);
        // As the monitor does: consumed bytes go back to the writers.
        log.ReleaseUpTo(pos, pos);
        // Chunks that reach past what the test knows to be copied are kept:
        // the buffer itself must hand out only bytes whose copy has finished,
        // and the checker below finds any torn or unwritten byte.
        if (got && pos > bound) ++stats.rereads;
        if (got) {
            ++stats.reads;
            checker.Feed(buf.data(), got);
            __atomic_store_n(&progress->readPos, pos, __ATOMIC_SEQ_CST);
            if (!checker.FirstError().empty()) break;
            continue;
        }
        if (done() && pos == log.GetLogEnd()) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "reader gave up; records read: " << checker.Records();
            break;
        }
        if (hChange) plat::WaitForSingleObject(hChange, 5);
    }
    // Whatever happened, no writer may stay waiting for the reader.
    __atomic_store_n(&progress->readPos, 0xF0000000u, __ATOMIC_SEQ_CST);
    if (hChange) plat::CloseHandle(hChange);
    return stats;
}

TEST_F(ShareLogProcessTest, ManyProcessesAppendWhileOneReaderDrains) {
    sltest::RingProgress* progress = MakeProgress();
    ASSERT_NE(progress, nullptr);
    CShareLogFile log;
    log.Init(kPrefix);
    ASSERT_EQ(log.CreateImp(), 1);

    std::vector<std::unique_ptr<Child>> writers;
    for (unsigned id = 0; id < kWriters; ++id)
        writers.push_back(std::make_unique<Child>(
            std::vector<std::string>{"writer", std::to_string(id), std::to_string(kRecordsPerWriter)}));
    for (auto& w : writers) {
        ASSERT_GT(w->Pid(), 0);
        EXPECT_EQ(w->ReadLine(), "2");  // each opens the reader's buffer
    }

    sltest::RecordChecker checker(kWriters);
    std::vector<int> codes(kWriters, -1);
    DrainStats stats = Drain(log, checker, progress, [&] {
        bool all = true;
        for (unsigned i = 0; i < kWriters; ++i) all = writers[i]->Exited(&codes[i]) && all;
        return all;
    });
    if (!checker.FirstError().empty())
        for (auto& w : writers) w->Kill();
    for (unsigned i = 0; i < kWriters; ++i) EXPECT_EQ(writers[i]->Finish(), 0) << "writer " << i;

    EXPECT_EQ(checker.FirstError(), "");
    for (unsigned i = 0; i < kWriters; ++i) EXPECT_EQ(checker.Next(i), kRecordsPerWriter) << "writer " << i;
    EXPECT_TRUE(checker.Complete(kRecordsPerWriter));
    EXPECT_GT(log.GetLogEnd(), 4 * log.GetLogSize());  // the wrap was crossed many times
    EXPECT_EQ(Diag().CountPrefix("CShareLogFile::Read dwReadStart too small"), 0);
    RecordProperty("chunks", static_cast<int>(stats.reads));
    RecordProperty("rereads", static_cast<int>(stats.rereads));
    std::printf("chunks read: %u, of them past the test's conservative copied bound: %u\n", stats.reads,
                stats.rereads);
}

TEST_F(ShareLogProcessTest, ManyThreadsAppendThroughOneObjectWhileOneReaderDrains) {
    sltest::RingProgress* progress = MakeProgress();
    ASSERT_NE(progress, nullptr);
    CShareLogFile log;
    log.Init(kPrefix);
    ASSERT_EQ(log.CreateImp(), 1);
    const unsigned perThread = 5000;
    std::atomic<unsigned> finished{0};
    std::atomic<bool> refused{false};

    std::vector<std::thread> threads;
    for (unsigned id = 0; id < kWriters; ++id) {
        threads.emplace_back([&, id] {
            std::vector<char> record(kShareLogMaxIo);
            for (unsigned seq = 0; seq < perThread; ++seq) {
                size_t n = sltest::MakeRecord(id, seq, record.data(), record.size());
                if (!sltest::GuardedWrite(log, progress, id, record.data(), static_cast<uint32_t>(n))) refused = true;
            }
            ++finished;
        });
    }
    sltest::RecordChecker checker(kWriters);
    Drain(log, checker, progress, [&] { return finished.load() == kWriters; });
    for (auto& t : threads) t.join();

    EXPECT_FALSE(refused.load());
    EXPECT_EQ(checker.FirstError(), "");
    EXPECT_TRUE(checker.Complete(perThread));
}

TEST_F(ShareLogProcessTest, MessagesPostedByAnotherProcessReachTheReader) {
    CShareLogFile log;
    log.Init(kPrefix);
    ASSERT_EQ(log.CreateImp(), 1);
    Child poster({"post", "70"});
    EXPECT_EQ(poster.ReadLine(), "2");
    ASSERT_EQ(poster.Finish(), 0);

    ShareLogMessage m{};
    uint32_t cursor = 0;
    std::vector<uint32_t> seen;
    while (log.GetMessage(&m, &cursor) == 1) seen.push_back(m.dwParam1);
    ASSERT_EQ(seen.size(), 63u);
    EXPECT_EQ(seen.front(), 7u);
    EXPECT_EQ(seen.back(), 69u);
}

TEST_F(ShareLogProcessTest, ProcessOfAnotherUserUsesTheBuffer) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    // Only the test's own directory needs opening up; the object root and
    // the objects get their access from the library.
    ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
    CShareLogFile log;
    log.Init(kPrefix);
    ASSERT_EQ(log.CreateImp(), 1);

    Child other({"post", "3"}, 65534);  // nobody
    const std::string result = other.ReadLine();
    const int code = other.Finish();
    if (result.empty() && code == 127) GTEST_SKIP() << "the helper cannot be run by another user from this checkout";
    EXPECT_EQ(result, "2");
    ASSERT_EQ(code, 0);
    ShareLogMessage m{};
    uint32_t cursor = 0;
    int n = 0;
    while (log.GetMessage(&m, &cursor) == 1) ++n;
    EXPECT_EQ(n, 3);
}

TEST_F(ShareLogProcessTest, MessageLockHeldElsewhereDropsPostAndPeek) {
    CShareLogFile log;
    log.Init(kPrefix);
    ASSERT_EQ(log.CreateImp(), 1);
    ShareLogMessage before{SHARELOG_MSG_RESUME_LOG, 1, 2, 0};
    ASSERT_EQ(log.PostMessage(&before), 1);

    Child holder({"holdlock"});
    ASSERT_EQ(holder.ReadLine(), "2");
    ASSERT_EQ(holder.ReadLine(), "held");

    ShareLogMessage m{SHARELOG_MSG_DISPOSE_LOG, 5, 6, 7};
    EXPECT_EQ(log.PostMessage(&m), 0);
    EXPECT_EQ(Diag().Count(2, "CShareLogFile::PostMessage Lock failed!!"), 1);
    EXPECT_EQ(log.PeekMessage(&m), 0);
    EXPECT_EQ(Diag().Count(2, "CShareLogFile::PeekMessage Lock failed!!"), 1);
    uint32_t cursor = 0;
    EXPECT_EQ(log.GetMessage(&m, &cursor), 0);  // no waiting, no message
    EXPECT_EQ(cursor, 0u);
    EXPECT_EQ(log.GetHeader()->dwMsgCount, 1u);

    holder.Send("release");
    ASSERT_EQ(holder.ReadLine(), "released");
    ASSERT_EQ(log.GetMessage(&m, &cursor), 1);
    EXPECT_EQ(m.dwType, SHARELOG_MSG_RESUME_LOG);
    ShareLogMessage after{SHARELOG_MSG_DISPOSE_DUMP, 8, 9, 10};
    EXPECT_EQ(log.PostMessage(&after), 1);
    EXPECT_EQ(holder.Finish(), 0);
}

TEST_F(ShareLogProcessTest, BufferLivesWhileSomeProcessMapsIt) {
    {
        Child first({"hold"});
        ASSERT_EQ(first.ReadLine(), "1");  // the first process creates it
        ASSERT_EQ(first.ReadLine(), "written");
        CShareLogFile log;
        log.Init(kPrefix);
        ASSERT_EQ(log.CreateImp(), 2);
        EXPECT_EQ(log.GetLogEnd(), 7u);
        std::vector<char> buf(kShareLogMaxIo);
        uint32_t pos = 0, got = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (log.Read(&pos, buf.data(), &got) != 0 || got == 0) {
            if (std::chrono::steady_clock::now() > deadline) break;
            plat::Sleep(5);
        }
        EXPECT_EQ(std::string(buf.data(), got), "first\r\n");
        log.Close();
        first.Kill();  // the last holder dies without closing anything
    }
    CShareLogFile next;
    next.Init(kPrefix);
    EXPECT_EQ(next.CreateImp(), 1);
    EXPECT_EQ(next.GetLogEnd(), 0u);
}

}  // namespace

namespace {

// Numbered records from the chunks the reader gets, into the sequence
// checker (numbers from 1). A record cut short (its rest lost, the line
// ended by the reader) is counted as cut; anything else not whole is
// malformed.
class RecordFeed {
public:
    explicit RecordFeed(kxtest::SequenceChecker& checker) : m_checker(checker) {}
    void Feed(const char* data, size_t n) {
        m_carry.append(data, n);
        size_t pos = 0;
        for (size_t crlf; (crlf = m_carry.find("\r\n", pos)) != std::string::npos; pos = crlf + 2)
            Line(m_carry.substr(pos, crlf - pos));
        m_carry.erase(0, pos);
    }

private:
    void Line(const std::string& line) {
        unsigned id = 0, seq = 0;
        size_t payload = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "W%u %u %zu|%n", &id, &seq, &payload, &used) != 3 || used <= 0) {
            // Cut inside its head.
            if (!line.empty() && line[0] == 'W' && line.size() < 24 &&
                line.find_first_not_of("W0123456789 ") == std::string::npos) {
                ++m_cut;
                return;
            }
            return m_checker.AddMalformed(line.substr(0, 80));
        }
        if (line.size() > static_cast<size_t>(used) + payload)
            return m_checker.AddMalformed(line.substr(0, 80) + " (longer: " + std::to_string(line.size()) + ")");
        for (size_t i = 0; static_cast<size_t>(used) + i < line.size(); ++i)
            if (line[static_cast<size_t>(used) + i] != sltest::PayloadChar(id, seq, i))
                return m_checker.AddMalformed(line.substr(0, 80) + " (at " + std::to_string(i) + " of " +
                                              std::to_string(line.size()) + ": " +
                                              line.substr(static_cast<size_t>(used) + i, 40) + ")");
        if (line.size() < static_cast<size_t>(used) + payload) {
            ++m_cut;
            return;
        }
        m_checker.Add(static_cast<int>(id), 0, static_cast<long>(seq) + 1);
    }

public:
    long Cut() const { return m_cut; }

private:
    long m_cut = 0;

    kxtest::SequenceChecker& m_checker;
    std::string m_carry;
};

struct SlowCase {
    const char* what;
    unsigned pauseMs;  // in the middle of the slow record's copy
    bool handedOut;    // whether the slow record reaches the reader
};

}  // namespace

// A writer process preempted in the middle of its copy: its line is handed
// out late, after lines of other writers, while the reader watches it (3 s);
// beyond, its loss is said as a writer too slow, with its size.
TEST_F(ShareLogProcessTest, SlowWriterIsHandedOutLateOrItsLossSaid) {
    const SlowCase cases[] = {
        {"0.5 s", 500, true},
        {"2 s", 2000, true},
        {"4 s", 4000, false},
    };
    constexpr unsigned kSlowId = 2, kSlowRecords = 40, kSlowSeq = 20;
    char record[kShareLogMaxIo];
    const uint32_t slowSize = static_cast<uint32_t>(sltest::MakeRecord(kSlowId, kSlowSeq, record, sizeof(record)));
    for (const SlowCase& c : cases) {
        SCOPED_TRACE(c.what);
        CShareLogFile log;
        log.Init(kPrefix);
        ASSERT_GE(log.CreateImp(), 1);
        uint32_t pos = log.GetLogEnd();
        const unsigned others = c.pauseMs + 1000;  // records, about one a millisecond
        std::vector<std::unique_ptr<Child>> writers;
        for (unsigned id = 0; id < 2; ++id)
            writers.push_back(std::make_unique<Child>(
                std::vector<std::string>{"slow", std::to_string(id), std::to_string(others), "-1", "0"}));
        writers.push_back(std::make_unique<Child>(std::vector<std::string>{
            "slow", std::to_string(kSlowId), std::to_string(kSlowRecords), std::to_string(kSlowSeq),
            std::to_string(c.pauseMs)}));
        for (auto& w : writers) EXPECT_EQ(w->ReadLine(), "2");

        kxtest::SequenceChecker checker;
        RecordFeed feed(checker);
        ShareLogReadNote sum{};
        std::vector<char> buf(kShareLogMaxIo);
        auto exited = [&] {
            bool all = true;
            int code = 0;
            for (auto& w : writers) all = w->Exited(&code) && all;
            return all;
        };
        // Read on until the writers are done and the reader's watch is over.
        auto quietSince = std::chrono::steady_clock::now();
        const auto deadline = quietSince + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            uint32_t got = 0;
            ShareLogReadNote note{};
            log.ReadEx(&pos, buf.data(), kShareLogMaxIo, &got, &note);
            log.ReleaseUpTo(pos, pos);
            feed.Feed(buf.data(), got);
            sum.cbSkipped += note.cbSkipped;
            sum.cbAbandoned += note.cbAbandoned;
            sum.cbRecovered += note.cbRecovered;
            sum.cbTooSlow += note.cbTooSlow;
            if (!exited()) quietSince = std::chrono::steady_clock::now();
            if (std::chrono::steady_clock::now() - quietSince > std::chrono::milliseconds(3500)) break;
            if (got == 0) plat::Sleep(2);
        }
        for (auto& w : writers) EXPECT_EQ(w->Finish(), 0);

        EXPECT_EQ(checker.Malformed(), 0) << checker.FirstMalformed();
        EXPECT_EQ(checker.Repeated(), 0) << checker.FirstRepeated();
        EXPECT_EQ(checker.Missing(0, 0, others) + checker.Missing(1, 0, others), 0) << checker.FirstMissing();
        EXPECT_EQ(checker.Missing(kSlowId, 0, kSlowRecords), c.handedOut ? 0 : 1) << checker.FirstMissing();
        EXPECT_EQ(checker.Times(kSlowId, 0, kSlowSeq + 1), c.handedOut ? 1 : 0);
        EXPECT_EQ(sum.cbSkipped, 0u);
        EXPECT_GE(sum.cbAbandoned, slowSize);
        if (c.handedOut) {
            EXPECT_EQ(sum.cbRecovered, sum.cbAbandoned);  // everything given up came
            EXPECT_EQ(sum.cbTooSlow, 0u);
        } else {
            EXPECT_GE(sum.cbTooSlow, slowSize);  // said, with at least its own size
            EXPECT_EQ(sum.cbRecovered + sum.cbTooSlow, sum.cbAbandoned);
        }
    }
}

// Writer processes flooding the ring far faster than its reader drains it
// (the reader pauses as a monitor busy with its disk would): the reader is
// overtaken again and again, and still hands out no record twice; what it
// loses it says, within what was written.
TEST_F(ShareLogProcessTest, OverloadedReaderHandsOutNothingTwice) {
    constexpr unsigned kFlooders = 6, kRecords = 60000;
    CShareLogFile log;
    log.Init(kPrefix);
    ASSERT_EQ(log.CreateImp(), 1);
    std::vector<std::unique_ptr<Child>> writers;
    for (unsigned id = 0; id < kFlooders; ++id)
        writers.push_back(
            std::make_unique<Child>(std::vector<std::string>{"flood", std::to_string(id), std::to_string(kRecords)}));
    for (auto& w : writers) EXPECT_EQ(w->ReadLine(), "2");

    kxtest::SequenceChecker checker;
    RecordFeed feed(checker);
    uint64_t skipped = 0, abandoned = 0, read = 0, losses = 0;
    uint32_t pos = 0;
    std::vector<char> buf(kShareLogMaxIo);
    auto done = [&] {
        bool all = true;
        int code = 0;
        for (auto& w : writers) all = w->Exited(&code) && all;
        return all;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    unsigned rounds = 0;
    for (;;) {
        uint32_t got = 0;
        ShareLogReadNote note{};
        const uint32_t left = log.ReadEx(&pos, buf.data(), kShareLogMaxIo, &got, &note);
        // Released only now and then, as a monitor writing a file does (and
        // after its first read, from when it clears for the writers).
        if (++rounds % 16 == 1) log.ReleaseUpTo(pos, pos);
        if (rounds % 64 == 0) plat::Sleep(2);
        feed.Feed(buf.data(), got);
        read += got;
        skipped += note.cbSkipped;
        abandoned += note.cbAbandoned;
        if (note.cbSkipped || note.cbAbandoned) ++losses;
        if (got == 0 && left == 0 && done()) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "reader gave up";
            break;
        }
    }
    for (auto& w : writers) EXPECT_EQ(w->Finish(), 0);
    EXPECT_EQ(checker.Repeated(), 0) << checker.FirstRepeated();
    // A record is cut (its rest lost, the line ended) or torn (old text of
    // a lap the reader never read showing through around a loss) only where
    // a loss was said: at most one at each end of each.
    EXPECT_LE(feed.Cut() + checker.Malformed(), 2 * static_cast<long>(losses)) << checker.FirstMalformed();
    RecordProperty("torn", static_cast<int>(checker.Malformed()));
    EXPECT_GT(skipped, 0u);  // it was overtaken
    // What was lost is no more than what the writers wrote beyond what came
    // (besides the CR LF ending each cut record).
    EXPECT_LE(read + skipped, static_cast<uint64_t>(log.GetLogEnd()) + 2 * losses);
    std::printf("overload: %ld records read of %u, %ld cut, %ld torn, %llu losses said, %llu bytes skipped, "
                "%llu abandoned\n",
                checker.Lines(), kFlooders * kRecords, feed.Cut(), checker.Malformed(),
                static_cast<unsigned long long>(losses),
                static_cast<unsigned long long>(skipped), static_cast<unsigned long long>(abandoned));
}
