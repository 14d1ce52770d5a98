// Draining a real shared log buffer (on the test's own object root) into the
// writer's file: single passes in file and cache mode, the size cap, held
// back text, a ring that wraps, and draining up to a position.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "LogFile/KXLogFile.h"
#include "LogFile/LineCheck.h"
#include "LogFile/LossNotes.h"
#include "ShareLogFile/ShareLogFile.h"
#include "WriterTestSupport.h"
#include "platform/Time.h"

using KXLOGEX::CKXLogFile;
using KXLOGEX::CShareLogFile;
using lfwtest::kBom;
using lfwtest::MakeText;
using lfwtest::ReadFile;

namespace {

constexpr const char16_t* kPrefix = u"Global\\KXLogWriterTest";
constexpr uint32_t kRing = 0x200000;

class ShareLogDrain : public lfwtest::WriterTest {
protected:
    void SetUp() override {
        lfwtest::WriterTest::SetUp();
        ASSERT_EQ(m_writer.Init(kPrefix), 1);
        ASSERT_TRUE(m_writer.TryCreate());
        ASSERT_EQ(m_reader.Init(kPrefix), 1);
        ASSERT_TRUE(m_reader.TryCreate());
        ASSERT_EQ(m_reader.GetLogSize(), kRing);
        ASSERT_EQ(m_file.CreateFile(WPath("drain.log").c_str()), 1);
        Diag().Clear();
    }
    void TearDown() override {
        m_file.Close();
        m_reader.Close();
        m_writer.Close();
        lfwtest::WriterTest::TearDown();
    }

    // Appends text the way loggers do, in runs of at most 0x8000 bytes, and
    // remembers everything written.
    void Append(const std::string& text) {
        for (size_t at = 0; at < text.size();) {
            const size_t n = std::min<size_t>(text.size() - at, 20000 + at % 12000);
            ASSERT_EQ(m_writer.Write(text.data() + at, static_cast<uint32_t>(n)), n);
            at += n;
        }
        m_written += text;
    }
    // Waits until the reader sees the end position stand still for more than
    // 10 ms, so no text is held back.
    void WaitQuiet() {
        for (int i = 0; i < 5000; ++i) {
            if (m_reader.IsLogIdle(m_reader.GetLogEnd())) return;
            plat::Sleep(2);
        }
        FAIL() << "the end position never stood still";
    }
    // Passes until nothing is pending, as the monitor's short time-outs do.
    int DrainAll() {
        int passes = 0;
        while (m_file.SaveShareLog_Stepwise(&m_reader) != 0) {
            if (++passes > 10000) {
                ADD_FAILURE() << "draining never ends";
                break;
            }
            WaitQuiet();
        }
        return passes;
    }
    // A file of a whole-line series of at most cbMax bytes, reading on from dwReadStart.
    void OpenSeriesFile(CKXLogFile& f, const std::string& name, uint32_t cbMax, uint32_t dwReadStart) {
        ASSERT_EQ(f.CreateFile(WPath(name).c_str()), 1);
        f.SetRollSize(cbMax);
        f.SetMaxSize(cbMax);
        f.SetWholeLines(true);
        f.SetReadStart(dwReadStart);
    }
    std::string FileText() { return ReadFile(Path("drain.log")); }

