// One wanted statement through the log client into the shared ring, next to
// the same message through spdlog into a file sink, synchronous and
// asynchronous, from 1 and 8 threads; plus the unwanted statement, an
// integer-only variant (no per-call string validation) and the wanted
// statement with a reader draining the ring.
//
// Times are wall time (UseRealTime) divided by the statements of all threads
// together: at 8 threads each thread's own statement takes about 8 times the
// figure shown. "items_per_second" is the rate of all threads together. The
// BM_Part_* cases time single steps of the wanted statement on their own.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "ShareLogFile/ShareLogFile.h"
#include "ShareLogger/ShareLogClient.h"
#include "ShareLogger/ShareLogger.h"
#include "platform/Format.h"
#include "platform/Time.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWanted = 4;    // INFO, the configured level
constexpr int kUnwanted = 5;  // TRACE
constexpr int kManyThreads = 8;
const char* const kPayload = "payload";

// A private world for the run: object root, temp folder, a registry file
// whose InstallDir names a product folder holding "KXLogEx.ini" with
// LogLevel 4. Set before the first statement; removed at exit.
struct BenchEnv {
    BenchEnv() {
        std::string templ = (fs::temp_directory_path() / "kxlogger-bench-XXXXXX").string();
        if (!::mkdtemp(templ.data())) std::abort();
        root = templ;
        fs::create_directories(root + "/tmp");
        fs::create_directories(root + "/product");
        fs::create_directories(root + "/spdlog");
        std::ofstream(root + "/registry.ini")
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvarn\\Wendrix]\nInstallDir=" << root << "/product\n";
        std::ofstream(root + "/product/KXLogEx.ini") << "[Local]\nLogLevel=4\n";
        ::setenv("KXLOG_OBJECT_ROOT", (root + "/objects").c_str(), 1);
        ::setenv("TMPDIR", (root + "/tmp").c_str(), 1);
        ::setenv("KX_REGISTRY_FILE", (root + "/registry.ini").c_str(), 1);
    }
    ~BenchEnv() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string root;
};

BenchEnv* g_env = nullptr;

// Builds the client and maps the ring once, before any benchmark thread runs:
// a statement maps the ring only when it wins the one-attempt init lock, and
// statements at INFO look for the ring at most every 500 ms.
bool PrepareClient() {
    KXLOGEX::CShareLogClient* client = KXLOGEX::GetShareLogClient();
    if (!client->IsNeedDispose(kWanted)) return false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        KXLOG(kWanted, u"PrepareClient", "ring probe %d", attempt);
        if (KXLOGEX::CShareLogger::Instance()->ShareFile().IsMapped()) return true;
        plat::Sleep(50);
    }
    return false;
}

// True when the client wants level 4, not 5, and the ring is mapped.
bool ClientReady(benchmark::State& state) {
    KXLOGEX::CShareLogClient* client = KXLOGEX::GetShareLogClient();
    if (!client->IsNeedDispose(kWanted) || client->IsNeedDispose(kUnwanted)) {
        state.SkipWithError("control block not configured with LogLevel=4");
        return false;
    }
    if (!KXLOGEX::CShareLogger::Instance()->ShareFile().IsMapped()) {
        state.SkipWithError("shared ring not mapped");
        return false;
    }
    return true;
}

void Finish(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations());
}

// ---- ours ----

void BM_Ours_Wanted(benchmark::State& state) {
    if (!ClientReady(state)) return;
    int i = 0;
    for (auto _ : state) KXLOG(kWanted, u"CBench::Run", "bench message %d %s", ++i, kPayload);
    Finish(state);
}

// The same line shape without a "%s" argument: the difference to the wanted
// statement is the per-call check that the string is readable memory.
void BM_Ours_WantedIntOnly(benchmark::State& state) {
    if (!ClientReady(state)) return;
    int i = 0;
    for (auto _ : state) KXLOG(kWanted, u"CBench::Run", "bench message %d %d", ++i, 7);
    Finish(state);
}

void BM_Ours_Unwanted(benchmark::State& state) {
    if (!ClientReady(state)) return;
    int i = 0;
    for (auto _ : state) {
        KXLOG(kUnwanted, u"CBench::Run", "bench message %d %s", ++i, kPayload);
        benchmark::ClobberMemory();
    }
    Finish(state);
}

