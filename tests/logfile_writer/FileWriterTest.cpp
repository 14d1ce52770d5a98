// The file the writer keeps: byte order mark and ring text, opening and
// reopening, the size cap, the ring region and its re-basing, and how the
// file is protected on disk.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <vector>

#include "LogFile/KXLogFile.h"
#include "WriterTestSupport.h"
#include "platform/LastError.h"
#include "platform/LogFileIo.h"

using KXLOGEX::CKXLogFile;
using lfwtest::kBom;
using lfwtest::MakeText;
using lfwtest::ReadFile;

namespace {

class LogFileWriter : public lfwtest::WriterTest {};

// Writes text in chunks no larger than the drain ever hands over.
void WriteChunked(CKXLogFile& f, const std::string& text) {
    for (size_t at = 0; at < text.size(); at += 32768) {
        const size_t n = std::min<size_t>(32768, text.size() - at);
        f.WriteToFile(text.data() + at, static_cast<uint32_t>(n));
    }
}

TEST_F(LogFileWriter, NewFileIsByteOrderMarkThenTheTextAsGiven) {
    lfwtest::WriteFile(Path("a.log"), std::string(5000, 'x'));  // replaced, not continued
    CKXLogFile f;
    ASSERT_EQ(f.CreateFile(WPath("a.log").c_str()), 1);
    EXPECT_EQ(ReadFile(Path("a.log")), kBom);
    EXPECT_EQ(f.GetSaveSize(), 0u);
    EXPECT_EQ(Diag().CountPrefix("CKXLogFile::CreateFile use Utf8 format, Handle="), 1);

    // Bytes that are not valid UTF-8, NULs and lone CRs pass untouched.
    std::string text = MakeText(70000) + std::string("\0\xFF\xFE\r", 4) + "end\r\n";
    WriteChunked(f, text);
    EXPECT_EQ(f.GetSaveSize(), text.size());
    EXPECT_EQ(ReadFile(Path("a.log")), kBom + text) << "readable while open";
    f.Close();
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(plat::Utf16ToUtf8(f.m_szFilePath), Path("a.log"));
    EXPECT_EQ(f.GetSaveSize(), text.size()) << "sizes stay after closing";
    EXPECT_EQ(ReadFile(Path("a.log")), kBom + text);
    EXPECT_EQ(Diag().CountPrefix("CKXLogFile::Close , Handle="), 1);
}

TEST_F(LogFileWriter, OpeningRefusedWhileOpenAndForBadPaths) {
    CKXLogFile f;
    ASSERT_EQ(f.CreateFile(WPath("a.log").c_str()), 1);
    EXPECT_EQ(f.CreateFile(WPath("b.log").c_str()), 0);
    EXPECT_EQ(f.Open(WPath("a.log").c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(Path("b.log")));

    CKXLogFile g;
    EXPECT_EQ(g.CreateFile(WPath("no-such-dir/c.log").c_str()), 0);
    EXPECT_EQ(Diag().Count(2, "CKXLogFile::CreateFile " + Path("no-such-dir/c.log") + " failed: 2"), 1);
    const plat::WString tooLong = WPath(std::string(300, 'n'));
    EXPECT_EQ(g.CreateFile(tooLong.c_str()), 0);
    EXPECT_EQ(g.Open(tooLong.c_str()), 0);
    EXPECT_FALSE(g.IsOpen());
}

TEST_F(LogFileWriter, ReopenContinuesAtTheEnd) {
    struct Case {
        const char* name;
        long size;  // -1: no file
        int result;
        uint32_t saveSize;
        const char* message;
    };
    const Case cases[] = {
        {"missing", -1, 0, 0, "CKXLogFile::Open %s failed: 2"},
        {"two", 2, 0, 0, "CKXLogFile::Open %s file size is too small: 2"},
        {"three", 3, 1, 0, "CKXLogFile::Open %s success, FileSize: 3"},
        {"thousand", 1000, 1, 997, "CKXLogFile::Open %s success, FileSize: 1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path(std::string(c.name) + ".log");
        const std::string before = c.size < 0 ? "" : MakeText(static_cast<size_t>(c.size));
        if (c.size >= 0) lfwtest::WriteFile(path, before);
        CKXLogFile f;
        EXPECT_EQ(f.Open(plat::Utf8ToUtf16(path).c_str()), c.result);
        EXPECT_EQ(f.IsOpen(), c.result == 1);
        std::string message = c.message;
        message.replace(message.find("%s"), 2, path);
        EXPECT_EQ(Diag().CountPrefix(message), 1) << message;
        if (c.result != 1) continue;
        EXPECT_EQ(f.GetSaveSize(), c.saveSize);
        EXPECT_EQ(f.GetReadTotalSize(), c.saveSize);
        f.WriteToFile("tail\r\n", 6);
        EXPECT_EQ(ReadFile(path), before + "tail\r\n") << "the first bytes are not examined or rewritten";
    }
}

TEST_F(LogFileWriter, SizeCapDropsAndCutsWrites) {
    CKXLogFile f;
    ASSERT_EQ(f.CreateFile(WPath("a.log").c_str()), 1);
    f.m_dwMaxSize = 100;
    const std::string text = MakeText(200);
    EXPECT_EQ(f.WriteToFile(text.data(), 40), 40u);
    EXPECT_EQ(f.WriteToFile(text.data() + 40, 100), 60u);
    EXPECT_EQ(Diag().Count(6, "CKXLogFile::WriteToFile file will full, change size from 100 to 60"), 1);
    EXPECT_EQ(f.GetSaveSize(), 100u);
    EXPECT_EQ(f.WriteToFile(text.data() + 100, 10), 0u);
    EXPECT_EQ(Diag().Count(6, "CKXLogFile::WriteToFile file is full, drop data, SaveSize = 100, MaxSize=100"), 1);
    EXPECT_EQ(f.GetSaveSize(), 100u);
    EXPECT_EQ(ReadFile(Path("a.log")), kBom + text.substr(0, 100));
    EXPECT_EQ(f.WriteToFile("x", 1), 0u);
    f.Close();
    EXPECT_EQ(f.WriteToFile("x", 1), 0u) << "closed";
}

TEST_F(LogFileWriter, WriteAcrossTheRingEndWrapsAfterTheMark) {
    CKXLogFile f;
    ASSERT_EQ(f.CreateFile(WPath("a.log").c_str()), 1);
    f.SetRollSize(524288);
    const std::string first = MakeText(524000, 1);
    WriteChunked(f, first);
    const std::string second = MakeText(1000, 2);
    Diag().Clear();
    f.WriteToFile(second.data(), 1000);
    EXPECT_EQ(f.GetSaveSize(), 525000u);
    const std::string file = ReadFile(Path("a.log"));
    ASSERT_EQ(file.size(), 524291u);
    EXPECT_EQ(file.substr(0, 3), kBom);
    EXPECT_EQ(file.substr(3, 712), second.substr(288)) << "the rest starts again at byte 3";
    EXPECT_EQ(file.substr(715, 524000 - 712), first.substr(712)) << "older text is kept behind it";
    EXPECT_EQ(file.substr(524003), second.substr(0, 288));
    EXPECT_EQ(Diag().Count(5, "CKXLogFile::WriteToFile roll file, SaveTotalSize = 524000, MaxSize=4294967295, "
                              "RollSize=524288"), 1);
}

TEST_F(LogFileWriter, WriteEndingAtTheRingEndCutsTheFileAndTheNextStartsAtTheMark) {
    // A longer file from an earlier life: the ring end must cut its stale tail.
    lfwtest::WriteFile(Path("a.log"), kBom + std::string(700000, 's'));
    CKXLogFile f;
    ASSERT_EQ(f.Open(WPath("a.log").c_str()), 1);
    f.SetRollSize(524288);  // the old end lies beyond the ring: writing restarts at byte 3
    EXPECT_EQ(f.GetSaveSize() % 524288u, 0u);
    const std::string text = MakeText(524288, 3);
    WriteChunked(f, text);
    EXPECT_EQ(Diag().CountPrefix("CKXLogFile::WriteToFile roll file"), 1) << "the first chunk restarts at byte 3";
    EXPECT_EQ(ReadFile(Path("a.log")), kBom + text) << "cut exactly at the ring's end";

    Diag().Clear();
    f.WriteToFile("NEXT", 4);
    EXPECT_EQ(Diag().CountPrefix("CKXLogFile::WriteToFile roll file"), 1);
    const std::string file = ReadFile(Path("a.log"));
    ASSERT_EQ(file.size(), 524291u);
    EXPECT_EQ(file.substr(3, 4), "NEXT");
    EXPECT_EQ(file.substr(7), text.substr(4));
}

// Random chunk sizes over several rounds of the ring: the file always holds
// the newest RollSize bytes in ring order, the newest just before
// 3 + SaveSize mod RollSize.
TEST_F(LogFileWriter, RingRegionMatchesModelOverManyRounds) {
    CKXLogFile f;
    ASSERT_EQ(f.CreateFile(WPath("a.log").c_str()), 1);
    const uint32_t roll = 524288;
    f.SetRollSize(roll);
    const std::string text = MakeText(3 * roll + 12345, 4);
    std::mt19937 rng(7);
    size_t at = 0;
    int step = 0;
    while (at < text.size()) {
        const size_t n = std::min<size_t>(rng() % 32768 + 1, text.size() - at);
        f.WriteToFile(text.data() + at, static_cast<uint32_t>(n));
        at += n;
        if (++step % 20 != 0 && at != text.size()) continue;
        std::string model = kBom + std::string(std::min<size_t>(at, roll), '\0');
        for (size_t k = at > roll ? at - roll : 0; k < at; ++k) model[3 + k % roll] = text[k];
        ASSERT_EQ(ReadFile(Path("a.log")), model) << "after " << at << " bytes";
    }
    EXPECT_EQ(f.GetSaveSize(), text.size());
}

TEST_F(LogFileWriter, RollSizeIsClamped) {
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 524288}, {1000, 524288}, {524288, 524288}, {600000, 600000},
        {0xFFFF0000u, 0xFFFF0000u}, {0xFFFFFFFFu, 0xFFFF0000u},
    };
    for (auto [given, expected] : cases) {
        CKXLogFile closed;
        closed.SetRollSize(given);
        EXPECT_EQ(closed.GetRollSize(), expected) << given;
    }
}

// SetRollSize keeps writing at the same place in the file, or sends it back
// to byte 3 when that place lies beyond the new ring; ReadTotalSize moves
// with SaveSize.
TEST_F(LogFileWriter, RollSizeChangeRebasesSaveSize) {
    struct Case {
        uint32_t saveSize, newRoll, expectedSave;
        uint32_t nextWriteAt;  // offset behind the mark where the next byte lands
    };
    const Case cases[] = {
        {2500000, 600000, 2202848, 402848},
        {2500000, 1000000, 2402848, 402848},
        {3100000, 600000, 3000000, 0},
        {2500000, 2097152, 2500000, 402848},  // same size: nothing changes
        {2098152, 524288, 2098152, 1000},       // both offsets agree: nothing changes
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saveSize);
        SCOPED_TRACE(c.newRoll);
        // A full ring from an earlier run gives ReadTotalSize a value too.
        const std::string path = Path("r" + std::to_string(i++) + ".log");
        const std::string old = MakeText(2097152, 5);
        lfwtest::WriteFile(path, kBom + old);
        CKXLogFile f;
        ASSERT_EQ(f.Open(plat::Utf8ToUtf16(path).c_str()), 1);
        WriteChunked(f, MakeText(c.saveSize - 2097152, 6));
        ASSERT_EQ(f.GetSaveSize(), c.saveSize);
        const uint32_t readTotal = f.GetReadTotalSize();
        const std::string before = ReadFile(path);

        f.SetRollSize(c.newRoll);
        EXPECT_EQ(f.GetRollSize(), c.newRoll);
        EXPECT_EQ(f.GetSaveSize(), c.expectedSave);
        EXPECT_EQ(f.GetSaveSize() % c.newRoll, c.nextWriteAt);
        EXPECT_EQ(readTotal - f.GetReadTotalSize(), c.saveSize - c.expectedSave);
        EXPECT_EQ(ReadFile(path), before) << "re-basing writes nothing";

        f.WriteToFile("MARK", 4);
        const std::string after = ReadFile(path);
        ASSERT_GE(after.size(), 3u + c.nextWriteAt + 4);
        EXPECT_EQ(after.substr(3 + c.nextWriteAt, 4), "MARK");
    }
}

