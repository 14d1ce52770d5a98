// The writer's memory cache and the pool of 32 KiB buffers behind it.
#include <cstring>
#include <vector>

#include "LogFile/KXLogFile.h"
#include "LogFile/LogBufferPool.h"
#include "WriterTestSupport.h"

using KXLOGEX::CKXLogFile;
using KXLOGEX::CLogBufferPool;
using KXLOGEX::LogBuffer;
using lfwtest::kBom;
using lfwtest::MakeText;
using lfwtest::ReadFile;

namespace {

// Fixture for the tests that need a log file: WPath, Path and Diag come from WriterTest. The pool
// test needs none of them and is a plain TEST.
class LogFileCache : public lfwtest::WriterTest {};

TEST(LogBufferPool, ReusesUpToSixteenIdleBuffers) {
    CLogBufferPool pool;
    std::vector<LogBuffer*> out;
    for (int i = 0; i < 20; ++i) {
        LogBuffer* b = pool.Alloc();
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->pOwner, &pool);
        EXPECT_EQ(b->dwCapacity, 32768u);
        EXPECT_EQ(b->dwUsed, 0u);
        std::memset(b->Data(), 0x5A, b->dwCapacity);  // the whole capacity is ours
        // A used length left behind on purpose: the check for 0 after the buffer is handed out
        // again shows that Alloc resets it.
        b->dwUsed = 100;
        out.push_back(b);
    }
    EXPECT_EQ(pool.GetInUseCount(), 20u);
    // Given back in the order they were handed out, so out[0] to out[15] stay idle and out[16] to
    // out[19] are released. Those last four pointers must not be used after this loop.
    for (LogBuffer* b : out) pool.Free(b);
    EXPECT_EQ(pool.GetInUseCount(), 0u);
    EXPECT_EQ(pool.GetFreeCount(), 16u) << "the last four are released";

    // Reuse comes from the front: the first buffer given back.
    LogBuffer* again = pool.Alloc();
    EXPECT_EQ(again, out[0]);
    EXPECT_EQ(again->dwUsed, 0u);
    EXPECT_EQ(pool.GetFreeCount(), 15u);

    pool.Free(nullptr);
    // The buffer goes to the back of the idle ones, behind out[1] to out[15]. That makes 16 again,
    // and the next two handed out are out[1] and out[2].
    pool.Free(again);
    pool.Free(again);  // not handed out any more: nothing to take back
    EXPECT_EQ(pool.GetFreeCount(), 16u);
    EXPECT_EQ(pool.Alloc(), out[1]);
    EXPECT_EQ(pool.Alloc(), out[2]) << "a buffer freed twice must not come back twice";

    // Sixteen idle less the two just handed out.
    EXPECT_EQ(pool.FreeIdle(), 14u);
    EXPECT_EQ(pool.GetFreeCount(), 0u);
    EXPECT_EQ(pool.FreeIdle(), 0u);
    pool.Clear();  // the two still handed out are released too (the leak checker sees it)
    EXPECT_EQ(pool.GetInUseCount(), 0u);
}

TEST_F(LogFileCache, ChunksFillTheLastBufferBeforeStartingAnother) {
    CKXLogFile f;
    ASSERT_EQ(f.CreateFile(WPath("a.log").c_str()), 1);
    const std::string text = MakeText(70000);
    EXPECT_EQ(f.WriteToBuffer(text.data(), 40000), 40000u);
    EXPECT_EQ(f.GetCacheCount(), 2u);
    EXPECT_EQ(Diag().Count(6, "CKXLogFile::WriteToBuffer 40000, Buffer left: 2"), 1);
    // The first 40000 bytes took one full buffer and 7232 bytes of a second. These 30000 first
    // fill the 25536 bytes left there, and the remaining 4464 start the third.
    EXPECT_EQ(f.WriteToBuffer(text.data() + 40000, 30000), 30000u);
    EXPECT_EQ(f.GetCacheCount(), 3u);
    EXPECT_EQ(f.WriteToBuffer(text.data(), 0), 0u);
    EXPECT_EQ(f.GetSaveSize(), 0u) << "nothing reaches the file yet";

    // Oldest first, one buffer per step: 32768, then 32768, then the 4464 left.
    EXPECT_EQ(f.BufferToFile(1), 1u);
    EXPECT_EQ(ReadFile(Path("a.log")), kBom + text.substr(0, 32768));
    EXPECT_EQ(f.BufferToFile(1), 1u);
    // The saved size counts log text only: the file itself is three bytes longer, for the BOM.
    EXPECT_EQ(f.GetSaveSize(), 65536u);
    EXPECT_EQ(Diag().Count(6, "CKXLogFile::BufferToFile 1, buffers left: 1"), 1);
    // A count above what is cached is allowed; the result is the number of buffers really written,
    // here the last one, and 0 once the cache is empty.
    EXPECT_EQ(f.BufferToFile(0xFFFFFFFF), 1u);
    EXPECT_EQ(f.BufferToFile(5), 0u);
    EXPECT_EQ(ReadFile(Path("a.log")), kBom + text);
    EXPECT_EQ(f.GetBufferPool().GetFreeCount(), 3u);
}

