// How fast the monitor drains the shared ring into a log file, next to dd
// writing the same amount into the same directory; and how many lines per
// second 8 writer processes get into the ring, with a monitor draining
// behind them (nothing may be lost) and without one (formatting alone).
//
// The binary runs its own writer processes: "bench_monitor --writer ID N".
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KXLogMonitor/KXLogMonitor.h"
#include "LogFile/KXLogFile.h"
#include "LogFile/KXLogFileManager.h"
#include "ShareLogger/ShareLogClient.h"
#include "ShareLogger/ShareLogger.h"
#include "platform/Text.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path g_root;                 // private world of this run
std::string g_self;              // this executable
constexpr int kWriters = 8;
constexpr int kLinesPerWriter = 25000;
constexpr uint64_t kDrainBytes = 48ull << 20;  // per measurement, drained and written by dd

void WriteText(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

void SetUpWorld() {
    char tmpl[] = "/tmp/kxmon-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    g_root = tmpl;
    for (const char* d : {"objects", "tmp", "product", "logs", "drain", "dd"}) fs::create_directories(g_root / d);
    WriteText(g_root / "registry.ini",
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvarn\\Wendrix]\nInstallDir=" + (g_root / "product").string() + "\n");
    // A continuous log of 1 GiB: one file takes every line of the run.
    WriteText(g_root / "product" / "KXLogEx.ini",
              "[Default]\nSavePath=" + (g_root / "logs").string() + "\n[Local]\nFileSize=1048576\n");
    ::setenv("KXLOG_OBJECT_ROOT", (g_root / "objects").c_str(), 1);
    ::setenv("TMPDIR", (g_root / "tmp").c_str(), 1);
    ::setenv("KX_REGISTRY_FILE", (g_root / "registry.ini").c_str(), 1);
    ::setenv("KX_BENCH_ROOT", g_root.c_str(), 1);
}

pid_t Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

bool WaitExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// --- drain rate ------------------------------------------------------------

// A logger object of its own (not the process-wide one), under its own name;
// its monitor's handlers are driven on this thread as the monitor thread
// would run them.
// Arg: KiB of text per burst. Up to 1 MiB unread the writer goes straight to
// the file; beyond, the first part of a burst passes through its cache.
void BM_MonitorDrain(benchmark::State& state) {
    const uint32_t roundBytes = static_cast<uint32_t>(state.range(0)) * 1024;
    const int rounds = static_cast<int>(kDrainBytes / roundBytes);
    auto logger = std::make_unique<KXLOGEX::CShareLogger>();
    const plat::WString dir = plat::Utf8ToUtf16((g_root / "product").string());
    logger->Init(u"Global\\BenchDrain", dir.c_str());
    if (!logger->ShareFile().TryCreate()) {
        state.SkipWithError("no shared log buffer");
        return;
    }
    KXLOGEX::CKXLogMonitor& monitor = logger->Monitor();
    monitor.InitConfig();
    // Text lines as loggers make them.
    std::string line = "[ INFO][12:00:00.000][bench  1234.1234 ][bench->bench.cpp@10@Fill]: ";
    line += std::string(120 - line.size() - 2, 'x') + "\r\n";
    std::string chunk;
    while (chunk.size() + line.size() <= KXLOGEX::kShareLogMaxIo) chunk += line;
    uint64_t drained = 0;
    for (auto _ : state) {
        // A fresh file for each measurement, as dd gets one: whatever the
        // new file takes from the ring's older text is read before timing.
        monitor.OnEvent_LogChange();
        double seconds = 0;
        for (int round = 0; round < rounds; ++round) {
            uint32_t written = 0;
            while (written + chunk.size() <= roundBytes)
                written += logger->ShareFile().Write(chunk.data(), static_cast<uint32_t>(chunk.size()));
            // Writers quiet, as after a burst. The reader counts the 10 ms of
            // quiet from when it first sees the end, so it is shown the end
            // first: the rate measured is that of moving text into the file,
            // not the hold-back latency of a burst's tail.
            const uint32_t end = logger->ShareFile().GetLogEnd();
            logger->ShareFile().IsLogIdle(end);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            const auto t0 = std::chrono::steady_clock::now();
            for (;;) {
                monitor.OnEvent_LogChange();
                const KXLOGEX::CKXLogFile* file = monitor.GetCurrentLogFile();
                if (file && file->m_dwReadStart == end && file->GetCacheCount() == 0) break;
            }
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            drained += written;
        }
        state.SetIterationTime(seconds);
        const fs::path path = plat::Utf16ToUtf8(monitor.GetCurrentLogFile()->m_szFilePath);
        monitor.OnEvent_Stop();
        std::error_code ec;
        fs::remove(path, ec);
    }
    state.SetBytesProcessed(static_cast<int64_t>(drained));
    monitor.OnEvent_Stop();
    monitor.CloseAll();
    logger.reset();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(g_root / "logs", ec)) fs::remove(e.path(), ec);
}
BENCHMARK(BM_MonitorDrain)->Arg(512)->Arg(1000)->Arg(1536)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// dd writing the same amount, in the same size of blocks, into a file in the
// same file system. Arg: where its writes start; 3 is where a log file's text
// starts (behind the byte order mark), so every block straddles a page.
void BM_DdSameAmount(benchmark::State& state) {
    const std::string seek = std::to_string(state.range(0));
    const uint64_t bytes = kDrainBytes;
    const std::string count = std::to_string(bytes / 32768);
    const std::string of = "of=" + (g_root / "dd" / "out").string();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const pid_t pid = Spawn({"/bin/dd", "if=/dev/zero", of, "bs=32k", "count=" + count, "oflag=seek_bytes",
                                 "seek=" + seek, "status=none"});
        if (pid < 0 || !WaitExit(pid)) {
            state.SkipWithError("dd failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        std::error_code ec;
        fs::remove(g_root / "dd" / "out", ec);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_DdSameAmount)->Arg(0)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// --- writer processes ---------------------------------------------------------

size_t CountLines(const std::string& tag) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(g_root / "logs", ec)) {
        std::ifstream in(e.path(), std::ios::binary);
        for (std::string l; std::getline(in, l);)
            if (l.find(tag) != std::string::npos) ++n;
    }
    return n;
}