// A reopened file longer than the default ring (it was written with a larger
// one) keeps being written at its end once its own ring size is set again.
TEST_F(LogFileWriter, ReopenedFileLongerThanDefaultRingContinuesAtItsEnd) {
    const std::string old = MakeText(3000000, 7);
    lfwtest::WriteFile(Path("a.log"), kBom + old);
    CKXLogFile f;
    ASSERT_EQ(f.Open(WPath("a.log").c_str()), 1);
    f.SetRollSize(4000000);
    EXPECT_EQ(f.GetSaveSize(), 3000000u);
    const std::string more = MakeText(1200000, 8);
    WriteChunked(f, more);
    const std::string file = ReadFile(Path("a.log"));
    ASSERT_EQ(file.size(), 4000003u) << "the file never outgrows its ring";
    EXPECT_EQ(file.substr(3, 200000), more.substr(1000000));
    EXPECT_EQ(file.substr(200003, 2800000), old.substr(200000));
    EXPECT_EQ(file.substr(3000003), more.substr(0, 1000000));
}

TEST_F(LogFileWriter, CreatedWithMode0640UnderTheUmask) {
    const std::pair<mode_t, mode_t> cases[] = {{0, 0640}, {022, 0640}, {077, 0600}};
    int i = 0;
    for (auto [mask, expected] : cases) {
        const std::string path = Path("m" + std::to_string(i++) + ".log");
        const mode_t old = ::umask(mask);
        CKXLogFile f;
        const int created = f.CreateFile(plat::Utf8ToUtf16(path).c_str());
        ::umask(old);
        ASSERT_EQ(created, 1);
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, expected) << "umask " << mask;
    }
}