TEST_F(LogFileCache, HoldsAtMost1023BuffersDroppingTheOldest) {
    CKXLogFile f;
    ASSERT_EQ(f.CreateFile(WPath("a.log").c_str()), 1);
    // Well above the 1023 * 32768 = 33521664 bytes that Close writes, so the size limit cuts
    // nothing and only the cache limit shows.
    f.SetRollSize(64u << 20);
    std::vector<char> chunk(32768);
    for (int i = 0; i < 1024; ++i) {
        std::memset(chunk.data(), 'A' + i % 26, chunk.size());
        // The fill letter repeats every 26 chunks, so the index in the first four bytes is what
        // tells the chunks apart when the file is read back.
        std::memcpy(chunk.data(), &i, sizeof(i));
        ASSERT_EQ(f.WriteToBuffer(chunk.data(), 32768), 32768u);
        // The count reaches 1023 at i = 1022; the last chunk, i = 1023, pushes out chunk 0 and
        // leaves it there.
        ASSERT_EQ(f.GetCacheCount(), i < 1023 ? static_cast<uint32_t>(i + 1) : 1023u);
    }
    f.Close();
    const std::string file = ReadFile(Path("a.log"));
    ASSERT_EQ(file.size(), 3u + 1023u * 32768u);
    for (int k = 0; k < 1023; ++k) {
        int id = -1;
        std::memcpy(&id, file.data() + 3 + static_cast<size_t>(k) * 32768, sizeof(id));
        ASSERT_EQ(id, k + 1) << "chunk 0 was pushed out unwritten, the rest kept their order";
    }
    EXPECT_LE(f.GetBufferPool().GetFreeCount(), 16u);
}

// Writers that never let the backlog shrink: once twice the threshold (a
// ring's worth) is cached, each chunk read sends the oldest buffer to the
// file, so the file keeps up and the cache drops nothing.
TEST_F(LogFileCache, ASustainedBacklogStillReachesTheFile) {
    CKXLogFile f;
    ASSERT_EQ(f.CreateFile(WPath("a.log").c_str()), 1);
    f.SetRollSize(64u << 20);
    const uint32_t ring = 2 * f.GetCacheThreshold();
    // Three rings' worth: the first fills the cache, and the other two each push as much out to
    // the file. The exact sizes checked at the end need the ring to be a whole number of
    // 32768-byte chunks.
    const uint32_t chunks = 3 * ring / 32768;
    std::string all;
    std::vector<char> chunk(32768);
    for (uint32_t i = 0; i < chunks; ++i) {
        std::memset(chunk.data(), 'A' + i % 26, chunk.size());
        std::memcpy(chunk.data(), &i, sizeof(i));
        all.append(chunk.data(), chunk.size());
        ASSERT_EQ(f.Write(ring, 32768, chunk.data()), 32768u);  // a ring's worth still unread each time
        ASSERT_LE(f.GetCachedBytes(), ring);
    }
    EXPECT_EQ(f.GetCachedBytes(), ring);
    EXPECT_EQ(f.GetSaveSize(), all.size() - ring) << "the file took a buffer for each chunk past a ring's worth";
    EXPECT_EQ(ReadFile(Path("a.log")), kBom + all.substr(0, f.GetSaveSize())) << "oldest first, none dropped";
}

