// Throughput of the statement key's CRC-32 and of the UTF-8 conversion of a
// log line, over a typical line (150 bytes / 150 characters) and 64 KiB, with
// memcpy of the same sizes as the limit to compare with.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "LogUtils/TextUtils.h"

namespace {

constexpr int kLine = 150;
constexpr int k64K = 64 * 1024;

void BM_Crc32Update(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<unsigned char> data(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) data[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 31 + 1);
    uint32_t crc = 0;
    for (auto _ : state) {
        crc = KXLogUtils::Crc32Update(crc, data.data(), n);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_Crc32Update)->Arg(kLine)->Arg(k64K);

// Input bytes counted: 2 per character. Text: ASCII with some CJK, as in lines.
void BM_ToUtf8(benchmark::State& state) {
    const int chars = static_cast<int>(state.range(0));
    std::vector<char16_t> text(static_cast<size_t>(chars));
    for (int i = 0; i < chars; ++i)
        text[static_cast<size_t>(i)] = (i % 16 == 15) ? char16_t(0x4F60) : static_cast<char16_t>(u'a' + i % 26);
    std::vector<char> out(static_cast<size_t>(chars) * 3);
    for (auto _ : state) {
        int n = KXLogUtils::ToUtf8(text.data(), chars, out.data(), static_cast<int>(out.size()));
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * chars * 2);
}
BENCHMARK(BM_ToUtf8)->Arg(kLine)->Arg(k64K / 2);

// Bytes: 150 and 64 KiB (the ToUtf8 sizes in input bytes are 300 and 64 KiB).
void BM_Memcpy(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<char> src(n, 'x'), dst(n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_Memcpy)->Arg(kLine)->Arg(2 * kLine)->Arg(k64K);

}  // namespace

BENCHMARK_MAIN();