TEST_F(LogFileWriter, SymbolicLinksAreNotFollowed) {
    lfwtest::WriteFile(Path("target.txt"), "precious");
    ASSERT_EQ(::symlink(Path("target.txt").c_str(), Path("link.log").c_str()), 0);
    ASSERT_EQ(::symlink(Path("nowhere.txt").c_str(), Path("dangling.log").c_str()), 0);
    CKXLogFile f;
    EXPECT_EQ(f.CreateFile(WPath("link.log").c_str()), 0);
    EXPECT_EQ(Diag().Count(2, "CKXLogFile::CreateFile " + Path("link.log") + " failed: 5"), 1);
    EXPECT_EQ(f.Open(WPath("link.log").c_str()), 0);
    EXPECT_EQ(f.CreateFile(WPath("dangling.log").c_str()), 0);
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(ReadFile(Path("target.txt")), "precious");
    EXPECT_FALSE(std::filesystem::exists(Path("nowhere.txt")));

    // Nor is anything but a plain file taken, a FIFO included (it would block).
    ASSERT_EQ(::mkfifo(Path("fifo.log").c_str(), 0600), 0);
    EXPECT_EQ(f.Open(WPath("fifo.log").c_str()), 0);
    EXPECT_EQ(f.CreateFile(WPath("fifo.log").c_str()), 0);
    ASSERT_EQ(::mkdir(Path("dir.log").c_str(), 0700), 0);
    EXPECT_EQ(f.CreateFile(WPath("dir.log").c_str()), 0);
}