TEST_F(LogFileCache, CloseWritesTheCacheWithinMaxSizeAndDestroyingDropsIt) {
    const std::string text = MakeText(70000);
    {
        CKXLogFile f;
        ASSERT_EQ(f.CreateFile(WPath("closed.log").c_str()), 1);
        // Of the three cached buffers, Close writes the first whole and 17232 bytes of the second,
        // 50000 in all; the BOM is not counted against the limit.
        f.m_dwMaxSize = 50000;
        f.WriteToBuffer(text.data(), 70000);
        // Any value but 0 will do, to show that Close resets it.
        f.m_dwReadStart = 1234;
        f.Close();
        EXPECT_EQ(f.GetCacheCount(), 0u);
        EXPECT_EQ(f.m_dwReadStart, 0u);
        EXPECT_EQ(f.GetSaveSize(), 50000u);
    }
    EXPECT_EQ(ReadFile(Path("closed.log")), kBom + text.substr(0, 50000));
    {
        CKXLogFile f;
        ASSERT_EQ(f.CreateFile(WPath("dropped.log").c_str()), 1);
        f.WriteToFile(text.data(), 10);
        // No Close before the scope ends: only the 10 bytes written directly are in the file.
        f.WriteToBuffer(text.data() + 10, 60000);
    }
    EXPECT_EQ(ReadFile(Path("dropped.log")), kBom + text.substr(0, 10));
    {
        CKXLogFile f;
        ASSERT_EQ(f.CreateFile(WPath("cleared.log").c_str()), 1);
        f.WriteToBuffer(text.data(), 60000);
        // Both buffers go back to the pool unwritten, so the Close that follows has nothing to
        // write and the file keeps its BOM alone.
        f.ClearBuffer();
        EXPECT_EQ(f.GetCacheCount(), 0u);
        EXPECT_EQ(f.GetBufferPool().GetFreeCount(), 2u);
        f.Close();
    }
    EXPECT_EQ(ReadFile(Path("cleared.log")), kBom);
}

TEST_F(LogFileCache, FlushStepsWriteEightBuffersAndIdleBuffersGoAfter61EmptyPasses) {
    CKXLogFile f;
    ASSERT_EQ(f.CreateFile(WPath("a.log").c_str()), 1);
    const std::string text = MakeText(10 * 32768);
    f.WriteToBuffer(text.data(), static_cast<uint32_t>(text.size()));
    ASSERT_EQ(f.GetCacheCount(), 10u);

    EXPECT_EQ(f.FlushBuffer_Stepwise(), 1);
    EXPECT_EQ(f.GetCacheCount(), 2u);
    EXPECT_EQ(f.GetSaveSize(), 8u * 32768u);
    EXPECT_EQ(Diag().Count(6, "CKXLogFile::FlushBuffer_Stepwise flush 1 buffer to file"), 1);
    // The second pass takes the two buffers left of ten. A pass returns 1 when it wrote something
    // and 0 when the cache was empty.
    EXPECT_EQ(f.FlushBuffer_Stepwise(), 1);
    EXPECT_EQ(ReadFile(Path("a.log")), kBom + text);
    EXPECT_EQ(f.GetBufferPool().GetFreeCount(), 10u);

    for (int pass = 1; pass <= 60; ++pass) ASSERT_EQ(f.FlushBuffer_Stepwise(), 0);
    EXPECT_EQ(f.GetIdleFlushCount(), 60u);
    EXPECT_EQ(f.GetBufferPool().GetFreeCount(), 10u) << "the 60th empty pass keeps them";
    // The 61st empty pass in a row releases all ten idle buffers and sets the count back to 0.
    EXPECT_EQ(f.FlushBuffer_Stepwise(), 0);
    EXPECT_EQ(f.GetIdleFlushCount(), 0u);
    EXPECT_EQ(f.GetBufferPool().GetFreeCount(), 0u);
    EXPECT_EQ(Diag().Count(4, "CKXLogFile::Write, wait a long time, free 10 Buffers"), 1);

    // With nothing idle the 61st pass frees nothing and says nothing; cached
    // data in between starts the count again.
    for (int pass = 1; pass <= 61; ++pass) f.FlushBuffer_Stepwise();
    // Still the one message from the release above.
    EXPECT_EQ(Diag().CountPrefix("CKXLogFile::Write, wait a long time"), 1);
    for (int pass = 1; pass <= 30; ++pass) f.FlushBuffer_Stepwise();
    // One byte is enough: the pass that writes it sets the count of empty passes back to 0, though
    // 30 had gone by.
    f.WriteToBuffer("x", 1);
    EXPECT_EQ(f.FlushBuffer_Stepwise(), 1);
    EXPECT_EQ(f.GetIdleFlushCount(), 0u);
}

}  // namespace
