// The machine's log trusts only the machine: uid 65534 squats, swaps and
// locks the object folders and the names of the logger's objects before and
// while root's monitor and writers run. Each row checks that every numbered
// line of root's writer reaches root's files (or, where the object folder
// itself is the other user's, that root refuses it loudly), that no root
// statement, "kxlog write" or monitor stop waited long on what the other
// user holds, that the monitor stays alive and that the noise in the files
// is bounded. The figures are printed for the report.
//
// The object root is private to the test, but plays the machine's: it sits
// in a sticky folder everyone may write (like /dev/shm), the folders are
// made as the package's tmpfiles.d entry makes them, and the setting
// KXLOG_OBJECT_ROOT_MACHINE=1 makes the library apply the machine's rules
// to it (objects of untrusted users skipped, only root drains).
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <iostream>
#include <sstream>

#include "AttackWorld.h"
#include "platform/KernelObjects.h"
#include "platform/ObjectNamespace.h"
#include "platform/RightHolder.h"
#include "platform/Text.h"

namespace attacktest {
namespace {

const char kLogger[] = "Global\\Ondrevel{A70D9820-8CAC-4a7d-BE89-93C635017BBC}";

std::string RecordOf(const std::string& suffix) {
    plat::ObjectPlace place;
    const plat::WString name = plat::Utf8ToUtf16(std::string(kLogger) + "_" + suffix);
    EXPECT_TRUE(plat::MapObjectName(name.c_str(), &place));
    return place.fileName;
}

int64_t MsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// User and system time of a process, in clock ticks (/proc/PID/stat).
uint64_t CpuTicks(pid_t pid) {
    const std::string stat = kxtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return utime + stime;
}

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000ll + ts.tv_nsec;
}

enum class Folders { kBoth, kRootOnly, kNone };  // what the boot entry made beforehand

struct TrustRow {
    const char* name = "";
    Folders folders = Folders::kBoth;
    std::string before;               // shell run by uid 65534 to its end before root starts
    std::vector<std::string> holder;  // run by uid 65534 and kept until the row ends (says "ready" when it does)
    bool holderSaysReady = false;
    std::string during;               // shell run by uid 65534 once root's monitor runs
    bool refused = false;                  // root refuses the object folder, loudly
    bool holderAfterMonitor = false;  // the holder starts once root's monitor runs, and ends by itself
    size_t maxNoise = 20;             // lines in the files that are neither root's numbered lines nor its writes
    std::string defaults;             // more [Default] lines of KXLogEx.ini (the closed mode)
    bool attackerWrites = false;      // uid 65534 tries "kxlog write" (it must fail to reach the files)
};
void PrintTo(const TrustRow& r, std::ostream* os) { *os << r.name; }


class TrustWorld : public AttackWorld {
protected:
    void SetUp() override {
        AttackWorld::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_shm = m_root / "shm";
        ASSERT_TRUE(fs::create_directory(m_shm));
        fs::permissions(m_shm, fs::perms::all | fs::perms::sticky_bit);
        m_objects = m_shm / "kxlogex";
        ::setenv("KXLOG_OBJECT_ROOT", m_objects.c_str(), 1);
        ::setenv("KXLOG_OBJECT_ROOT_MACHINE", "1", 1);
    }
    void TearDown() override {
        // The machine's objects outlive their holders: gone with this test.
        if (!IsSkipped()) plat::RemoveNamespaceObjects(true);
        ::unsetenv("KXLOG_OBJECT_ROOT_MACHINE");
        AttackWorld::TearDown();
    }
    fs::path Global() const { return m_objects / "global"; }
    void MakeFolders(Folders which) {
        for (const fs::path& d : {m_objects, Global()}) {
            if (which == Folders::kNone || (which == Folders::kRootOnly && d == Global())) break;
            ASSERT_TRUE(fs::create_directory(d));
            fs::permissions(d, fs::perms::all | fs::perms::sticky_bit);
        }
    }
    std::vector<std::string> AttackerEnv() const {
        return {"O=" + m_objects.string(), "G=" + Global().string(), "KXLOG=" + std::string(KXLOG_BIN),
                "RIGHT=" + RecordOf("MonitorRight"),
                "SESSION=" + RecordOf("LogSession"), "PARAM=" + RecordOf("LogParam")};
    }
    kxtest::ChildResult AsAttacker(const std::string& shell) {
        return kxtest::RunChild({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh",
                                 "-c", "exec 2>&1; " + shell},
                                kxtest::RunOptions::Plain(AttackerEnv()));
    }
    // "kxlog write MESSAGE" with its output and how long it took.
    kxtest::ChildResult Write(const std::string& message, int64_t* ms) {
        const auto t0 = std::chrono::steady_clock::now();
        kxtest::ChildResult r =
            kxtest::RunChild({"/bin/sh", "-c", "exec 2>&1; exec \"$KXLOG\" write \"$M\""},
                             kxtest::RunOptions::Plain({"KXLOG=" + std::string(KXLOG_BIN), "M=" + message}));
        *ms = MsSince(t0);
        return r;
    }

