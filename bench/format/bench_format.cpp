// Formatting a typical log line: the short header and a message, wide, and a
// narrow statement with code page 936 text turned into a wide line.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cwchar>

#include "platform/Format.h"

// Counts heap allocations so that the figures show the path allocates nothing.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
static std::atomic<long> g_allocs{0};
extern "C" void* malloc(size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

namespace {

constexpr const char16_t* kHeader = u"[%5s][%02u:%02u:%02u.%03u][%s %5u.%-5u][%s->%s@%d@%s]: ";

void Report(benchmark::State& state, long before) {
    state.counters["allocs/iter"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before),
                                                      benchmark::Counter::kAvgIterations);
}

// The header as the logger formats it: its own texts unchecked, then a
// message whose string arguments are checked (one from the caller's stack,
// one a literal).
void BM_WideLine(benchmark::State& state) {
    char16_t line[4096];
    char16_t path[260] = u"C:/ProgramData/Wendrix/KXNetworkMgr.ini";
    plat::FormatWide(line, 4094, u"%s", u"warm-up");
    const long before = g_allocs.load();
    for (auto _ : state) {
        int h = plat::FormatWideTrusted(line, 4094, kHeader, u"TRACE", 9u, 5u, 3u, 7u, u"KXHost.exe", 1234u, 88u,
                                        u"KXSafeCheck", u"RSAUtils.cpp", 41, u"InitPrivateRSA");
        int m = plat::FormatWide(line + h, 4094 - h, u"read %s failed: %s, code %d (0x%08X)", path,
                                 u"PEM_read_bio_RSAPrivateKey", -3, 0x8000FFFFu);
        benchmark::DoNotOptimize(m);
    }
    Report(state, before);
}
BENCHMARK(BM_WideLine);

void BM_NarrowLineToWide(benchmark::State& state) {
    char narrow[8032];
    char16_t wide[8032];
    plat::FormatNarrow(narrow, sizeof narrow, "%S", u"\u4F60");
    const long before = g_allocs.load();
    for (auto _ : state) {
        int n = plat::FormatNarrow(narrow, sizeof narrow, "\xC4\xE3\xBA\xC3 %s: %d, %S", "module", 42, u"\u4F60\u597D");
        size_t w = plat::Cp936ToWide(narrow, n, wide, 8032);
        benchmark::DoNotOptimize(w);
    }
    Report(state, before);
}
BENCHMARK(BM_NarrowLineToWide);

// For scale: the C library's wide formatter on the same header (wchar_t, no
// argument checks).
void BM_LibcWideHeader(benchmark::State& state) {
    wchar_t line[4096];
    for (auto _ : state) {
        int h = std::swprintf(line, 4094, L"[%5ls][%02u:%02u:%02u.%03u][%ls %5u.%-5u][%ls->%ls@%d@%ls]: ", L"TRACE",
                              9u, 5u, 3u, 7u, L"KXHost.exe", 1234u, 88u, L"KXSafeCheck", L"RSAUtils.cpp", 41,
                              L"InitPrivateRSA");
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(BM_LibcWideHeader);

void BM_WideHeaderChecked(benchmark::State& state) {
    char16_t line[4096];
    for (auto _ : state) {
        int h = plat::FormatWide(line, 4094, kHeader, u"TRACE", 9u, 5u, 3u, 7u, u"KXHost.exe", 1234u, 88u,
                                 u"KXSafeCheck", u"RSAUtils.cpp", 41, u"InitPrivateRSA");
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(BM_WideHeaderChecked);

void BM_WideHeaderTrusted(benchmark::State& state) {
    char16_t line[4096];
    for (auto _ : state) {
        int h = plat::FormatWideTrusted(line, 4094, kHeader, u"TRACE", 9u, 5u, 3u, 7u, u"KXHost.exe", 1234u, 88u,
                                        u"KXSafeCheck", u"RSAUtils.cpp", 41, u"InitPrivateRSA");
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(BM_WideHeaderTrusted);

}  // namespace

BENCHMARK_MAIN();