// A reader that drains the ring the way a monitor would (without the file),
// so that the writers run against a consumer touching the same lines.
class RingDrainer {
public:
    bool Start() {
        if (m_ring.Init(KXLOGEX::kGlobalLoggerName) != 1 || !m_ring.TryCreate()) return false;
        m_pos = m_ring.GetLogEnd();
        m_bytes = 0;
        m_tailLen = 0;
        m_stop.store(false);
        m_thread = std::thread([this] { Run(); });
        return true;
    }
    uint64_t Stop() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
        m_ring.Close();
        return m_bytes;
    }
    // The newest bytes read (a few lines), so the run can show that it
    // drained real lines.
    std::string Tail() const { return std::string(m_tail, m_tailLen); }

private:
    void Run() {
        static thread_local unsigned char buf[KXLOGEX::kShareLogMaxIo];
        while (!m_stop.load(std::memory_order_relaxed)) {
            uint32_t got = 0;
            m_ring.Read(&m_pos, buf, &got);
            m_bytes += got;
            if (got == 0) {
                plat::Sleep(0);
                continue;
            }
            KeepTail(buf, got);
        }
    }
    void KeepTail(const unsigned char* p, uint32_t n) {
        if (n >= sizeof m_tail) {
            std::memcpy(m_tail, p + n - sizeof m_tail, sizeof m_tail);
            m_tailLen = sizeof m_tail;
            return;
        }
        const size_t keep = m_tailLen + n <= sizeof m_tail ? m_tailLen : sizeof m_tail - n;
        std::memmove(m_tail, m_tail + m_tailLen - keep, keep);
        std::memcpy(m_tail + keep, p, n);
        m_tailLen = keep + n;
    }
    KXLOGEX::CShareLogFile m_ring;
    uint32_t m_pos = 0;
    uint64_t m_bytes = 0;
    char m_tail[2048];
    size_t m_tailLen = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

RingDrainer g_drainer;

void BM_Ours_WantedDrained(benchmark::State& state) {
    if (!ClientReady(state)) return;
    if (state.thread_index() == 0 && !g_drainer.Start()) {
        state.SkipWithError("reader could not map the ring");
        return;
    }
    int i = 0;
    for (auto _ : state) KXLOG(kWanted, u"CBench::Run", "bench message %d %s", ++i, kPayload);
    if (state.thread_index() == 0) {
        state.counters["drained_MB"] = static_cast<double>(g_drainer.Stop()) / 1e6;
        // Short trial runs may end before the reader gets past the held-back
        // newest part of the ring; whatever it did read must be lines.
        const std::string last = g_drainer.Tail();
        const bool lines = last.find("\r\n[ INFO][") != std::string::npos &&
                           last.find("->LoggerBench.cpp@") != std::string::npos &&
                           last.find("@Run]: bench message ") != std::string::npos &&
                           last.find(" payload\r\n") != std::string::npos;
        if (!last.empty() && !lines)
            state.SkipWithError(("the reader drained no statement lines: " + last.substr(0, 300)).c_str());
    }
    Finish(state);
}

// ---- steps of the wanted statement ----

// The per-call check of a "%s" argument.
void BM_Part_IsReadableMemory(benchmark::State& state) {
    for (auto _ : state) {
        bool ok = plat::IsReadableMemory(kPayload, 8);
        benchmark::DoNotOptimize(ok);
    }
}

// The process id in the line header.
void BM_Part_GetCurrentProcessId(benchmark::State& state) {
    for (auto _ : state) {
        uint32_t pid = plat::GetCurrentProcessId();
        benchmark::DoNotOptimize(pid);
    }
}

void BM_Part_GetLocalTime(benchmark::State& state) {
    for (auto _ : state) {
        plat::SYSTEMTIME st;
        plat::GetLocalTime(&st);
        benchmark::DoNotOptimize(st);
    }
}

// The append alone: a line of the wanted statement's length into the ring.
void BM_Part_RingWrite(benchmark::State& state) {
    if (!ClientReady(state)) return;
    KXLOGEX::CShareLogFile& ring = KXLOGEX::CShareLogger::Instance()->ShareFile();
    char line[160];
    std::memset(line, 'x', sizeof line);
    line[sizeof line - 2] = '\r';
    line[sizeof line - 1] = '\n';
    for (auto _ : state) {
        uint32_t n = ring.Write(line, sizeof line);
        benchmark::DoNotOptimize(n);
    }
    Finish(state);
}

