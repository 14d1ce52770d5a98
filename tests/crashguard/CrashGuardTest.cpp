// The crash guard: the record rules of "LastException.dat" (in this
// process, through the filter), the guarded call mechanism (faults handled
// in this process), and what faults do to whole processes (helper children).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ShareLogger/CrashGuard.h"
#include "platform/CrashGuard.h"
#include "platform/Process.h"
#include "platform/SharedRecordFile.h"
#include "platform/Text.h"
#include "support/Files.h"
#include "support/RunChild.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace KXLOGEX;

namespace {

// A temporary folder of the test's own, removed with everything in it.
class TempDir : public kxtest::TempDir {
public:
    TempDir() : kxtest::TempDir("/tmp/kxguard-test-") {}
};

std::string TimeBytes(int64_t t) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(static_cast<uint64_t>(t) >> (8 * i));
    return s;
}

int64_t StoredTime(const std::string& bytes) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
    return static_cast<int64_t>(v);
}

int64_t Now() { return plat::FaultSafeUnixTime(); }

class CrashGuardFilterTest : public ::testing::Test {
protected:
    void SetUp() override { plat::OverrideDebuggerPresent(0); }
    void TearDown() override { plat::OverrideDebuggerPresent(-1); }
    TempDir dir;
};

// ---- the record rules --------------------------------------------------

struct RecordCase {
    const char* name;
    std::optional<int64_t> storedOffset;  // stored time relative to now; none: no file
    std::string extra;                    // bytes before (short file) or after the time
    bool shortFile;                       // the file holds only `extra`
    int verdict;
};

TEST_F(CrashGuardFilterTest, RecordRules) {
    const RecordCase cases[] = {
        {"no file", std::nullopt, "", false, CRASHGUARD_PASS_ON},
        {"5-byte file counts as 0", std::nullopt, "abcde", true, CRASHGUARD_PASS_ON},
        {"exactly 12 hours ago", -43200, "", false, CRASHGUARD_PASS_ON},
        {"a day ago, longer file", -86400, "TAILBYTES", false, CRASHGUARD_PASS_ON},
        {"an hour ago", -3600, "", false, CRASHGUARD_HANDLE},
        {"11h50m ago, longer file", -42600, "TAIL", false, CRASHGUARD_HANDLE},
        {"in the future", 3600, "", false, CRASHGUARD_HANDLE},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        std::string file = d.file("LastException.dat");
        std::string before;
        if (c.shortFile) before = c.extra;
        else if (c.storedOffset) before = TimeBytes(Now() + *c.storedOffset) + c.extra;
        if (c.shortFile || c.storedOffset) kxtest::WriteFile(file, before);

        int64_t t0 = Now();
        int verdict = CrashGuardFilter(d.wide().c_str());
        int64_t t1 = Now();
        EXPECT_EQ(verdict, c.verdict);
        std::string after = kxtest::ReadFile(file);
        if (verdict == CRASHGUARD_PASS_ON) {
            ASSERT_GE(after.size(), 8u);
            int64_t stored = StoredTime(after);
            EXPECT_GE(stored, t0);
            EXPECT_LE(stored, t1);
            // Only the first 8 bytes change.
            std::string rest = c.shortFile ? "" : c.extra;
            EXPECT_EQ(after.substr(8), rest);
        } else {
            EXPECT_EQ(after, before);
        }
    }
}

TEST_F(CrashGuardFilterTest, OneSecondShortOfTwelveHoursIsSwallowed) {
    std::string file = dir.file("LastException.dat");
    // The clock may tick between writing and filtering; only a run within one
    // second says anything about the boundary.
    for (int attempt = 0; attempt < 20; ++attempt) {
        int64_t t0 = Now();
        std::string before = TimeBytes(t0 - 43199);
        kxtest::WriteFile(file, before);
        int verdict = CrashGuardFilter(dir.wide().c_str());
        if (Now() != t0) continue;
        EXPECT_EQ(verdict, CRASHGUARD_HANDLE);
        EXPECT_EQ(kxtest::ReadFile(file), before);
        return;
    }
    GTEST_SKIP() << "the clock kept ticking across every attempt";
}

