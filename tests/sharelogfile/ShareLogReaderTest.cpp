// The ring's reader on its own: the late hand-out of a slow writer's line,
// the clearing ahead of the writers, the header repair, and loss amounts
// that stay within the ring when another user moves the end.
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "ShareLogTestSupport.h"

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
        const unsigned char original = *p;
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
        *p = original;  // as it was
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
        uint32_t original;
        std::memcpy(&original, base + c.offset, 4);
        std::memcpy(base + c.offset, &c.value, 4);
        EXPECT_EQ(m_log.RepairHeader(), c.repaired);
        uint32_t now;
        std::memcpy(&now, base + c.offset, 4);
        EXPECT_EQ(now, c.repaired ? original : c.value);
        EXPECT_FALSE(m_log.RepairHeader());  // once is enough
        std::memcpy(base + c.offset, &original, 4);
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

}  // namespace
