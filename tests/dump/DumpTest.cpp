// The dump writer: dumps a debugger can read, what each dump type holds, and
// that no file is left when a dump is not written.
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "Dump/DumpWriter.h"
#include "platform/Text.h"
#include "support/Files.h"
#include "support/RunChild.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// A temporary folder of the test's own, removed with everything in it.
class TempDir : public kxtest::TempDir {
public:
    TempDir() : kxtest::TempDir("/tmp/kxdump-test-") {}
};

// Runs the helper program in a process of its own and returns its exit status and output. The type
// goes over as decimal text, and the marker is added only when it is not empty, so a plain "dump"
// call gets exactly three arguments.
kxtest::ChildResult DumpInChild(const std::string& mode, const std::string& path, int type,
                                const std::string& reversedMarker = "") {
    std::vector<std::string> args = {DUMP_HELPER, mode, path, std::to_string(type)};
    if (!reversedMarker.empty()) args.push_back(reversedMarker);
    return kxtest::RunChild(args);
}

TEST(DumpWriterTest, DebuggerShowsTheWriteDumpFileFrame) {
    if (::access("/usr/bin/gdb", X_OK) != 0) GTEST_SKIP() << "gdb is not installed";
    // 1 and 2 are the types that give a dump; the test further down expects 0, 3 and 0xFFFFFFFF to
    // give none.
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        TempDir dir;
        std::string core = dir.file("WendrixEnterprise_0307_14-05-09.dmp");
        kxtest::ChildResult r = DumpInChild("dump", core, type);
        ASSERT_TRUE(r.Exited(0)) << r.status;
        ASSERT_EQ(r.out, "result=1\n");
        // The exact set also proves that no temporary file stays beside the finished dump.
        EXPECT_EQ(dir.Entries(), std::set<std::string>{"WendrixEnterprise_0307_14-05-09.dmp"});

        struct stat st;
        // lstat does not follow links, so a symbolic link under this name would fail the S_ISREG
        // check.
        ASSERT_EQ(::lstat(core.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // A dump holds process memory, so only its owner may read or write it.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::string bytes = kxtest::ReadFile(core);
        // The size must be asserted first: the memcpy below reads a whole ELF header from the
        // string.
        ASSERT_GE(bytes.size(), sizeof(Elf64_Ehdr));
        Elf64_Ehdr eh;
        std::memcpy(&eh, bytes.data(), sizeof(eh));
        EXPECT_EQ(std::memcmp(eh.e_ident, ELFMAG, SELFMAG), 0);
        EXPECT_EQ(eh.e_type, ET_CORE);

        // gdb's warnings go to its standard error: merged into the output.
        kxtest::ChildResult gdb = kxtest::RunChild(
            {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", "/usr/bin/gdb", "-nx", "-batch", "-iex", "set debuginfod enabled off", "-ex", "bt", "-ex",
             "info sharedlibrary", DUMP_HELPER, core});
        EXPECT_NE(gdb.out.find("signal SIGTRAP"), std::string::npos) << gdb.out;
        size_t frame0 = gdb.out.find("#0 ");
        ASSERT_NE(frame0, std::string::npos) << gdb.out;
        size_t frame1 = gdb.out.find("#1 ");
        // WriteDumpFile must be in the innermost frame, so only the text from "#0 " up to "#1 " is
        // searched. With no second frame, frame1 is npos and substr simply takes the rest.
        EXPECT_NE(gdb.out.substr(frame0, frame1 - frame0).find("WriteDumpFile"), std::string::npos) << gdb.out;
        EXPECT_NE(gdb.out.find("HelperStatement"), std::string::npos) << gdb.out;
        EXPECT_NE(gdb.out.find("main"), std::string::npos) << gdb.out;
        // The module list is in the dump, so the debugger finds the libraries.
        EXPECT_NE(gdb.out.find("libc.so"), std::string::npos) << gdb.out;
        EXPECT_EQ(gdb.out.find("Corrupted shared library list"), std::string::npos) << gdb.out;
    }
}

TEST(DumpWriterTest, OnlyTheFullDumpHoldsTheHeap) {
    const std::string marker = "KXDUMP-HEAP-MARKER-7f3a91c2";
    // The marker goes to the child reversed because a command line lies in the process's own stack
    // memory. In plain order it could turn up in a dump without the heap, and the test could not
    // tell the two types apart.
    const std::string reversed(marker.rbegin(), marker.rend());
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        TempDir dir;
        std::string core = dir.file("heap.dmp");
        kxtest::ChildResult r = DumpInChild("dump", core, type, reversed);
        ASSERT_EQ(r.out, "result=1\n");
        std::string bytes = kxtest::ReadFile(core);
        // One comparison checks both directions: type 1 must lack the marker, and type 2 must
        // contain it.
        EXPECT_EQ(bytes.find(marker) != std::string::npos, type == 2);
    }
}

// Memory marked not to be dumped (madvise MADV_DONTDUMP, the "dd" flag of
// /proc/self/smaps) stays out of even the full dump; memory next to it not.
TEST(DumpWriterTest, MemoryMarkedNotToBeDumpedIsLeftOut) {
    const std::string shown = "KXDUMP-SHOWN-MARKER-3c19e7a0";
    const std::string hidden = "KXDUMP-HIDDEN-MARKER-b25d4f18";
    TempDir dir;
    const std::string core = dir.file("hidden.dmp");
    kxtest::ChildResult r = kxtest::RunChild({DUMP_HELPER, "dontdump", core, "2", std::string(shown.rbegin(), shown.rend()),
                                              std::string(hidden.rbegin(), hidden.rend())});
    ASSERT_TRUE(r.Exited(0)) << r.status;
    ASSERT_EQ(r.out, "result=1\n");
    const std::string bytes = kxtest::ReadFile(core);
    // This guards the next check: if the visible marker were missing too, the absence of the
    // hidden one would prove nothing.
    EXPECT_NE(bytes.find(shown), std::string::npos);
    EXPECT_EQ(bytes.find(hidden), std::string::npos);
}