TEST_F(CrashGuardFilterTest, AbsurdStoredTimeReadsAsNone) {
    // Anyone may write the record: a time far ahead or before the epoch
    // cannot swallow every later fault.
    for (int64_t absurd : {INT64_MAX - 10, INT64_MAX, Now() + 86400, int64_t(-1), INT64_MIN}) {
        SCOPED_TRACE(absurd);
        std::string file = dir.file("LastException.dat");
        kxtest::WriteFile(file, TimeBytes(absurd));
        const int64_t t0 = Now();
        EXPECT_EQ(CrashGuardFilter(dir.wide().c_str()), CRASHGUARD_PASS_ON);
        EXPECT_GE(StoredTime(kxtest::ReadFile(file)), t0);
    }
}

TEST_F(CrashGuardFilterTest, UnusableRecordIsSwallowed) {
    // Missing directory, a path too long to build, a link or a FIFO in the
    // record's place, a record another writer holds open.
    {
        plat::WString missing = dir.wide() + u"/no/such/dir";
        EXPECT_EQ(CrashGuardFilter(missing.c_str()), CRASHGUARD_HANDLE);
    }
    {
        plat::WString longDir = dir.wide() + u"/" + plat::WString(250 - dir.wide().size() - 1, u'd');
        ASSERT_EQ(longDir.size(), 250u);
        fs::create_directory(plat::Utf16ToUtf8(longDir));
        EXPECT_EQ(CrashGuardFilter(longDir.c_str()), CRASHGUARD_HANDLE);  // 250 + 1 + 17 > 259
        EXPECT_FALSE(fs::exists(plat::Utf16ToUtf8(longDir) + "/LastException.dat"));
    }
    {
        TempDir d;
        std::string target = d.file("target");
        kxtest::WriteFile(target, "untouched");
        // A link, a second name or a FIFO in the record's place: the name
        // is taken away and a fresh record made; what it named is untouched.
        fs::create_symlink(target, d.file("LastException.dat"));
        EXPECT_EQ(CrashGuardFilter(d.wide().c_str()), CRASHGUARD_PASS_ON);
        EXPECT_EQ(kxtest::ReadFile(target), "untouched");
        EXPECT_FALSE(fs::is_symlink(d.file("LastException.dat")));
        fs::remove(d.file("LastException.dat"));
        fs::create_hard_link(target, d.file("LastException.dat"));
        EXPECT_EQ(CrashGuardFilter(d.wide().c_str()), CRASHGUARD_PASS_ON);
        EXPECT_EQ(kxtest::ReadFile(target), "untouched");
        EXPECT_EQ(fs::hard_link_count(target), 1u);
    }
    {
        TempDir d;
        ASSERT_EQ(::mkfifo(d.file("LastException.dat").c_str(), 0600), 0);
        EXPECT_EQ(CrashGuardFilter(d.wide().c_str()), CRASHGUARD_PASS_ON);
        EXPECT_TRUE(fs::is_regular_file(d.file("LastException.dat")));
    }
    {
        TempDir d;
        int holder = plat::FaultSafeOpenSharedRecord((d.wide() + u"/LastException.dat").c_str());
        ASSERT_GE(holder, 0);
        EXPECT_EQ(CrashGuardFilter(d.wide().c_str()), CRASHGUARD_HANDLE);
        // Readers are still let in.
        int reader = ::open(d.file("LastException.dat").c_str(), O_RDONLY);
        EXPECT_GE(reader, 0);
        if (reader >= 0) ::close(reader);
        plat::FaultSafeClose(holder);
        EXPECT_EQ(CrashGuardFilter(d.wide().c_str()), CRASHGUARD_PASS_ON);
    }
}

TEST_F(CrashGuardFilterTest, DirectoryWithTrailingSeparatorGetsNoSecond) {
    plat::WString withSep = dir.wide() + u"/";
    EXPECT_EQ(CrashGuardFilter(withSep.c_str()), CRASHGUARD_PASS_ON);
    EXPECT_EQ(kxtest::ReadFile(dir.file("LastException.dat")).size(), 8u);
}

// ---- guarded calls in this process --------------------------------------

int CountingHandleFilter(void* arg, int signo) {
    static_cast<std::vector<int>*>(arg)->push_back(signo);  // test-only: vector has room reserved
    return plat::kGuardHandle;
}

