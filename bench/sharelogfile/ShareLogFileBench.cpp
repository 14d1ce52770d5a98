// Cost of appending a typical 150-byte log line to the shared ring, from one
// thread and from eight at once (all on one buffer, as the threads of a
// process share their logger's), next to the signal on the already signalled
// "LogChange" event that every append makes and a memcpy of the same line.
//
// Runs on a buffer of its own under a private object root; nobody drains it,
// so the ring simply wraps.
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "KernelObjects/NamedEvent.h"
#include "ShareLogFile/ShareLogFile.h"
#include "platform/KernelObjects.h"

namespace {

constexpr uint32_t kLine = 150;
KXLOGEX::CShareLogFile* g_pLog = nullptr;

void FillLine(char* line) {
    std::memset(line, 'x', kLine);
    line[kLine - 2] = '\r';
    line[kLine - 1] = '\n';
}

// Bytes per second and lines per second are totals over all threads; the
// time per line of the whole process is the inverse of the line rate.
void BM_ShareLogWrite(benchmark::State& state) {
    char line[kLine];
    FillLine(line);
    for (auto _ : state) {
        uint32_t n = g_pLog->Write(line, kLine);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLine);
    state.counters["lines"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ShareLogWrite)->Threads(1)->Threads(8)->UseRealTime();

void BM_SetEventAlreadySignalled(benchmark::State& state) {
    plat::HANDLE h = KXLOGEX::GetNamedEvent(u"LogChange", u"Global\\KXShareLogBench");
    plat::SetEvent(h);
    for (auto _ : state) benchmark::DoNotOptimize(plat::SetEvent(h));
    plat::CloseHandle(h);
}
BENCHMARK(BM_SetEventAlreadySignalled);

void BM_Memcpy150(benchmark::State& state) {
    char src[kLine], dst[kLine];
    FillLine(src);
    for (auto _ : state) {
        std::memcpy(dst, src, kLine);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLine);
}
BENCHMARK(BM_Memcpy150);

}  // namespace

int main(int argc, char** argv) {
    char root[] = "/dev/shm/kxsl-bench-XXXXXX";
    char fallback[] = "/tmp/kxsl-bench-XXXXXX";
    const char* dir = ::mkdtemp(root);
    if (!dir) dir = ::mkdtemp(fallback);
    if (!dir) return 1;
    ::setenv("KXLOG_OBJECT_ROOT", (std::string(dir) + "/objects").c_str(), 1);

    int rc = 0;
    {
        KXLOGEX::CShareLogFile log;
        log.Init(u"Global\\KXShareLogBench");
        if (log.CreateImp() != 1) {
            rc = 1;
        } else {
            g_pLog = &log;
            benchmark::Initialize(&argc, argv);
            if (!benchmark::ReportUnrecognizedArguments(argc, argv)) benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
            g_pLog = nullptr;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