    CShareLogFile m_writer;
    CShareLogFile m_reader;
    CKXLogFile m_file;
    std::string m_written;
};

TEST_F(ShareLogDrain, EmptyBufferFlushesAndReturnsTheCacheCount) {
    EXPECT_EQ(m_file.SaveShareLog_Stepwise(&m_reader), 0u);
    EXPECT_EQ(m_file.GetIdleFlushCount(), 1u) << "the pass ended in a flush step";
    EXPECT_EQ(m_file.GetCacheThreshold(), kRing / 2);
    m_file.WriteToBuffer("cached", 6);
    EXPECT_EQ(m_file.SaveShareLog_Stepwise(&m_reader), 0u) << "the flush step wrote it";
    EXPECT_EQ(FileText(), kBom + "cached");
}

TEST_F(ShareLogDrain, QuietTextBelowTheThresholdGoesStraightToTheFile) {
    Append(MakeText(102400));
    WaitQuiet();
    EXPECT_EQ(m_file.SaveShareLog_Stepwise(&m_reader), 0u);
    EXPECT_EQ(Diag().WithPrefix("CKXLogFile::SaveShareLog_Stepwise"),
              (std::vector<std::string>{
                  // Sized so that each file write ends on a 32 KiB boundary
                  // of the file, the first one right after the mark.
                  "CKXLogFile::SaveShareLog_Stepwise Read data from 0 to 32765, readed=32765, left=69635",
                  "CKXLogFile::SaveShareLog_Stepwise Read data from 32765 to 65533, readed=32768, left=36867",
                  "CKXLogFile::SaveShareLog_Stepwise Read data from 65533 to 98301, readed=32768, left=4099",
                  "CKXLogFile::SaveShareLog_Stepwise Read data from 98301 to 102400, readed=4099, left=0",
              }));
    EXPECT_EQ(m_file.GetIdleFlushCount(), 0u) << "no flush step after taking everything";
    EXPECT_EQ(m_file.GetCacheCount(), 0u);
    EXPECT_EQ(m_file.m_dwReadStart, 102400u);
    EXPECT_EQ(m_file.GetReadTotalSize(), 102400u);
    EXPECT_EQ(FileText(), kBom + m_written);
}

TEST_F(ShareLogDrain, FarBehindTheChunksGoToTheCacheAndLeaveItInOrder) {
    Append(MakeText(1572864, 1));
    WaitQuiet();
    // All chunks are cached; once less than a sixth of the ring is unread
    // each one also writes the oldest cached buffer. Every cached buffer is
    // one 32 KiB block of the file, so the file always ends on a boundary.
    const uint32_t cached = m_file.SaveShareLog_Stepwise(&m_reader);
    EXPECT_GT(cached, 30u);
    EXPECT_EQ(Diag().WithPrefix("CKXLogFile::Write Change to Cache Mode"),
              std::vector<std::string>{"CKXLogFile::Write Change to Cache Mode, LeftSize = 1540099, readSize=32765"});
    EXPECT_GT(m_file.GetSaveSize(), 0u);
    EXPECT_EQ((3 + m_file.GetSaveSize()) % 32768, 0u);
    EXPECT_EQ(FileText(), kBom + m_written.substr(0, m_file.GetSaveSize()));
    // Later passes find nothing new and flush eight buffers each.
    for (uint32_t left = cached; left > 0;) {
        const uint32_t now = m_file.SaveShareLog_Stepwise(&m_reader);
        EXPECT_EQ(now, left > 8 ? left - 8 : 0u);
        left = now;
    }
    EXPECT_EQ(FileText(), kBom + m_written);

    // Back in file mode, new text goes straight to the file.
    Append(MakeText(5000, 2));
    WaitQuiet();
    EXPECT_EQ(m_file.SaveShareLog_Stepwise(&m_reader), 0u);
    EXPECT_EQ(FileText(), kBom + m_written);
}

TEST_F(ShareLogDrain, ReturnToFileModeIsReportedWhereverTheCacheRunsEmpty) {
    // Just above the threshold after the first read: the pass caches, the
    // flush steps of the following passes empty the cache.
    Append(MakeText(1048576 + 32768 + 100, 3));
    WaitQuiet();
    DrainAll();
    EXPECT_EQ(Diag().CountPrefix("CKXLogFile::Write Change to Cache Mode"), 1);
    EXPECT_EQ(Diag().Count(4, "CKXLogFile::Write Change to File Mode, LeftSize = 0, readSize=0"), 1);
    EXPECT_EQ(m_file.GetCacheCount(), 0u);
    EXPECT_EQ(FileText(), kBom + m_written);

    // A small chunk while one part-filled buffer is cached: it joins that
    // buffer, and the one-buffer step writes both and empties the cache.
    Diag().Clear();
    const std::string parked = "parked\r\n";
    m_file.WriteToBuffer(parked.data(), static_cast<uint32_t>(parked.size()));
    m_written += parked;
    Append(MakeText(5000, 4));
    WaitQuiet();
    EXPECT_EQ(m_file.SaveShareLog_Stepwise(&m_reader), 0u);
    EXPECT_EQ(Diag().CountPrefix("CKXLogFile::Write Change to File Mode"), 1);
    EXPECT_EQ(Diag().Count(4, "CKXLogFile::Write Change to File Mode, LeftSize = 0, readSize=5000"), 1);
    EXPECT_EQ(FileText(), kBom + m_written) << "cached text first, then the new chunk";
}

TEST_F(ShareLogDrain, SizeCapStopsThePassAndLaterPassesReadNothing) {
    Append(MakeText(1100000, 4));
    WaitQuiet();
    m_file.m_dwMaxSize = 1000000;
    // Reading stops exactly at the cap: the rest stays in the ring for the
    // next file of a series, nothing read is dropped.
    uint32_t pending = m_file.SaveShareLog_Stepwise(&m_reader);
    EXPECT_EQ(m_file.GetReadTotalSize(), 1000000u);
    EXPECT_EQ(m_file.m_dwReadStart, 1000000u);
    for (int i = 0; pending != 0 && i < 100; ++i) pending = m_file.SaveShareLog_Stepwise(&m_reader);
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(m_file.m_dwReadStart, 1000000u) << "no more reading once the cap is reached";
    EXPECT_EQ(m_file.GetSaveSize(), 1000000u);
    EXPECT_EQ(m_file.GetDiskPos(), 1000000u);
    EXPECT_EQ(FileText(), kBom + m_written.substr(0, 1000000));
}

TEST_F(ShareLogDrain, UnfinishedWriteIsPendingThenGivenUp) {
    // A line, a range a writer reserved and never copied (it was killed),
    // then a line of a later writer.
    const std::string before = "[ INFO][00:00:00.000][t] line before\r\n",
                      after = "[ INFO][00:00:00.000][t] line after\r\n";
    ASSERT_EQ(m_writer.Write(before.data(), static_cast<uint32_t>(before.size())), before.size());
    __atomic_add_fetch(&m_writer.GetHeader()->dwLogEnd, 40u, __ATOMIC_SEQ_CST);
    ASSERT_EQ(m_writer.Write(after.data(), static_cast<uint32_t>(after.size())), after.size());
    // Finished text before it is taken at once; the rest is pending.
    EXPECT_GT(m_file.SaveShareLog_Stepwise(&m_reader), 0u);
    EXPECT_EQ(FileText(), kBom + before);
    EXPECT_EQ(m_file.GetIdleFlushCount(), 0u) << "no flush step while text is pending";
    // Given up after the dead-writer wait: the writer after it follows.
    plat::Sleep(KXLOGEX::kShareLogDeadWriteMs + 20);
    for (int i = 0; i < 100 && m_file.SaveShareLog_Stepwise(&m_reader) != 0; ++i) plat::Sleep(5);
    // The writer's loss is said after the line that follows it.
    const std::string text = FileText();
    ASSERT_EQ(text.substr(0, kBom.size() + before.size() + after.size()), kBom + before + after);
    EXPECT_NE(text.find("]: 40 bytes of log text lost (a writer did not finish its line in time)\r\n",
                        kBom.size() + before.size() + after.size()),
              std::string::npos)
        << text;
    EXPECT_EQ(m_file.GetBytesAbandoned(), 40u);
    EXPECT_EQ(m_file.m_dwReadStart, m_reader.GetLogEnd());
}

TEST_F(ShareLogDrain, RingThatWrapsIsReadAcrossItsEndInOrder) {
    m_file.SetRollSize(8u << 20);
    Append(MakeText(1900000, 6));
    WaitQuiet();
    DrainAll();
    ASSERT_EQ(FileText(), kBom + m_written);
    // This text crosses the physical end of the ring and continues at its start.
    Append(MakeText(400000, 7));
    WaitQuiet();
    DrainAll();
    EXPECT_EQ(m_file.m_dwReadStart, 2300000u);
    EXPECT_EQ(m_reader.GetLogEnd(), 2300000u);
    EXPECT_EQ(FileText(), kBom + m_written);
}

// Loggers in two other processes append one after the other; the text
// reaches the file whole and in ring order.
TEST_F(ShareLogDrain, TextFromOtherProcessesReachesTheFile) {
    m_file.SetRollSize(8u << 20);
    const struct {
        size_t bytes;
        unsigned seed;
    } writers[] = {{700000, 20}, {1500000, 21}};
    for (const auto& w : writers) {
        const std::string command = std::string(LOGFILE_WRITER_CHILD) + " ring '" + plat::Utf16ToUtf8(kPrefix) + "' " +
                                    std::to_string(w.bytes) + " " + std::to_string(w.seed);
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char out[64] = {};
        const size_t n = std::fread(out, 1, sizeof(out) - 1, pipe);
        ASSERT_EQ(WEXITSTATUS(::pclose(pipe)), 0);
        EXPECT_EQ(std::string(out, n), "wrote=" + std::to_string(w.bytes) + "\n");
        m_written += MakeText(w.bytes, w.seed);
        WaitQuiet();
        DrainAll();
    }
    EXPECT_EQ(m_reader.GetLogEnd(), 2200000u);
    EXPECT_EQ(FileText(), kBom + m_written);
}

TEST_F(ShareLogDrain, NoFileOrReadBufferMeansNothingIsDone) {
    CKXLogFile closed;
    Append(MakeText(1000, 8));
    EXPECT_EQ(closed.SaveShareLog_Stepwise(&m_reader), 0u);
    EXPECT_EQ(closed.SaveShareLog(0, &m_reader), 0);
    EXPECT_EQ(closed.m_dwReadStart, 0u);
    EXPECT_EQ(closed.GetReadTotalSize(), 0u);
}

// A series of files cut at their last line ends, as the monitor rolls them:
// each file ends at a line end, the next starts with the carried part line
// and reads on where the check let text through, with the check's state at
// the carry's end. Every line is in exactly one file, whole, and the loss a
// dropped line caused is said at a line start.
TEST_F(ShareLogDrain, WholeLineSeriesCarriesThePartLineAndTheCheckState) {
    const std::string text = MakeText(120000, 21);
    const std::string garbage = "not a logger's line\x01\r\n";
    const size_t cut = text.find("\r\n", 70000) + 2;  // at a line start
    Append(text.substr(0, cut));
    ASSERT_EQ(m_writer.Write(garbage.data(), static_cast<uint32_t>(garbage.size())), garbage.size());
    Append(text.substr(cut));
    WaitQuiet();
    m_file.Close();

    uint32_t readPos = 0;
    bool lineOpen = false;
    std::vector<unsigned char> carry;
    std::string all;
    int carried = 0;
    for (int i = 0; i < 20; ++i) {
        const std::string name = "series" + std::to_string(i) + ".log";
        CKXLogFile f;
        OpenSeriesFile(f, name, 20000, readPos);
        if (HasFatalFailure()) return;
        f.SetLineOpen(lineOpen);
        f.WriteCarried(carry);
        for (int pass = 0; pass < 1000 && f.GetSaveSize() < f.GetMaxSize(); ++pass)
            if (f.SaveShareLog_Stepwise(&m_reader) == 0 && f.GetCachedBytes() == 0) break;
        const bool full = f.GetSaveSize() >= f.GetMaxSize();
        readPos = f.GetReadPos();
        f.WriteLossLines(true, f.HasCarry());
        lineOpen = f.IsLineOpen();
        if (f.HasCarry()) ++carried;
        f.TakeCarry(carry);
        f.Close();
        const std::string body = ReadFile(Path(name)).substr(kBom.size());
        ASSERT_FALSE(body.empty()) << name;
        EXPECT_EQ(body.rfind("[ ", 0), 0u) << name << " starts with a whole line";
        EXPECT_EQ(body.substr(body.size() - 2), "\r\n") << name << " ends at a line end";
        all += body;
        if (!full) break;
    }
    EXPECT_TRUE(carry.empty());
    EXPECT_GT(carried, 2) << "lines crossed the cap";
    // The loss line (the dropped line) is a line of its own; the rest is the
    // text, once and in order.
    std::string lines, notes;
    for (size_t at = 0; at < all.size();) {
        const size_t end = all.find("\r\n", at) + 2;
        const std::string line = all.substr(at, end - at);
        (line.find("][KXLogMonitor->") != std::string::npos ? notes : lines) += line;
        at = end;
    }
    EXPECT_EQ(lines, text);
    EXPECT_NE(notes.find("]: " + std::to_string(garbage.size()) + " bytes of log text lost (invalid text dropped)\r\n"),
              std::string::npos)
        << notes;
}

// A file of whole lines that is full up to the first bytes of a line header
// (held by the check until more bytes decide them) ends at the line end
// before them; the next file reads them again. In the file they would open
// a line, and a loss right after it could only end them as a line of their
// own.
TEST_F(ShareLogDrain, AFileFullUpToAHeldLineStartEndsBeforeIt) {
    // Writers more than half a ring ahead: what the reader consumed goes back
    // to them at once, but not the held bytes.
    const std::string text = MakeText(1300000, 22);
    const size_t lineStart = text.find("\r\n", 30000) + 2;
    ASSERT_EQ(text.compare(lineStart, 2, "[ "), 0);
    Append(text);
    WaitQuiet();
    m_file.Close();

    CKXLogFile f;
    ASSERT_EQ(f.CreateFile(WPath("first.log").c_str()), 1);
    f.SetRollSize(static_cast<uint32_t>(lineStart + 3));
    f.SetMaxSize(static_cast<uint32_t>(lineStart + 3));
    f.SetWholeLines(true);
    for (int pass = 0; pass < 1000 && f.GetSaveSize() < f.GetMaxSize(); ++pass) f.SaveShareLog_Stepwise(&m_reader);
    ASSERT_GE(f.GetSaveSize(), f.GetMaxSize()) << "the file is complete";
    EXPECT_FALSE(f.HasCarry());
    EXPECT_FALSE(f.IsLineOpen());
    const uint32_t readPos = f.GetReadPos();
    f.Close();
    EXPECT_EQ(ReadFile(Path("first.log")), kBom + text.substr(0, lineStart));

    CKXLogFile g;
    OpenSeriesFile(g, "next.log", 100000, readPos);
    if (HasFatalFailure()) return;
    for (int pass = 0; pass < 1000; ++pass)
        if (g.SaveShareLog_Stepwise(&m_reader) == 0 && g.GetCachedBytes() == 0) break;
    const uint32_t cbNext = g.GetSaveSize();
    g.Close();
    ASSERT_GT(cbNext, 1000u);
    EXPECT_EQ(ReadFile(Path("next.log")), kBom + text.substr(lineStart, cbNext));
}

// --- draining up to a position ---------------------------------------------

// Draining up to a position, from the state the case leaves the writer in:
// the result, the size cap it sets, where reading goes on, and the file.
struct SaveCase {
    const char* name;
    uint32_t rollSize;  // 0: as constructed
    size_t text;        // bytes appended before the save
    enum Before { kNothing, kOnePassInCacheMode, kDrainAll } before;
    uint32_t position;  // asked for; 0: the current end
    int result;
    uint32_t maxSize;
    int64_t readStart;        // -1: not looked at
    size_t fileFrom, fileTo;  // the file holds written[fileFrom, fileTo)
    bool closeFirst;          // the cache goes out (and is cut) before the file is read
    bool readsNothing;        // returns without reading the ring
};
void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

constexpr uint32_t kWindow = kRing - kRing / 32;  // 2,031,616
const SaveCase kSaveCases[] = {
    {"UpToTheCurrentEnd", 0, 50000, SaveCase::kNothing, 0, 1, 50000, -1, 0, 50000, false, false},
    {"UpToAPositionStopsThere", 0, 100000, SaveCase::kNothing, 60000, 1, 60000, -1, 0, 60000, false, false},
    // (Text older than the window: ShareLogDrain.SaveSkipsTextOlderThanTheWindow.)
    // One pass in cache mode reads everything, much of it still cached; the
    // cache beyond the position is cut off at the close.
    {"BehindTheReadPositionKeepsOnlyTextUpToIt", 0, 1500000, SaveCase::kOnePassInCacheMode, 1200000, 1, 1200000, -1,
     0, 1200000, true, true},
    {"AheadOfTheEndAndTheReadPositionFails", 0, 3000, SaveCase::kNothing, 4000, 0, 0xFFFFFFFFu, 0, 0, 0, false, false},
    // The same position once the reader has passed it counts as already read.
    {"APositionTheReaderPassedCountsAsRead", 0, 6000, SaveCase::kDrainAll, 4000, 1, 4000, -1, 0, 6000, false, true},
};

class ShareLogSave : public ShareLogDrain, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(ShareLogSave, ResultCapReadPositionAndFile) {
    const SaveCase& c = GetParam();
    if (c.rollSize) m_file.SetRollSize(c.rollSize);
    Append(MakeText(c.text, 9 + static_cast<int>(&c - kSaveCases)));
    WaitQuiet();
    if (c.before == SaveCase::kOnePassInCacheMode) {
        EXPECT_GT(m_file.SaveShareLog_Stepwise(&m_reader), 0u);
        ASSERT_EQ(m_file.m_dwReadStart, c.text);
        ASSERT_LT(m_file.GetSaveSize(), c.position);
    } else if (c.before == SaveCase::kDrainAll) {
        DrainAll();
    }
    Diag().Clear();
    EXPECT_EQ(m_file.SaveShareLog(c.position, &m_reader), c.result);
    if (c.readsNothing) {
        EXPECT_EQ(Diag().CountPrefix("CKXLogFile::SaveShareLog_Stepwise Read"), 0);
    }
    EXPECT_EQ(m_file.m_dwMaxSize, c.maxSize);
    if (c.readStart >= 0) {
        EXPECT_EQ(m_file.m_dwReadStart, static_cast<uint32_t>(c.readStart));
    }
    if (c.closeFirst) m_file.Close();
    EXPECT_EQ(FileText(), kBom + m_written.substr(c.fileFrom, c.fileTo - c.fileFrom));
}

INSTANTIATE_TEST_SUITE_P(Save, ShareLogSave, ::testing::ValuesIn(kSaveCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShareLogDrain, SaveSkipsTextOlderThanTheWindow) {
    m_file.SetRollSize(4u << 20);
    Append(MakeText(2050000, 11));
    WaitQuiet();
    EXPECT_EQ(m_file.SaveShareLog(2050000, &m_reader), 1);
    const uint32_t window = kWindow;
    EXPECT_EQ(m_file.m_dwReadStart, 2050000u);
    m_file.Close();
    // The file starts with the first whole line inside the window; the rest
    // of the line before it is said to be lost, in a line of its own.
    const size_t first = m_written.find("\r\n", 2050000 - window) + 2;
    std::string text = FileText();
    const size_t note = text.find("[ WARN][");
    ASSERT_NE(note, std::string::npos);
    const std::string noteLine = text.substr(note, text.find("\r\n", note) + 2 - note);
    text.erase(note, noteLine.size());
    EXPECT_EQ(text, kBom + m_written.substr(first));
    EXPECT_NE(noteLine.find("][KXLogMonitor->ShareLogDrain.cpp]: " + std::to_string(first - (2050000 - window)) +
                            " bytes of log text lost (overtaken by the writers)\r\n"),
              std::string::npos)
        << noteLine;
    EXPECT_EQ(m_file.m_dwMaxSize, window + noteLine.size()) << "the note takes room of its own";
}

// The next file of a series made only after a spell without one (the folder
// refused new files), by which time the writers lapped the rest of the part
// line it carries: the part is taken back out, so the file starts with the
// first whole line of the window; the part and the text jumped over are one
// loss, said under the spell's cause. Without the lap the part starts the
// file (ShareLogDrain.WholeLineSeriesCarriesThePartLineAndTheCheckState).
TEST_F(ShareLogDrain, ALappedCarryIsTakenBackSoTheNextFileStartsWithAWholeLine) {
    m_file.Close();
    Append(MakeText(60000, 23));
    WaitQuiet();
    CKXLogFile f;
    ASSERT_EQ(f.CreateFile(WPath("first.log").c_str()), 1);
    f.SetRollSize(20000);
    f.SetMaxSize(20000);
    f.SetWholeLines(true);
    for (int pass = 0; pass < 1000 && f.GetSaveSize() < f.GetMaxSize(); ++pass) f.SaveShareLog_Stepwise(&m_reader);
    ASSERT_TRUE(f.HasCarry());
    ASSERT_TRUE(f.IsLineOpen());
    const uint32_t readPos = f.GetReadPos();
    std::vector<unsigned char> carry;
    f.TakeCarry(carry);
    f.Close();
    const size_t carryStart = readPos - carry.size();
    ASSERT_EQ(std::string(carry.begin(), carry.end()), m_written.substr(carryStart, carry.size()));

    Append(MakeText(kRing + 100000, 24));
    WaitQuiet();
    CKXLogFile g;
    OpenSeriesFile(g, "next.log", 100000, readPos);
    if (HasFatalFailure()) return;
    g.SetLineOpen(true);
    g.SetJumpCause(KXLOGEX::LossCause::kFolderReadOnly);
    g.WriteCarried(carry);
    for (int pass = 0; pass < 1000 && g.GetSaveSize() < g.GetMaxSize(); ++pass) g.SaveShareLog_Stepwise(&m_reader);
    const uint64_t skipped = g.GetBytesSkipped();
    g.Close();

    // The reader resumes behind the first line end of the window.
    const size_t first = m_written.find('\n', m_written.size() - kWindow) + 1;
    std::string text = ReadFile(Path("next.log"));
    const size_t note = text.find("[ WARN][");
    ASSERT_NE(note, std::string::npos);
    const std::string noteLine = text.substr(note, text.find("\r\n", note) + 2 - note);
    text.erase(note, noteLine.size());
    ASSERT_GT(text.size(), kBom.size() + 1000);
    EXPECT_EQ(text, kBom + m_written.substr(first, text.size() - kBom.size()));
    EXPECT_NE(noteLine.find("]: " + std::to_string(first - carryStart) + " bytes of log text lost (log folder read-only)"),
              std::string::npos)
        << noteLine;
    EXPECT_EQ(skipped, first - carryStart);
}

}  // namespace

// --- what the drain lets into a file -----------------------------------------

namespace {

struct LineCheckCase {
    const char* name;
    std::string in;        // the ring text, cut into chunks at every `split`
    size_t split;          // chunk size (0: one chunk)
    std::string out;       // what reaches the file
    uint32_t dropped;      // bytes dropped
};
void PrintTo(const LineCheckCase& c, std::ostream* os) { *os << c.name; }

const std::string kShort = "[ INFO][09:05:03.007][a 1.1    ][m->f.cpp]: ";
const std::string kLong = "[ WARN.0a1b2c3d.4294967295][09:05:03.007][a 1.1    ][m->f.cpp]: ";

class LineCheckTable : public ::testing::TestWithParam<LineCheckCase> {};

TEST_P(LineCheckTable, OnlyWholeLoggerLinesPass) {
    const LineCheckCase c = GetParam();
    KXLOGEX::CLineCheck check;
    std::string out;
    uint32_t dropped = 0;
    std::vector<unsigned char> buffer(c.in.size() + KXLOGEX::CLineCheck::kMaxHeld);
    const size_t step = c.split ? c.split : c.in.size();
    for (size_t at = 0; at < c.in.size(); at += step) {
        const std::string chunk = c.in.substr(at, step);
        uint32_t cbOut = 0, cbDropped = 0;
        const unsigned char* p = check.Filter(reinterpret_cast<const unsigned char*>(chunk.data()),
                                              static_cast<uint32_t>(chunk.size()), buffer.data(), &cbOut, &cbDropped);
        out.append(reinterpret_cast<const char*>(p), cbOut);
        dropped += cbDropped;
    }
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(check.Held(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Drain, LineCheckTable,
    ::testing::Values(
        LineCheckCase{"ShortAndLongHeaders", kShort + "a\r\n" + kLong + "b\r\n", 0, kShort + "a\r\n" + kLong + "b\r\n", 0},
        LineCheckCase{"EveryByteItsOwnChunk", kShort + "a\r\n" + kLong + "b\r\n", 1, kShort + "a\r\n" + kLong + "b\r\n", 0},
        LineCheckCase{"ContinuationTabKeptWithItsLine", kShort + "a\r\n\tsecond\r\n", 7, kShort + "a\r\n\tsecond\r\n", 0},
        LineCheckCase{"TriggerCommandLine", kShort + "t\r\n[SYSTEM_CRC]CMD: x\r\n", 5,
                      kShort + "t\r\n[SYSTEM_CRC]CMD: x\r\n", 0},
        LineCheckCase{"GarbageLineAndItsTabLineDropped", "xx\x01\r\n\tmore\r\n" + kShort + "a\r\n", 3,
                      kShort + "a\r\n", 12},
        LineCheckCase{"NoLineEndBeforeAHeader", "\xFF\xFEgarbage" + kShort + "a\r\n", 4, kShort + "a\r\n", 9},
        LineCheckCase{"InvalidUtf8DropsTheWholeLine", kShort + "\xC0\xAF\r\n" + kShort + "b\r\n", 0,
                      kShort + "b\r\n", static_cast<uint32_t>(kShort.size() + 4)},
        LineCheckCase{"InvalidUtf8AfterAChunkEndsTheLine", kShort + "ok\xED\xA0\x80rest\r\n", kShort.size() + 2,
                      kShort + "ok\r\n", 9},
        LineCheckCase{"CharacterSplitAcrossChunks", kShort + "\xE2\x82\xAC\r\n", kShort.size() + 1,
                      kShort + "\xE2\x82\xAC\r\n", 0},
        LineCheckCase{"ZeroByteIsNotText", kShort + std::string("a\0b\r\n", 5), 0, "",
                      static_cast<uint32_t>(kShort.size() + 5)},
        LineCheckCase{"LevelNameMustBeOneOfTheLevels", "[ NOPE][09:05:03.007][x]: a\r\n", 0, "", 29}),
    [](const ::testing::TestParamInfo<LineCheckCase>& i) { return std::string(i.param.name); });

TEST(LossNotes, OneLineASecondPerCauseWithTheRestFolded) {
    KXLOGEX::CLossNotes notes;
    char line[KXLOGEX::CLossNotes::kMaxLine];
    notes.Add(KXLOGEX::LossCause::kOvertaken, 100);
    ASSERT_TRUE(notes.Due(1000, false));
    uint32_t n = notes.Take(1000, false, line);
    std::string text(line, n);
    EXPECT_EQ(text.rfind("[ WARN][", 0), 0u) << text;
    EXPECT_NE(text.find("][KXLogMonitor->ShareLogDrain.cpp]: "), std::string::npos) << text;
    EXPECT_GE(text.find("100 bytes"), 80u) << "the header is at least 80 wide";
    EXPECT_NE(text.find("100 bytes of log text lost (overtaken by the writers)\r\n"), std::string::npos) << text;
    // Within the second: counted, not said.
    notes.Add(KXLOGEX::LossCause::kOvertaken, 10);
    notes.Add(KXLOGEX::LossCause::kOvertaken, 20);
    notes.Add(KXLOGEX::LossCause::kInvalidText, 5);  // another cause has its own second
    n = notes.Take(1500, false, line);
    EXPECT_NE(std::string(line, n).find("5 bytes of log text lost (invalid text dropped)\r\n"), std::string::npos);
    EXPECT_EQ(notes.Take(1500, false, line), 0u);
    EXPECT_EQ(notes.PendingBytes(), 30u);
    n = notes.Take(2000, false, line);
    EXPECT_NE(std::string(line, n).find("30 bytes of log text lost (overtaken by the writers), 1 more suppressed\r\n"),
              std::string::npos)
        << std::string(line, n);
    EXPECT_FALSE(notes.Due(5000, true));
}

}  // namespace