int FaultSegv(void*) {
    volatile uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
    return 1;
}
int FaultFpe(void*) {
    int zero = 0, q = 1, r = 0;
    __asm__ volatile("cltd; idivl %2" : "+a"(q), "=&d"(r) : "r"(zero) : "cc");
    return 1;
}
int FaultIll(void*) {
    __asm__ volatile("ud2");
    return 1;
}
int ReturnNine(void*) { return 9; }

TEST(GuardedCallTest, HandledFaultsReturnToTheGuardEveryTime) {
    struct Kind {
        const char* name;
        int (*body)(void*);
        int signo;
    } kinds[] = {{"segv", FaultSegv, SIGSEGV}, {"fpe", FaultFpe, SIGFPE}, {"ill", FaultIll, SIGILL}};
    std::vector<int> seen;
    seen.reserve(64);
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        for (int round = 0; round < 3; ++round) {  // nothing stays blocked after a jump back
            seen.clear();
            int result = -1;
            EXPECT_FALSE(plat::GuardedCall(k.body, nullptr, CountingHandleFilter, &seen, &result));
            EXPECT_EQ(result, 0);
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0], k.signo);
        }
        int result = -1;
        EXPECT_TRUE(plat::GuardedCall(ReturnNine, nullptr, CountingHandleFilter, &seen, &result));
        EXPECT_EQ(result, 9);
    }
}

struct NestedState {
    std::vector<int>* seen;
    bool innerReturned;
};
int OuterBody(void* arg) {
    NestedState* st = static_cast<NestedState*>(arg);
    int inner = -1;
    st->innerReturned = plat::GuardedCall(FaultSegv, nullptr, CountingHandleFilter, st->seen, &inner);
    return 3;  // the outer call goes on after the inner fault
}

TEST(GuardedCallTest, FaultBelongsToTheInnermostCall) {
    std::vector<int> seen;
    seen.reserve(8);
    NestedState st{&seen, true};
    int result = -1;
    EXPECT_TRUE(plat::GuardedCall(OuterBody, &st, CountingHandleFilter, &seen, &result));
    EXPECT_EQ(result, 3);
    EXPECT_FALSE(st.innerReturned);
    EXPECT_EQ(seen.size(), 1u);
}

void* ThreadFaults(void* arg) {
    std::vector<int> seen;
    seen.reserve(8);
    int result = -1;
    bool ok = plat::GuardedCall(FaultSegv, nullptr, CountingHandleFilter, &seen, &result);
    *static_cast<int*>(arg) = (!ok && seen.size() == 1) ? 1 : 0;
    return nullptr;
}

TEST(GuardedCallTest, EachThreadHasItsOwnGuard) {
    constexpr int kThreads = 4;
    pthread_t threads[kThreads];
    int outcome[kThreads] = {};
    for (int i = 0; i < kThreads; ++i) ASSERT_EQ(pthread_create(&threads[i], nullptr, ThreadFaults, &outcome[i]), 0);
    for (int i = 0; i < kThreads; ++i) pthread_join(threads[i], nullptr);
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(outcome[i], 1) << "thread " << i;
}

// ---- whole processes -----------------------------------------------------

kxtest::ChildResult RunHelper(std::vector<std::string> args) {
    args.insert(args.begin(), CRASHGUARD_HELPER);
    return kxtest::RunChild(args);
}

TEST(CrashGuardProcessTest, FirstFaultPassesOnLaterOnesAreSwallowed) {
    const struct {
        const char* kind;
        int signo;
    } kinds[] = {{"segv", SIGSEGV}, {"bus", SIGBUS}, {"fpe", SIGFPE}, {"ill", SIGILL}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.kind);
        TempDir d;
        int64_t t0 = Now();
        kxtest::ChildResult first = RunHelper({"fault", k.kind, d.path()});
        int64_t t1 = Now();
        EXPECT_TRUE(first.KilledBy(k.signo)) << "status " << first.status << " out " << first.out;
        std::string record = kxtest::ReadFile(d.file("LastException.dat"));
        ASSERT_EQ(record.size(), 8u);
        EXPECT_GE(StoredTime(record), t0);
        EXPECT_LE(StoredTime(record), t1);

        // Another process sharing the directory within twelve hours.
        kxtest::ChildResult second = RunHelper({"fault", k.kind, d.path()});
        EXPECT_TRUE(second.Exited(0)) << "status " << second.status;
        EXPECT_EQ(second.out, "result=0 disabled=1 after=5 again=0\n");
        EXPECT_EQ(kxtest::ReadFile(d.file("LastException.dat")), record);
    }
}

