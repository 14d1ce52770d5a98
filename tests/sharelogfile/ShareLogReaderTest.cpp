// The ring's reader on its own: the late hand-out of a slow writer's line,
// the clearing ahead of the writers, the header repair, and loss amounts
// that stay within the ring when another user moves the end.
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "ShareLogTestSupport.h"
#include "support/SequenceChecker.h"

using namespace KXLOGEX;
using sltest::kPrefix;

namespace {

class ShareLogReaderTest : public sltest::ShareLogTest {
protected:
    void SetUp() override {
        sltest::ShareLogTest::SetUp();
        if (HasFatalFailure()) return;
        m_log.Init(kPrefix);
        ASSERT_EQ(m_log.CreateImp(), 1);
    }
    unsigned char* Ring() { return reinterpret_cast<unsigned char*>(m_log.GetHeader()) + kShareLogLogOffset; }
    // A write reserved by hand, of which only the first cbCopied bytes are
    // copied yet (a writer preempted in its copy).
    uint32_t Reserve(const std::string& text, uint32_t cbCopied) {
        uint32_t old = ShareWord::PeekEnd(m_log.GetHeader());
        while (!ShareWord::ReserveEnd(m_log.GetHeader(), &old, old + static_cast<uint32_t>(text.size()))) {
        }
        std::memcpy(Ring() + old % m_log.GetLogSize(), text.data(), cbCopied);
        return old;
    }
    void FinishCopy(uint32_t pos, const std::string& text, uint32_t cbCopied) {
        std::memcpy(Ring() + pos % m_log.GetLogSize() + cbCopied, text.data() + cbCopied, text.size() - cbCopied - 1);
        ShareWord::StoreLastByte(Ring() + (pos + text.size() - 1) % m_log.GetLogSize(), text.back());
    }
    // One round of the monitor: read everything there is, release it.
    void Drain(std::string* out, ShareLogReadNote* sum) {
        std::vector<char> buf(kShareLogMaxIo);
        for (int i = 0; i < 64; ++i) {
            uint32_t got = 0;
            ShareLogReadNote note{};
            const uint32_t left = m_log.ReadEx(&m_pos, buf.data(), kShareLogMaxIo, &got, &note);
            out->append(buf.data(), got);
            sum->cbSkipped += note.cbSkipped;
            sum->cbAbandoned += note.cbAbandoned;
            sum->cbRecovered += note.cbRecovered;
            sum->cbTooSlow += note.cbTooSlow;
            m_log.ReleaseUpTo(m_pos, m_pos);
            if (got == 0 && left == 0 && note.cbAbandoned == 0 && note.cbRecovered == 0) break;
        }
    }
    // Drains every 5 ms for ms milliseconds.
    void DrainFor(uint32_t ms, std::string* out, ShareLogReadNote* sum) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            Drain(out, sum);
            plat::Sleep(5);
        } while (std::chrono::steady_clock::now() < until);
    }
    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    CShareLogFile m_log;
    uint32_t m_pos = 0;
};

struct LateCase {
    const char* what;
    uint32_t finishMs;  // when the slow writer finishes its copy, after it reserved
    bool handedOut;     // whether its line reaches the reader
};

TEST_F(ShareLogReaderTest, GivenUpWriteThatFinishesWithinTheWatchIsHandedOutLate) {
    const LateCase cases[] = {
        {"finishes at 300 ms", 300, true},
        {"finishes at 2 s", 2000, true},
        {"finishes after the watch (3 s)", 3600, false},
    };
    for (const LateCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string slow = std::string("slow line of ") + c.what + "\r\n";
        const std::string before = "line before\r\n", after = "line after\r\n";
        ASSERT_EQ(m_log.Write(before.data(), static_cast<uint32_t>(before.size())), before.size());
        const auto reserved = std::chrono::steady_clock::now();
        const uint32_t at = Reserve(slow, 7);
        ASSERT_EQ(m_log.Write(after.data(), static_cast<uint32_t>(after.size())), after.size());

        std::string out;
        ShareLogReadNote sum{};
        DrainFor(c.finishMs - 50, &out, &sum);
        // Given up after the dead-writer wait; the lines around it go on.
        EXPECT_EQ(sum.cbAbandoned, slow.size());
        EXPECT_EQ(Count(out, before), 1u);
        EXPECT_EQ(Count(out, after), 1u);
        EXPECT_EQ(Count(out, "slow line"), 0u);
        while (std::chrono::steady_clock::now() < reserved + std::chrono::milliseconds(c.finishMs)) plat::Sleep(1);
        FinishCopy(at, slow, 7);
        DrainFor(300, &out, &sum);

        EXPECT_EQ(Count(out, slow), c.handedOut ? 1u : 0u);
        EXPECT_EQ(sum.cbRecovered, c.handedOut ? slow.size() : 0u);
        // Lost for good: said as a writer too slow, with its true size.
        EXPECT_EQ(sum.cbTooSlow, c.handedOut ? 0u : slow.size());
        EXPECT_EQ(sum.cbSkipped, 0u);
    }
}