    fs::path m_shm, m_objects;
};

class TrustTest : public TrustWorld, public ::testing::WithParamInterface<TrustRow> {};

constexpr int kThreads = 4;
constexpr int kLines = 250;
constexpr int kWrites = 5;

TEST_P(TrustTest, RootsLinesReachRootsFilesOrRootRefusesLoudly) {
    const TrustRow row = GetParam();
    MakeFolders(row.folders);
    if (!row.defaults.empty())
        kxtest::WriteFile(m_product / "KXLogEx.ini",
                          "[Default]\nSavePath=" + m_logs.string() + "\n" + row.defaults + "[Local]\nFileSize=65536\n");
    if (!row.before.empty()) {
        const kxtest::ChildResult r = AsAttacker(row.before);
        ASSERT_TRUE(r.Exited(0)) << "the attack could not be set up: " << r.out;
    }
    std::unique_ptr<kxtest::HelperProcess> holder;
    std::string holderSaid;
    auto startHolder = [&] {
        kxtest::HelperOptions options;
        options.asUser = kNobody;
        options.env = AttackerEnv();
        // (One process that holds everything, so that killing it ends the attack.)
        std::vector<std::string> argv;
        for (const std::string& a : row.holder) argv.push_back(a == "ATTACK_SQUATTER" ? std::string(ATTACK_SQUATTER) : a);
        holder = std::make_unique<kxtest::HelperProcess>(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()),
                                                         options);
        ASSERT_TRUE(holder->Started());
        if (row.holderSaysReady) {
            ASSERT_EQ(holder->ReadLine(), "ready");
        } else {
            holderSaid = holder->ReadToEnd(20000);
        }
    };
    if (!row.holder.empty() && !row.holderAfterMonitor) startHolder();
    if (HasFatalFailure()) return;

    if (row.refused) {
        // Every root process says why, once, and logs nothing.
        int64_t ms = 0;
        const kxtest::ChildResult w = Write("refused", &ms);
        EXPECT_FALSE(w.Exited(0)) << w.out;
        EXPECT_NE(w.out.find("ERROR"), std::string::npos) << w.out;
        EXPECT_NE(w.out.find("owned by uid 65534"), std::string::npos) << w.out;
        const kxtest::ChildResult m = kxtest::RunChild({"/bin/sh", "-c", "exec 2>&1; exec \"$KXLOG\" monitor --token 1"},
                                                       kxtest::RunOptions::Plain({"KXLOG=" + std::string(KXLOG_BIN)}));
        EXPECT_FALSE(m.Exited(0)) << m.out;
        EXPECT_NE(m.out.find("owned by uid 65534"), std::string::npos) << m.out;
        std::cout << "[ trust    ] " << row.name << ": refused in " << ms << " ms: " << w.out.substr(0, w.out.find('\n'))
                  << "\n";
        if (holder) holder->Kill();
        return;
    }

