// A log file being written can be read by another process but not opened by
// it for writing; the other process's attempt leaves the file as it was.
#include <cstdio>
#include <string>

#include "LogFile/KXLogFile.h"
#include "WriterTestSupport.h"
#include "support/RunChild.h"

using KXLOGEX::CKXLogFile;
using lfwtest::kBom;

namespace {

class LogFileSharing : public lfwtest::WriterTest {
protected:
    // Runs the helper on the path and returns its report.
    static std::string RunChild(const std::string& path) {
        const kxtest::ChildResult r = kxtest::RunChild({LOGFILE_WRITER_CHILD, path}, kxtest::RunOptions::Plain());
        std::string out = r.out;
        if (!r.Exited(0)) out += "child failed";
        return out;
    }
    static std::string Hex(const std::string& bytes) {
        std::string out;
        char two[3];
        for (unsigned char c : bytes) {
            std::snprintf(two, sizeof(two), "%02x", c);
            out += two;
        }
        return out;
    }
};

TEST_F(LogFileSharing, OtherProcessReadsButCannotWrite) {
    const std::string text = "first line\r\nsecond line\r\n";
    {
        CKXLogFile f;
        ASSERT_EQ(f.CreateFile(WPath("a.log").c_str()), 1);
        f.WriteToFile(text.data(), static_cast<uint32_t>(text.size()));
        EXPECT_EQ(RunChild(Path("a.log")),
                  "writer-open=0\nwriter-create=0\nopen-error=32\nread=" + Hex(kBom + text) + "\n");
        EXPECT_EQ(lfwtest::ReadFile(Path("a.log")), kBom + text) << "the refused create emptied nothing";
        f.WriteToFile("more\r\n", 6);  // and this process still writes it
        EXPECT_EQ(lfwtest::ReadFile(Path("a.log")), kBom + text + "more\r\n");
        f.Close();
    }
    // Closed, the file is free for the next writer (the child replaces it).
    EXPECT_EQ(RunChild(Path("a.log")), "writer-open=1\nwriter-create=1\nopen-error=0\nread=" + Hex(kBom) + "\n");
}

TEST_F(LogFileSharing, ReopenedFileIsLockedToo) {
    lfwtest::WriteFile(Path("b.log"), kBom + "old\r\n");
    CKXLogFile f;
    ASSERT_EQ(f.Open(WPath("b.log").c_str()), 1);
    EXPECT_EQ(RunChild(Path("b.log")),
              "writer-open=0\nwriter-create=0\nopen-error=32\nread=" + Hex(kBom + "old\r\n") + "\n");
    f.Close();
}

}  // namespace