// Within one process a second writer is refused as well, and does not empty
// the first one's file; once closed, the file can be taken again.
TEST_F(LogFileWriter, SecondWriterRefusedAndFileKept) {
    CKXLogFile first;
    ASSERT_EQ(first.CreateFile(WPath("a.log").c_str()), 1);
    first.WriteToFile("keep me\r\n", 9);
    CKXLogFile second;
    EXPECT_EQ(second.CreateFile(WPath("a.log").c_str()), 0);
    EXPECT_EQ(Diag().Count(2, "CKXLogFile::CreateFile " + Path("a.log") + " failed: 32"), 1);
    EXPECT_EQ(second.Open(WPath("a.log").c_str()), 0);
    EXPECT_EQ(ReadFile(Path("a.log")), kBom + "keep me\r\n");
    first.Close();
    EXPECT_EQ(second.Open(WPath("a.log").c_str()), 1);
    EXPECT_EQ(second.GetSaveSize(), 9u);
}

// A refused open says why, after the code the line has always carried.
TEST_F(LogFileWriter, OpenFailureNamesItsCause) {
    lfwtest::WriteFile(Path("held.log"), kBom);
    CKXLogFile holder;
    ASSERT_EQ(holder.Open(WPath("held.log").c_str()), 1);
    lfwtest::WriteFile(Path("target.txt"), kBom);
    ASSERT_EQ(::symlink(Path("target.txt").c_str(), Path("link.log").c_str()), 0);
    const std::pair<std::string, std::string> cases[] = {
        {"missing.log", "failed: 2 (No such file or directory, errno 2)"},
        {"held.log", "failed: 32 (Resource temporarily unavailable, errno 11)"},
        {"link.log", "failed: 5 (Too many levels of symbolic links, errno 40)"},
    };
    for (const auto& [name, tail] : cases) {
        CKXLogFile f;
        EXPECT_EQ(f.Open(WPath(name).c_str()), 0);
        EXPECT_EQ(Diag().Count(2, "CKXLogFile::Open " + Path(name) + " " + tail), 1) << name;
    }
    // A code that no system call set has no cause to name.
    const plat::WString tooLong = WPath(std::string(300, 'n'));
    CKXLogFile f;
    EXPECT_EQ(f.Open(tooLong.c_str()), 0);
    EXPECT_EQ(Diag().Count(2, "CKXLogFile::Open " + plat::Utf16ToUtf8(tooLong) + " failed: 206"), 1);
}

}  // namespace