    const auto startAt = std::chrono::steady_clock::now();
    kxtest::HelperProcess monitor(KXLOG_BIN, {"monitor", "--token", "1"});
    ASSERT_EQ(monitor.ReadLine(), "monitor started");
    const int64_t startMs = MsSince(startAt);
    if (!row.during.empty()) AsAttacker(row.during);
    const uint64_t cpuBefore = CpuTicks(monitor.Pid());
    const auto holderAt = std::chrono::steady_clock::now();
    if (!row.holder.empty() && row.holderAfterMonitor) startHolder();
    if (HasFatalFailure()) return;

    const int64_t at = NowNs() + 200000000ll;
    kxtest::HelperProcess writer(ATTACK_WRITER, {"1", std::to_string(kThreads), std::to_string(kLines), std::to_string(at)});
    int64_t slowestWriteMs = 0;
    for (int i = 1; i <= kWrites; ++i) {
        int64_t ms = 0;
        const kxtest::ChildResult w = Write("row write " + std::to_string(i), &ms);
        EXPECT_TRUE(w.Exited(0)) << w.out;
        slowestWriteMs = std::max(slowestWriteMs, ms);
    }
    std::string attackerSaid;
    if (row.attackerWrites) {
        const kxtest::ChildResult a = AsAttacker(R"("$KXLOG" write "attacker line")");
        EXPECT_FALSE(a.Exited(0)) << a.out;
        attackerSaid = a.out;
    }
    const std::string said = writer.ReadToEnd();
    EXPECT_EQ(writer.Finish(), 0);
    const long slowestStatementUs = said.rfind("slowest ", 0) == 0 ? std::atol(said.c_str() + 8) : -1;
    std::string cpu;
    if (holder && row.holderAfterMonitor) {
        // The monitor's share of one core while the other user's helper ran.
        EXPECT_EQ(holder->Finish(), 0);
        const double seconds = MsSince(holderAt) / 1000.0;
        const double used = static_cast<double>(CpuTicks(monitor.Pid()) - cpuBefore) / ::sysconf(_SC_CLK_TCK);
        cpu = ", monitor cpu " + std::to_string(static_cast<int>(100 * used / seconds)) + " % of a core over " +
              std::to_string(static_cast<int>(seconds)) + " s";
        holder.reset();
    }

    kxtest::SequenceChecker seen;
    auto allWrites = [&](const std::string& text) {
        for (int i = 1; i <= kWrites; ++i)
            if (text.find(" row write " + std::to_string(i) + "\r\n") == std::string::npos) return false;
        return true;
    };
    std::string text;
    WaitFor([&] {
        text = AllLogText();
        seen = CountStartLines(text);
        return seen.Distinct() == static_cast<size_t>(kThreads) * kLines && allWrites(text);
    });
    EXPECT_EQ(seen.Missing(1, kThreads, kLines, 1), 0) << "first missing: " << seen.FirstMissing();
    EXPECT_TRUE(allWrites(text));
    if (row.attackerWrites) {
        EXPECT_EQ(text.find("attacker line"), std::string::npos);
        std::cout << "[ trust    ] " << row.name << ": the attacker's kxlog write said: " << attackerSaid;
    }
    int code = 0;
    EXPECT_FALSE(monitor.Exited(&code)) << "monitor ended: " << code;

    // Lines that are neither root's numbered lines nor its writes: notes.
    size_t noise = 0;
    for (size_t from = 0; from < text.size();) {
        size_t nl = text.find('\n', from);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(from, nl - from);
        from = nl + 1;
        if (!line.empty() && line.find("]: start ") == std::string::npos && line.find(" row write ") == std::string::npos)
            ++noise;
    }
    EXPECT_LE(noise, row.maxNoise) << text.substr(0, 2000);

