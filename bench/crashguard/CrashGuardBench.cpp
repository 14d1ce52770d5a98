// The cost of the crash guard around a call into the logger: the ordinary
// path, with no fault, must stay at a few nanoseconds and make no system call.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "ShareLogger/CrashGuard.h"
#include "platform/CrashGuard.h"

namespace {

__attribute__((noinline)) int EmptyBody(void* arg) {
    benchmark::DoNotOptimize(arg);
    return 1;
}

void BM_PlainCall(benchmark::State& state) {
    int (*volatile body)(void*) = EmptyBody;
    for (auto _ : state) benchmark::DoNotOptimize(body(nullptr));
}
BENCHMARK(BM_PlainCall);

void BM_EmptyGuardedCall(benchmark::State& state) {
    int result = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(plat::GuardedCall(EmptyBody, nullptr, nullptr, nullptr, &result));
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_EmptyGuardedCall);
BENCHMARK(BM_EmptyGuardedCall)->Threads(2);

void BM_EmptyClientGuardedCall(benchmark::State& state) {
    volatile int32_t disabled = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(KXLOGEX::CrashGuardInvoke(u"/nonexistent", &disabled, [] { return 1; }));
}
BENCHMARK(BM_EmptyClientGuardedCall);

// A "%s" argument's bytes copied under the fault frame, against the check
// through the kernel (one system call) that it replaces where the guard is in
// force.
void BM_UntrustedCopy(benchmark::State& state) {
    static const char kText[] = "payload";
    char out[16];
    for (auto _ : state) {
        benchmark::DoNotOptimize(plat::CopyUntrustedUnits(out, kText, sizeof out, 1));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_UntrustedCopy);

void BM_UntrustedCopyFault(benchmark::State& state) {
    char out[16];
    const void* bad = reinterpret_cast<const void*>(uintptr_t{0x1234});
    for (auto _ : state) benchmark::DoNotOptimize(plat::CopyUntrustedUnits(out, bad, sizeof out, 1));
}
BENCHMARK(BM_UntrustedCopyFault);

}  // namespace