struct AheadCase {
    const char* what;
    int32_t fromEnd;  // where a byte is scribbled, relative to the end
    bool cleared;
};

TEST_F(ShareLogReaderTest, ClearAheadZeroesScribbledBytesOnlyWhereWritersAreNotNear) {
    const uint32_t ring = kShareLogLogSize;
    const AheadCase cases[] = {
        {"nothing scribbled", 0, false},
        {"a ring half ahead of the writers", static_cast<int32_t>(ring / 2), true},
        {"just past the margin", static_cast<int32_t>(ring / 8 + 4096), true},
        {"within the margin of the writers", static_cast<int32_t>(ring / 16), false},
        {"in the consumed text kept behind the reader", -static_cast<int32_t>(ring / 32), false},
    };
    // Before the reader has released anything it knows no cleared bytes.
    EXPECT_EQ(m_log.ClearAhead(), 0u);
    const std::string line = "some line\r\n";
    for (int i = 0; i < 1000; ++i) m_log.Write(line.data(), static_cast<uint32_t>(line.size()));
    std::string out;
    ShareLogReadNote sum{};
    Drain(&out, &sum);
    ASSERT_EQ(m_pos, m_log.GetLogEnd());
    for (const AheadCase& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned char* p = Ring() + (m_log.GetLogEnd() + static_cast<uint32_t>(c.fromEnd)) % ring;
        const unsigned char saved = *p;
        if (c.fromEnd != 0) *p = 'S';
        const uint32_t cleared = m_log.ClearAhead();
        if (c.cleared) {
            EXPECT_GT(cleared, 0u);
            EXPECT_LE(cleared, 4096u);  // the block holding the byte
            EXPECT_EQ(*p, 0);
        } else {
            EXPECT_EQ(cleared, 0u);
            if (c.fromEnd != 0) {
                EXPECT_EQ(*p, 'S');
            }
        }
        *p = saved;  // as it was
    }
}

struct RepairCase {
    const char* what;
    size_t offset;      // of the word in the header
    uint32_t value;     // scribbled there
    bool repaired;      // whether RepairHeader writes it back
};

TEST_F(ShareLogReaderTest, RepairHeaderWritesBackOnlyTheCheckedGeometry) {
    const RepairCase cases[] = {
        {"header size", offsetof(ShareLogHeader, dwHeaderSize), 0, true},
        {"total size", offsetof(ShareLogHeader, dwTotalSize), 0x7FFFFF00, true},
        {"ring size", offsetof(ShareLogHeader, dwLogSize), 0x100, true},
        {"ring offset", offsetof(ShareLogHeader, dwLogOffset), 0xFFFFFF00, true},
        {"message area size", offsetof(ShareLogHeader, dwMsgSize), 0x12345678, true},
        {"message area offset", offsetof(ShareLogHeader, dwMsgOffset), 0, true},
        {"the end (the writers' word)", offsetof(ShareLogHeader, dwLogEnd), 0x1234, false},
        {"the message count", offsetof(ShareLogHeader, dwMsgCount), 77, false},
        {"the wake-up word", offsetof(ShareLogHeader, dwWakeAt), 5, false},
    };
    EXPECT_FALSE(m_log.RepairHeader());  // nothing changed
    const ShareLogHeader checked = m_log.GetHeaderCopy();
    for (const RepairCase& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned char* base = reinterpret_cast<unsigned char*>(m_log.GetHeader());
        uint32_t saved;
        std::memcpy(&saved, base + c.offset, 4);
        std::memcpy(base + c.offset, &c.value, 4);
        EXPECT_EQ(m_log.RepairHeader(), c.repaired);
        uint32_t now;
        std::memcpy(&now, base + c.offset, 4);
        EXPECT_EQ(now, c.repaired ? saved : c.value);
        EXPECT_FALSE(m_log.RepairHeader());  // once is enough
        std::memcpy(base + c.offset, &saved, 4);
        // A process mapping the buffer now passes the check.
        CShareLogFile later;
        later.Init(kPrefix);
        EXPECT_EQ(later.CreateImp(), 2);
        EXPECT_EQ(std::memcmp(&later.GetHeaderCopy().dwLogSize, &checked.dwLogSize, 8), 0);
    }
}

struct FarEndCase {
    const char* what;
    uint32_t end;  // what another user writes into the end word
};