TEST(CrashGuardProcessTest, NoWritableRecordSwallowsEveryFault) {
    TempDir d;
    kxtest::ChildResult r = RunHelper({"fault", "segv", d.path() + "/missing"});
    EXPECT_TRUE(r.Exited(0)) << "status " << r.status;
    EXPECT_EQ(r.out, "result=0 disabled=1 after=5 again=0\n");
}

TEST(CrashGuardProcessTest, UnderADebuggerTheFirstSixFaultsPassOn) {
    TempDir d;
    kxtest::ChildResult r = RunHelper({"debugger", d.path()});
    EXPECT_TRUE(r.Exited(0)) << "status " << r.status;
    EXPECT_EQ(r.out, "PPPPPPSS passes=6\n");
    EXPECT_FALSE(fs::exists(d.file("LastException.dat")));  // nothing is recorded under a debugger
}

TEST(CrashGuardProcessTest, PassedOnFaultsReachWhatWouldHaveSeenThem) {
    // Faults outside guarded calls, and a fault inside one that is passed on,
    // reach the default action or the process's own handler.
    struct {
        const char* name;
        std::vector<std::string> args;
        int signo;  // 0: exits 42 from the process's own handler
        bool recorded;
    } cases[] = {
        {"outside, default action", {"outside", "default"}, SIGSEGV, false},
        {"outside, own handler", {"outside", "own"}, 0, false},
        {"inside, passed on to own handler", {"inside-own"}, 0, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        c.args.push_back(d.path());
        kxtest::ChildResult r = RunHelper(c.args);
        if (c.signo) {
            EXPECT_TRUE(r.KilledBy(c.signo)) << "status " << r.status;
        } else {
            EXPECT_TRUE(r.Exited(42)) << "status " << r.status;
        }
        EXPECT_EQ(fs::exists(d.file("LastException.dat")), c.recorded);
    }
}

// A host that installs its own SIGSEGV handler after the guard does not
// switch the guard off: faults inside guarded calls stay the guard's, and
// the host's handler sees each fault outside them exactly once, however it
// chains to the handler it found.
TEST(CrashGuardProcessTest, HostHandlerInstalledLaterIsPutBehindTheGuard) {
    struct {
        const char* name;
        std::vector<std::string> args;
        bool recentRecord;  // "LastException.dat" holds a fault of a minute ago
        int signo;          // 0: exits 0
        const char* out;
    } cases[] = {
        {"inside, swallowed", {"host-late", "recover", "inside"}, true, 0,
         " result=0 disabled=1 result=0 disabled=1 end host=0\n"},
        {"inside, passed on to the host once", {"host-late", "recover", "inside"}, false, 0,
         "H host=1 result=0 disabled=1 end host=1\n"},
        {"outside, host recovers", {"host-late", "recover", "outside"}, false, 0, "H host=1H host=2 end host=2\n"},
        {"outside, host restores what it found", {"host-late", "restore", "outside"}, false, SIGSEGV, "H"},
        {"outside, host calls what it found", {"host-late", "call", "outside"}, false, SIGSEGV, "H"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        if (c.recentRecord) kxtest::WriteFile(d.file("LastException.dat"), TimeBytes(Now() - 60));
        c.args.push_back(d.path());
        kxtest::ChildResult r = RunHelper(c.args);
        if (c.signo) {
            EXPECT_TRUE(r.KilledBy(c.signo)) << "status " << r.status << " out " << r.out;
        } else {
            EXPECT_TRUE(r.Exited(0)) << "status " << r.status << " out " << r.out;
        }
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(CrashGuardProcessTest, StackOverflowInsideAGuardedCallIsCaught) {
    TempDir d;
    kxtest::WriteFile(d.file("LastException.dat"), TimeBytes(Now()));
    kxtest::ChildResult r = RunHelper({"overflow", d.path()});
    EXPECT_TRUE(r.Exited(0)) << "status " << r.status;
    EXPECT_EQ(r.out, "result=0 disabled=1\n");
}

}  // namespace