TEST(DumpWriterTest, DumpTypesWithoutADumpWriteNothingAndTakeNoName) {
    // Passed through the callback's context pointer: the test sets path, and the callback counts
    // its calls and records the extension it was given.
    struct Naming {
        int calls = 0;
        std::u16string ext;
        std::string path;
    };
    // Captures nothing, so all state comes through ctx. It gets no buffer length: the path and its
    // terminating zero must fit the 260 units the callers below provide.
    auto create = [](void* ctx, const char16_t* ext, char16_t* out) -> uint32_t {
        Naming* n = static_cast<Naming*>(ctx);
        ++n->calls;
        n->ext = ext;
        plat::WString p = plat::Utf8ToUtf16(n->path);
        std::copy(p.begin(), p.end(), out);
        out[p.size()] = 0;
        return 0x1234;
    };
    for (uint32_t type : {0u, 3u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(type);
        TempDir dir;
        Naming naming;
        naming.path = dir.file("x.dmp");
        char16_t path[260];
        EXPECT_EQ(KXLOGEX::WriteNamedDumpFile(type, create, &naming, path), 0u);
        // The type is checked before a name is asked for, so an unsupported type never reaches the
        // callback.
        EXPECT_EQ(naming.calls, 0);
        EXPECT_EQ(KXLOGEX::WriteDumpFile(plat::Utf8ToUtf16(naming.path).c_str(), type), 0);
        EXPECT_TRUE(dir.Entries().empty());
    }
    TempDir dir;
    Naming naming;
    naming.path = dir.file("named.dmp");
    char16_t path[260];
    // The callback's own value comes back on success; 0x1234 cannot be mistaken for a plain 1.
    EXPECT_EQ(KXLOGEX::WriteNamedDumpFile(1, create, &naming, path), 0x1234u);
    EXPECT_EQ(naming.calls, 1);
    // The extension is passed without its dot.
    EXPECT_EQ(naming.ext, u"dmp");
    EXPECT_EQ(dir.Entries(), std::set<std::string>{"named.dmp"});

    // A name that cannot be had: nothing is written.
    auto fail = [](void*, const char16_t*, char16_t*) -> uint32_t { return 0; };
    TempDir empty;
    // A callback result of 0 means no name, and it becomes the result of the whole call.
    EXPECT_EQ(KXLOGEX::WriteNamedDumpFile(2, fail, nullptr, path), 0u);
    EXPECT_TRUE(empty.Entries().empty());
}

TEST(DumpWriterTest, FailedDumpLeavesNoFile) {
    {
        TempDir dir;
        std::string missing = dir.file("no/such/dir/x.dmp");
        EXPECT_EQ(KXLOGEX::WriteDumpFile(plat::Utf8ToUtf16(missing).c_str(), 1), 0);
        // Missing parent folders are not created either, or "no" would be listed here.
        EXPECT_TRUE(dir.Entries().empty());
    }
    {
        // The name is taken by a directory: the finished dump cannot be put there.
        TempDir dir;
        fs::create_directory(dir.file("taken.dmp"));
        EXPECT_EQ(KXLOGEX::WriteDumpFile(plat::Utf8ToUtf16(dir.file("taken.dmp")).c_str(), 1), 0);
        EXPECT_EQ(dir.Entries(), std::set<std::string>{"taken.dmp"});
    }
    {
        // Writing fails half way (the process may not write files that large).
        TempDir dir;
        // Run in a child so that the file size limit does not affect the test process. Exit status
        // 0 with "result=0" shows that the failed write is reported and does not end the process.
        kxtest::ChildResult r = DumpInChild("fsize", dir.file("big.dmp"), 2);
        EXPECT_TRUE(r.Exited(0)) << r.status;
        EXPECT_EQ(r.out, "result=0\n");
        EXPECT_TRUE(dir.Entries().empty());
    }
}

TEST(DumpWriterTest, DumpReplacesAnExistingFileOrLinkButNotItsTarget) {
    TempDir dir;
    std::string target = dir.file("elsewhere");
    { std::ofstream(target) << "keep me"; }
    fs::create_symlink(target, dir.file("link.dmp"));
    { std::ofstream(dir.file("old.dmp")) << "old"; }
    for (const char* name : {"link.dmp", "old.dmp"}) {
        SCOPED_TRACE(name);
        // Here the test process dumps itself and carries on.
        EXPECT_EQ(KXLOGEX::WriteDumpFile(plat::Utf8ToUtf16(dir.file(name)).c_str(), 1), 1);
        struct stat st;
        ASSERT_EQ(::lstat(dir.file(name).c_str(), &st), 0);
        // For link.dmp this shows that the link itself was replaced by a regular file.
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(kxtest::ReadFile(dir.file(name)).substr(0, 4), std::string(ELFMAG, SELFMAG));
    }
    // Writing through the link would have overwritten this text.
    EXPECT_EQ(kxtest::ReadFile(target), "keep me");
    EXPECT_EQ(dir.Entries(), (std::set<std::string>{"elsewhere", "link.dmp", "old.dmp"}));
}

}  // namespace