namespace {

// Numbered lines "line N" padded to the given length, CR LF ended.
std::string Lines(int first, int last, size_t length = 60) {
    std::string text;
    for (int i = first; i <= last; ++i) {
        std::string line = "line " + std::to_string(i) + " ";
        line.resize(length - 2, 'x');
        text += line + "\r\n";
    }
    return text;
}

// A file of a series ends at the last line end that fits; what did not fit,
// also the part of a line already in the file, is the carry, and the next
// file that starts with it holds whole lines. A line longer than the file
// is written as it comes.
TEST_F(LogFileWriter, SeriesFileEndsAtItsLastLineEnd) {
    const std::string text = Lines(1, 40);  // 2400 bytes
    struct Case {
        const char* name;
        uint32_t maxSize;
        std::vector<size_t> chunks;  // the writes, in bytes of text
        size_t fileBytes;            // text in the first file
    };
    const Case cases[] = {
        // The cap falls inside a line of the last write.
        {"line end in the last write", 1000, {700, 300}, 960},
        // The last write holds no line end: the line's head is taken back.
        {"line end only in an earlier write", 1000, {990, 10}, 960},
        // The cap is a line end: nothing carried.
        {"cap on a line end", 960, {960}, 960},
        // The file's text ends at a line end and the write that fills it
        // holds none: all of it is carried, nothing is taken back.
        {"a last write without a line end after a line end", 1000, {960, 40}, 960},
        // One line longer than the file: no line end to end at.
        {"a line longer than the file", 50, {50}, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.name) + ".log";
        CKXLogFile f;
        ASSERT_EQ(f.CreateFile(WPath(name).c_str()), 1);
        f.m_dwMaxSize = c.maxSize;
        f.SetRollSize(c.maxSize);
        f.SetWholeLines(true);
        size_t at = 0;
        for (size_t n : c.chunks) {
            f.Write(0, static_cast<uint32_t>(n), text.data() + at);
            at += n;
        }
        EXPECT_EQ(f.GetSaveSize(), c.fileBytes);
        EXPECT_EQ(f.GetBytesDrained(), c.fileBytes) << "what the file holds counts as drained, what it carries not";
        EXPECT_GE(f.GetSaveSize(), f.m_dwMaxSize) << "the file is complete";
        EXPECT_EQ(ReadFile(Path(name)), kBom + text.substr(0, c.fileBytes));
        std::vector<unsigned char> carry;
        f.TakeCarry(carry);
        EXPECT_EQ(std::string(carry.begin(), carry.end()), text.substr(c.fileBytes, at - c.fileBytes));
        f.Close();

        // The next file starts with the carry, then the text that follows.
        CKXLogFile g;
        ASSERT_EQ(g.CreateFile(WPath("next-" + name).c_str()), 1);
        g.SetWholeLines(true);
        g.m_dwMaxSize = 100000;
        g.WriteCarried(carry);
        g.WriteToFile(text.data() + at, static_cast<uint32_t>(text.size() - at));
        EXPECT_EQ(ReadFile(Path("next-" + name)), kBom + text.substr(c.fileBytes));
        EXPECT_EQ(g.GetBytesDrained(), carry.size()) << "the carry counts as written into the next file";
    }
}

// Runs body in a child process with a mount namespace of its own in which
// dir is a tmpfs of the given size; the result is the child's exit code (0
// when every check held), or -1 when the namespace cannot be had here.
int InSmallTmpfs(const std::string& dir, const char* size, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0)
            ::_exit(125);
        ::_exit(body());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status)) return 126;
    return WEXITSTATUS(status) == 125 ? -1 : WEXITSTATUS(status);
}

