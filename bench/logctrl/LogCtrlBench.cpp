// The level test every statement makes: on a mapped control block it must be
// a few loads and two comparisons, no lock and no allocation. Also the
// unmapped path inside its one-second retry window, and the discard test.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "LogCtrl/KXLogCtrl.h"
#include "platform/Text.h"

namespace {

using KXLOGEX::CKXLogCtrl;

// A private object root and logger directory (no "KXLogEx.ini": LogLevel 4,
// StatsLevel 2), removed at exit.
struct BenchEnv {
    BenchEnv() {
        char tmpl[] = "/tmp/kxctrl-bench-XXXXXX";
        if (::mkdtemp(tmpl)) dir = tmpl;
        ::setenv("KXLOG_OBJECT_ROOT", (dir + "/objects").c_str(), 1);
        wdir = plat::Utf8ToUtf16(dir);
    }
    ~BenchEnv() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
    plat::WString wdir;
};

BenchEnv& Env() {
    static BenchEnv env;
    return env;
}

void BM_IsNeedDispose_Mapped(benchmark::State& state) {
    CKXLogCtrl ctrl;
    if (ctrl.Init(u"Global\\BenchCtrl", Env().wdir.c_str()) != 1) {
        state.SkipWithError("control block not mapped");
        return;
    }
    const int level = static_cast<int>(state.range(0));
    for (auto _ : state) {
        bool wanted = ctrl.IsNeedDispose(level);
        benchmark::DoNotOptimize(wanted);
    }
    state.SetLabel(level <= 4 ? "wanted" : "not wanted");
}
BENCHMARK(BM_IsNeedDispose_Mapped)->Arg(2)->Arg(6);
BENCHMARK(BM_IsNeedDispose_Mapped)->Arg(4)->Threads(8)->UseRealTime();

// Not mapped and within a second of the last attempt: one tick read.
void BM_IsNeedDispose_UnmappedWindow(benchmark::State& state) {
    CKXLogCtrl ctrl;
    ctrl.CreateImp();  // no name: ends at once, but stamps the attempt
    for (auto _ : state) {
        bool wanted = ctrl.IsNeedDispose(4);
        benchmark::DoNotOptimize(wanted);
    }
}
BENCHMARK(BM_IsNeedDispose_UnmappedWindow);

void BM_IsDiscardCrc_Mapped(benchmark::State& state) {
    CKXLogCtrl ctrl;
    if (ctrl.Init(u"Global\\BenchDiscard", Env().wdir.c_str()) != 1) {
        state.SkipWithError("control block not mapped");
        return;
    }
    uint32_t key = 0;
    for (auto _ : state) {
        bool discard = ctrl.IsDiscardCrc(++key);
        benchmark::DoNotOptimize(discard);
    }
}
BENCHMARK(BM_IsDiscardCrc_Mapped);

}  // namespace

int main(int argc, char** argv) {
    Env();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