// At most one ring, and the rest of the line the reader lands in.
TEST_F(ShareLogReaderTest, EndMovedFarByAnotherUserCountsAtMostOneRingLost) {
    const FarEndCase cases[] = {
        {"near the top of the counter", 0xFFFFFF00u},
        {"half the counter ahead", 0x80000000u},
        {"a quarter and a bit ahead", 0x40100000u},
    };
    const std::string line = "honest line\r\n";
    const uint32_t most = m_log.GetLogSize() + kShareLogMaxIo;
    for (const FarEndCase& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(m_log.Write(line.data(), static_cast<uint32_t>(line.size())), line.size());
        std::string out;
        ShareLogReadNote sum{};
        Drain(&out, &sum);
        __atomic_store_n(&m_log.GetHeader()->dwLogEnd, m_pos + c.end, __ATOMIC_SEQ_CST);
        DrainFor(250, &out, &sum);
        EXPECT_LE(sum.cbSkipped, most);
        EXPECT_LE(sum.cbAbandoned, most);
        // Honest lines written afterwards arrive again (the first may be
        // skipped as written on bytes the reader could not clear).
        ASSERT_EQ(m_log.Write(line.data(), static_cast<uint32_t>(line.size())), line.size());
        DrainFor(1000, &out, &sum);
        const std::string next = "next honest line\r\n";
        ASSERT_EQ(m_log.Write(next.data(), static_cast<uint32_t>(next.size())), next.size());
        out.clear();
        DrainFor(100, &out, &sum);
        EXPECT_EQ(out, next);
        EXPECT_LE(sum.cbSkipped, most);
        EXPECT_LE(sum.cbAbandoned + sum.cbTooSlow, 2 * most);
    }
}

struct StartCase {
    const char* what;
    bool wholeLines;     // SetWholeLineStart
    int startFrom;       // where the fresh reader starts: 0 inside a line, 1 at a line start, 2 at a line
                         // start after cleared bytes
    bool skipsPart;      // whether the rest of the first line is dropped
};

// A reader started on a ring that lapped many times, as a monitor started
// late takes the newest 128 KiB: with whole lines on, its first line is whole
// and the part it drops is said; numbered records, counted by the sequence
// checker, show nothing torn and nothing twice.
TEST_F(ShareLogReaderTest, ReaderStartedAfterALapStartsAtAWholeLine) {
    const StartCase cases[] = {
        {"inside a line", true, 0, true},
        {"at a line start", true, 1, false},
        {"after bytes cleared", true, 2, false},
        {"inside a line, whole lines off", false, 0, false},
    };
    char record[kShareLogMaxIo];
    unsigned seq = 0;
    std::vector<uint32_t> starts;  // of every record written
    auto writeRecords = [&](uint32_t bytes) {
        const uint32_t until = m_log.GetLogEnd() + bytes;
        while (static_cast<int32_t>(m_log.GetLogEnd() - until) < 0) {
            const uint32_t n = static_cast<uint32_t>(sltest::MakeRecord(1, seq++, record, sizeof(record)));
            starts.push_back(m_log.GetLogEnd());
            ASSERT_EQ(m_log.Write(record, n), n);
        }
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.what);
        writeRecords(3 * m_log.GetLogSize());  // lapped three times, nobody reading
        const uint32_t end = m_log.GetLogEnd();
        uint32_t pos = end - 128 * 1024;
        if (c.startFrom != 0) {
            while (starts.back() > pos) starts.pop_back();
            pos = starts.back();
        }
        // The text before it cleared, as a reader before this one leaves it.
        if (c.startFrom == 2)
            for (uint32_t p = pos - 4096; p != pos; ++p) Ring()[p % m_log.GetLogSize()] = 0;
        CShareLogFile reader;
        reader.Init(kPrefix);
        ASSERT_EQ(reader.CreateImp(), 2);
        reader.SetWholeLineStart(c.wholeLines);
        std::string text;
        uint32_t skipped = 0;
        std::vector<char> buf(kShareLogMaxIo);
        for (int i = 0; i < 1000 && pos != end; ++i) {
            uint32_t got = 0;
            ShareLogReadNote note{};
            reader.ReadEx(&pos, buf.data(), kShareLogMaxIo, &got, &note);
            text.append(buf.data(), got);
            skipped += note.cbSkipped;
        }
        ASSERT_EQ(pos, end);
        // The records found, and what precedes the first whole one.
        kxtest::SequenceChecker checker;
        size_t first = text.find("\r\nW1 ");
        const bool torn = text.compare(0, 3, "W1 ") != 0;
        EXPECT_EQ(torn, !c.wholeLines && c.startFrom == 0);
        size_t at = torn && first != std::string::npos ? first + 2 : 0;
        for (size_t crlf; (crlf = text.find("\r\n", at)) != std::string::npos; at = crlf + 2) {
            unsigned id = 0, s = 0;
            if (std::sscanf(text.c_str() + at, "W%u %u ", &id, &s) == 2)
                checker.Add(static_cast<int>(id), 0, static_cast<long>(s));
            else
                checker.AddMalformed(text.substr(at, 40));
        }
        EXPECT_EQ(checker.Malformed(), 0) << checker.FirstMalformed();
        EXPECT_EQ(checker.Repeated(), 0) << checker.FirstRepeated();
        EXPECT_EQ(at, text.size());  // ends with a whole record
        // The dropped part is said, and is less than one record.
        if (c.skipsPart) {
            EXPECT_GT(skipped, 0u);
            EXPECT_LT(skipped, kShareLogMaxIo);
        } else {
            EXPECT_EQ(skipped, 0u);
        }
        EXPECT_EQ(Diag().CountPrefix("CShareLogFile::Read the reader starts at"), c.skipsPart ? 1 : 0);
        Diag().Clear();
    }
}

}  // namespace