// A full disk: the writes the file system refuses leave no hole and no NUL,
// the file position stays behind the last byte written, the refused text
// waits in the cache, and it all reaches the file, in order, once space
// comes back.
TEST_F(LogFileWriter, FullDiskLeavesNoHoleAndWritesOnWhenSpaceReturns) {
    const std::string dir = Path("small");
    std::filesystem::create_directories(dir);
    const int result = InSmallTmpfs(dir, "1m", [&]() -> int {
        // Almost all of the 1 MiB taken by another file.
        {
            std::string filler(1024 * 1024 - 96 * 1024, 'f');
            FILE* out = std::fopen((dir + "/filler").c_str(), "wb");
            if (!out) return 10;
            std::fwrite(filler.data(), 1, filler.size(), out);
            std::fclose(out);
        }
        CKXLogFile f;
        if (f.CreateFile(plat::Utf8ToUtf16(dir + "/a.log").c_str()) != 1) return 11;
        const std::string text = Lines(1, 4000);  // 240,000 bytes: more than fits
        for (size_t at = 0; at < text.size(); at += 32768) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(32768, text.size() - at));
            f.Write(0, n, text.data() + at);
        }
        if (f.GetWriteFailures() == 0 || f.GetWriteError() != ENOSPC) return 12;
        if (f.GetCacheCount() == 0) return 13;  // the refused text waits
        std::string body = ReadFile(dir + "/a.log");
        if (body.size() != 3 + f.GetSaveSize()) return 14;            // position = what was written
        if (body.find('\0') != std::string::npos) return 15;          // no hole
        if (body.substr(3) != text.substr(0, body.size() - 3)) return 16;  // the text as given, so far
        // Space comes back: the cache goes out, nothing lost, nothing twice.
        std::filesystem::remove(dir + "/filler");
        f.BufferToFile(0xFFFFFFFF);
        if (f.GetCacheCount() != 0 || f.GetWriteError() != 0) return 17;
        f.Close();
        body = ReadFile(dir + "/a.log");
        if (body != kBom + text) return 18;
        uint32_t cause = 0;
        uint64_t lost = 0;
        if (f.TakeFileLoss(&cause, &lost)) return 19;  // the cache held it all
        return 0;
    });
    if (result < 0) GTEST_SKIP() << "no mount namespace for a small tmpfs here (unshare/mount not permitted)";
    EXPECT_EQ(result, 0) << "the first check that failed, numbered in the test";
}

// The file deleted under the writer, or its name taken by another file:
// noticed, so the monitor can make a new one.
TEST_F(LogFileWriter, ADeletedOrReplacedFileIsNoticed) {
    CKXLogFile f;
    ASSERT_EQ(f.CreateFile(WPath("gone.log").c_str()), 1);
    EXPECT_FALSE(f.IsFileGone());
    std::filesystem::remove(Path("gone.log"));
    EXPECT_TRUE(f.IsFileGone());

    CKXLogFile g;
    ASSERT_EQ(g.CreateFile(WPath("swapped.log").c_str()), 1);
    std::filesystem::rename(Path("swapped.log"), Path("elsewhere.log"));
    lfwtest::WriteFile(Path("swapped.log"), "another file");
    EXPECT_TRUE(g.IsFileGone()) << "the name leads to another file now";
}

}  // namespace