// This process's logger in the bench world, with the ring mapped: it keeps
// the ring alive between the writers. Null (the benchmark skipped) when the
// ring cannot be mapped.
KXLOGEX::CShareLogger* BenchLogger(benchmark::State& state) {
    KXLOGEX::CShareLogger* logger = KXLOGEX::CShareLogger::Instance();
    const plat::WString dir = plat::Utf8ToUtf16((g_root / "product").string());
    logger->Init(KXLOGEX::kGlobalLoggerName, dir.c_str());
    if (logger->ShareFile().TryCreate()) return logger;
    state.SkipWithError("no shared log buffer");
    return nullptr;
}

// Lines per second of 8 writer processes logging through the log client;
// arg 1: with the monitor draining the ring meanwhile (the lost counter
// must stay 0), arg 0: with no monitor at all.
void BM_EightWriterProcesses(benchmark::State& state) {
    const bool withMonitor = state.range(0) != 0;
    KXLOGEX::CShareLogger* logger = BenchLogger(state);
    if (!logger) return;
    if (withMonitor) {
        logger->StartMonitor(1);
        // A running monitor with its file, as on a system where writers come
        // and go: a file made later starts at most 128 KiB back in the ring.
        KXLOG(4, u"Bench", "monitor primer");
        for (int i = 0; i < 600 && CountLines("monitor primer") == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    double lost = 0;
    int run = 0;
    for (auto _ : state) {
        const std::string runId = std::to_string(withMonitor ? 100 + run : 200 + run);
        ++run;
        std::vector<pid_t> pids;
        const auto t0 = std::chrono::steady_clock::now();
        for (int w = 0; w < kWriters; ++w)
            pids.push_back(Spawn({g_self, "--writer", runId + "-" + std::to_string(w), std::to_string(kLinesPerWriter)}));
        bool ok = true;
        for (pid_t p : pids) ok = p > 0 && WaitExit(p) && ok;
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!ok) {
            state.SkipWithError("a writer failed");
            break;
        }
        if (withMonitor) {
            // Not timed: the rest of the ring reaches the file.
            const size_t want = static_cast<size_t>(kWriters) * kLinesPerWriter;
            const std::string tag = "writer " + runId + "-";
            size_t found = 0;
            for (int i = 0; i < 600 && (found = CountLines(tag)) < want; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            lost += static_cast<double>(want - found);
        }
    }
    if (withMonitor) logger->StopMonitor(1);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kWriters * kLinesPerWriter);
    state.counters["lost"] = lost;
}
BENCHMARK(BM_EightWriterProcesses)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// 8 writer processes for 10 s at a given rate each (lines per second;
// 0: as fast as they can), the monitor draining. Reports the lines per
// second that reached the ring and how many of them never reached the file
// (lost; the monitor's loss lines say how many bytes the writers overtook).
void BM_EightWritersTenSeconds(benchmark::State& state) {
    const long rate = static_cast<long>(state.range(0));
    constexpr int kSeconds = 10;
    KXLOGEX::CShareLogger* logger = BenchLogger(state);
    if (!logger) return;
    logger->StartMonitor(1);
    fs::create_directories(g_root / "counts");
    double accepted = 0, lost = 0;
    static int run = 0;
    for (auto _ : state) {
        const std::string runId = "t" + std::to_string(run++);
        std::vector<pid_t> pids;
        const auto t0 = std::chrono::steady_clock::now();
        for (int w = 0; w < kWriters; ++w)
            pids.push_back(Spawn({g_self, "--timed-writer", runId + "-" + std::to_string(w), std::to_string(kSeconds),
                                  std::to_string(rate)}));
        bool ok = true;
        for (pid_t p : pids) ok = p > 0 && WaitExit(p) && ok;
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!ok) {
            state.SkipWithError("a writer failed");
            break;
        }
        double want = 0;
        for (int w = 0; w < kWriters; ++w) {
            std::ifstream in(g_root / "counts" / (runId + "-" + std::to_string(w)));
            long n = 0;
            in >> n;
            want += static_cast<double>(n);
        }
        // Not timed: the rest of the ring reaches the file.
        const std::string tag = "writer " + runId + "-";
        size_t found = 0, last = 0;
        for (int i = 0; i < 100; ++i) {
            found = CountLines(tag);
            if (static_cast<double>(found) >= want || (i > 5 && found == last)) break;
            last = found;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        accepted += want;
        lost += want - static_cast<double>(found);
    }
    logger->StopMonitor(1);
    state.counters["lines_per_s"] = benchmark::Counter(accepted, benchmark::Counter::kIsRate);
    state.counters["lost"] = lost;
    state.counters["lost_pct"] = accepted > 0 ? 100.0 * lost / accepted : 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(g_root / "logs", ec)) fs::remove(e.path(), ec);
}
BENCHMARK(BM_EightWritersTenSeconds)
    ->Arg(2000)->Arg(10000)->Arg(25000)->Arg(50000)->Arg(100000)->Arg(0)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int TimedWriterMain(const char* id, int seconds, long rate) {
    if (!KXLOGEX::GetShareLogClient()->IsNeedDispose(4)) return 3;
    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + std::chrono::seconds(seconds);
    long n = 0;
    static uint32_t keyCell = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (KXLOGEX::GetShareLogClient()->Log(&keyCell, 4, 0, u"bench.cpp", 1, u"BenchWriter", "writer %s line %ld", id,
                                              n + 1) == 1)
            ++n;
        if (rate > 0) std::this_thread::sleep_until(t0 + std::chrono::microseconds(n * 1000000 / rate));
    }
    std::ofstream out(g_root / "counts" / id);
    out << n << "\n";
    return 0;
}

int WriterMain(const char* id, int count) {
    if (!KXLOGEX::GetShareLogClient()->IsNeedDispose(4)) return 3;
    for (int i = 1; i <= count; ++i) KXLOG(4, u"BenchWriter", "bench writer %s line %d", id, i);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--writer") == 0) return WriterMain(argv[2], std::atoi(argv[3]));
    if (argc == 5 && std::strcmp(argv[1], "--timed-writer") == 0) {
        const char* root = std::getenv("KX_BENCH_ROOT");
        if (!root) return 2;
        g_root = root;
        return TimedWriterMain(argv[2], std::atoi(argv[3]), std::atol(argv[4]));
    }
    g_self = fs::canonical("/proc/self/exe").string();
    SetUpWorld();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    KXLOGEX::CShareLogger::Instance()->Monitor().Shutdown();
    std::error_code ec;
    fs::remove_all(g_root, ec);
    return 0;
}