    const auto stopAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(kxtest::StopMonitor(monitor));
    const int64_t stopMs = MsSince(stopAt);
    std::cout << "[ trust    ] " << row.name << ": monitor start " << startMs << " ms, slowest statement "
              << slowestStatementUs << " us, slowest kxlog write " << slowestWriteMs << " ms, stop " << stopMs
              << " ms, noise lines " << noise << cpu << "\n";
    // Generous bounds: the goal (100 ms) is in the figures above; these
    // catch the seconds-long waits a held lock used to cause.
    EXPECT_LT(slowestStatementUs, 1000000);
    EXPECT_LT(slowestWriteMs, 5000);
    EXPECT_LT(stopMs, 5000);
    if (holder) {
        if (!row.holderSaysReady) {
            EXPECT_FALSE(holderSaid.empty());
        }
        holder->Kill();
    }
    if (!holderSaid.empty()) std::cout << "[ trust    ] " << row.name << ": the attacker was told: " << holderSaid;
}

// One row: what the other user does, and what root must see.
struct Row : TrustRow {
    Row(const char* what, Folders made) : TrustRow() {
        name = what;
        folders = made;
    }
    Row& Before(std::string shell) { before = std::move(shell); return *this; }
    Row& Holds(std::vector<std::string> argv, bool saysReady) { holder = std::move(argv); holderSaysReady = saysReady; return *this; }
    Row& During(std::string shell) { during = std::move(shell); return *this; }
    Row& Refused() { refused = true; return *this; }
    Row& AfterMonitor(size_t noise) { holderAfterMonitor = true; maxNoise = noise; return *this; }
    Row& Closed(std::string lines) { defaults = std::move(lines); attackerWrites = true; return *this; }
};

const std::string kL = kLogger;