// ---- spdlog ----

// A header as close to ours as spdlog's pattern allows: level, time of day
// with milliseconds, executable, process and thread, source file, line and
// function.
constexpr const char* kSpdPattern = "[%5l][%H:%M:%S.%e][bench_logger %5P.%-5t][bench_logger->%s@%#@%!]: %v";

std::shared_ptr<spdlog::logger> g_spd;

std::string SpdFile(const char* kind) { return g_env->root + "/spdlog/" + kind + ".log"; }

void SpdSetUp(bool async, const char* kind) {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(SpdFile(kind), true);
    if (async) {
        // spdlog's default queue (8192 slots) and one worker; a full queue
        // blocks the caller, so nothing is dropped.
        spdlog::init_thread_pool(8192, 1);
        g_spd = std::make_shared<spdlog::async_logger>(kind, sink, spdlog::thread_pool(),
                                                       spdlog::async_overflow_policy::block);
    } else {
        g_spd = std::make_shared<spdlog::logger>(kind, sink);
    }
    g_spd->set_pattern(kSpdPattern);
    g_spd->set_level(spdlog::level::info);
}

// Returns the size of the file written.
uintmax_t SpdTearDown(const char* kind) {
    g_spd->flush();
    g_spd.reset();
    spdlog::shutdown();  // drains and stops the async pool
    std::error_code ec;
    const uintmax_t size = fs::file_size(SpdFile(kind), ec);
    fs::remove(SpdFile(kind), ec);
    return ec ? 0 : size;
}

template <bool Async>
void BM_Spdlog_Wanted(benchmark::State& state) {
    const char* kind = Async ? "async" : "sync";
    if (state.thread_index() == 0) SpdSetUp(Async, kind);
    int i = 0;
    for (auto _ : state)
        g_spd->log(spdlog::source_loc{__FILE__, __LINE__, "Run"}, spdlog::level::info, "bench message {} {}", ++i,
                   kPayload);
    if (state.thread_index() == 0) {
        const uintmax_t size = SpdTearDown(kind);
        state.counters["file_MB"] = static_cast<double>(size) / 1e6;
        if (size == 0) state.SkipWithError("spdlog wrote nothing");
    }
    Finish(state);
}

// For reference: spdlog's own level test.
void BM_Spdlog_Unwanted(benchmark::State& state) {
    if (state.thread_index() == 0) SpdSetUp(false, "unwanted");
    int i = 0;
    for (auto _ : state) {
        g_spd->log(spdlog::source_loc{__FILE__, __LINE__, "Run"}, spdlog::level::trace, "bench message {} {}", ++i,
                   kPayload);
        benchmark::ClobberMemory();
    }
    if (state.thread_index() == 0) SpdTearDown("unwanted");
    Finish(state);
}

BENCHMARK(BM_Ours_Wanted)->UseRealTime()->Threads(1)->Threads(kManyThreads);
BENCHMARK(BM_Ours_WantedIntOnly)->UseRealTime()->Threads(1)->Threads(kManyThreads);
BENCHMARK(BM_Ours_WantedDrained)->UseRealTime()->Threads(1)->Threads(kManyThreads);
BENCHMARK(BM_Ours_Unwanted)->UseRealTime()->Threads(1)->Threads(kManyThreads);
BENCHMARK(BM_Part_IsReadableMemory);
BENCHMARK(BM_Part_GetCurrentProcessId);
BENCHMARK(BM_Part_GetLocalTime);
BENCHMARK(BM_Part_RingWrite)->UseRealTime()->Threads(1)->Threads(kManyThreads);
BENCHMARK_TEMPLATE(BM_Spdlog_Wanted, false)->Name("BM_Spdlog_Sync")->UseRealTime()->Threads(1)->Threads(kManyThreads);
BENCHMARK_TEMPLATE(BM_Spdlog_Wanted, true)->Name("BM_Spdlog_Async")->UseRealTime()->Threads(1)->Threads(kManyThreads);
BENCHMARK(BM_Spdlog_Unwanted)->UseRealTime()->Threads(1)->Threads(kManyThreads);

}  // namespace

int main(int argc, char** argv) {
    BenchEnv env;
    g_env = &env;
    if (!PrepareClient()) std::fprintf(stderr, "bench_logger: the log client has no mapped ring; its cases are skipped\n");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_env = nullptr;
    return 0;
}