INSTANTIATE_TEST_SUITE_P(
    Attacks, TrustTest,
    ::testing::Values(
        Row("NoAttack", Folders::kBoth),
        Row("ObjectRootSquatted0777", Folders::kNone)
            .Before(R"(mkdir "$O" "$O/global" && chmod 0777 "$O" "$O/global")")
            .Refused(),
        Row("GlobalSquatted0777", Folders::kRootOnly).Before(R"(mkdir "$G" && chmod 0777 "$G")").Refused(),
        Row("GlobalRenamedAndRemade", Folders::kBoth).During(R"(mv "$G" "$G.old"; mkdir "$G"; chmod 0777 "$G"; true)"),
        Row("AttackerMonitorFirst", Folders::kBoth)
            .Holds({"/bin/sh", "-c", "exec 2>&1; exec \"$KXLOG\" monitor --token 7"}, false),
        Row("GarbageMonitorRightHeldExclusive", Folders::kBoth)
            .Before(R"(head -c 100 /dev/urandom > "$G/$RIGHT")")
            .Holds({"/bin/sh", "-c", R"(exec 9<"$G/$RIGHT" && flock -x 9 && echo ready && exec sleep 600)"}, true),
        Row("GlobalFolderLockedExclusive", Folders::kBoth)
            .Holds({"/bin/sh", "-c", R"(exec 9<"$G" && flock -x 9 && echo ready && exec sleep 600)"}, true),
        Row("GarbageRecordAtTheRingsName", Folders::kBoth)
            .Before(R"(head -c 64 /dev/urandom > "$G/$SESSION"; head -c 64 /dev/urandom > "$G/$PARAM")"),
        Row("ValidSmallRingAtItsName", Folders::kBoth).Holds({"ATTACK_SQUATTER", "section", kL + "_LogSession", "4096"}, true),
        Row("ManualResetEventsSignalled", Folders::kBoth)
            .Holds({"ATTACK_SQUATTER", "events", kL + "_LogMessage", kL + "_LogChange", kL + "_LogConfigUpdate",
                    kL + "_LogOpenFail"},
                   true),
        // Every event set every 20 us for 5 s: bounded reloads (a line each) and work.
        Row("EventStorm", Folders::kBoth)
            .Holds({"ATTACK_SQUATTER", "storm", "5", kL + "_LogMessage", kL + "_LogChange", kL + "_LogConfigUpdate",
                    kL + "_LogOpenFail"},
                   true)
            .AfterMonitor(8 * 6 + 20),
        // The closed mode: only members of the group (root here) read or write the objects.
        Row("GroupModeNonMember", Folders::kBoth).Closed("ShareGroup=root\n")),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing is lost across a monitor's restart: lines written while no monitor
// runs, each by a process that ends at once, wait in the machine's ring,
// which outlives its holders, and reach the files once a monitor is back.
TEST_F(TrustWorld, LinesWrittenWithoutAMonitorReachTheNextOne) {
    MakeFolders(Folders::kBoth);
    {
        kxtest::HelperProcess monitor(KXLOG_BIN, {"monitor", "--token", "1"});
        ASSERT_EQ(monitor.ReadLine(), "monitor started");
        int64_t ms = 0;
        ASSERT_TRUE(Write("before the restart", &ms).Exited(0));
        ASSERT_TRUE(WaitFor([&] { return AllLogText().find(" before the restart\r\n") != std::string::npos; }));
        ASSERT_TRUE(kxtest::StopMonitor(monitor));
    }
    constexpr int kAlone = 20;
    for (int i = 1; i <= kAlone; ++i) {
        int64_t ms = 0;
        const kxtest::ChildResult w = Write("no monitor " + std::to_string(i), &ms);
        EXPECT_TRUE(w.Exited(0)) << w.out;
    }
    kxtest::HelperProcess monitor(KXLOG_BIN, {"monitor", "--token", "1"});
    ASSERT_EQ(monitor.ReadLine(), "monitor started");
    auto arrived = [&] {
        const std::string text = AllLogText();
        int n = 0;
        for (int i = 1; i <= kAlone; ++i) n += text.find(" no monitor " + std::to_string(i) + "\r\n") != std::string::npos;
        return n;
    };
    WaitFor([&] { return arrived() == kAlone; });
    EXPECT_EQ(arrived(), kAlone);
    EXPECT_TRUE(kxtest::StopMonitor(monitor));
}

// A waiting monitor takes the right over as soon as the holder ends, by a
// stop or a kill (it looks every 20 ms); the figures are printed.
TEST_F(TrustWorld, AWaitingMonitorTakesOverAtOnce) {
    MakeFolders(Folders::kBoth);
    const plat::WString right = plat::Utf8ToUtf16(std::string(kLogger) + "_MonitorRight");
    auto holderPid = [&]() -> uint32_t {
        const std::optional<plat::RightHolder> h = plat::GetRightHolder(right.c_str());
        return h ? h->pid : 0;
    };
    auto first = std::make_unique<kxtest::HelperProcess>(KXLOG_BIN, std::vector<std::string>{"monitor", "--token", "1"});
    ASSERT_EQ(first->ReadLine(), "monitor started");
    ASSERT_TRUE(WaitFor([&] { return holderPid() == static_cast<uint32_t>(first->Pid()); }));
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        auto next = std::make_unique<kxtest::HelperProcess>(KXLOG_BIN, std::vector<std::string>{"monitor", "--token", "1"});
        next->ReadLine();  // it starts, and waits for the right
        const auto t0 = std::chrono::steady_clock::now();
        first->Signal(sig);
        ASSERT_TRUE(WaitFor([&] { return holderPid() == static_cast<uint32_t>(next->Pid()); }, kxtest::kWaitMs, 1));
        const int64_t ms = MsSince(t0);
        std::cout << "[ trust    ] take-over after " << (sig == SIGKILL ? "a kill" : "a stop") << ": " << ms << " ms\n";
        EXPECT_LT(ms, 1000);
        first->Wait();
        int64_t wms = 0;
        const std::string line = "after the take-over " + std::to_string(sig);
        EXPECT_TRUE(Write(line, &wms).Exited(0));
        EXPECT_TRUE(WaitFor([&] { return AllLogText().find(" " + line + "\r\n") != std::string::npos; }));
        first = std::move(next);  // the one that took over holds it for the next round
    }
    EXPECT_TRUE(kxtest::StopMonitor(*first));
}

}  // namespace
}  // namespace attacktest
