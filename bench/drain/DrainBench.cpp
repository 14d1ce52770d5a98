// Drain rate of the shared log ring into a log file, against the rate at
// which the same file system takes plain writes of the same bytes in this
// process: 32 KiB pwrite calls at 32 KiB boundaries (as the drain writes)
// and straddling them.
//
// Each drain iteration first fills the ring (not timed), then times the
// passes the monitor would make until nothing is pending. Two backlogs: 960 KiB stays
// below the cache threshold (file mode), 1,900,000 bytes goes through the
// memory cache.
//
// Files go to KX_BENCH_DIR, else the temporary directory; named objects to a
// private root below it.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "LogFile/KXLogFile.h"
#include "ShareLogFile/ShareLogFile.h"
#include "platform/LogFileIo.h"
#include "platform/Text.h"
#include "platform/Time.h"

namespace {

namespace fs = std::filesystem;

// The bench's own directory, removed at exit.
struct BenchDir {
    std::string path;
    BenchDir() {
        const char* base = std::getenv("KX_BENCH_DIR");
        std::string templ = (fs::path(base && *base ? base : fs::temp_directory_path().c_str()) / "kxdrain-XXXXXX").string();
        if (::mkdtemp(templ.data())) path = templ + "/";
        ::setenv("KXLOG_OBJECT_ROOT", (path + "objects").c_str(), 1);
    }
    ~BenchDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};
BenchDir& Dir() {
    static BenchDir dir;
    return dir;
}

std::string MakeLines(size_t bytes) {
    std::string out;
    unsigned n = 0;
    while (out.size() < bytes) {
        char head[64];
        std::snprintf(head, sizeof(head), "[INFO][%5u][12:00:00.000] line %u: ", 1234u, n);
        out += head;
        out.append(60 + n % 90, static_cast<char>('a' + n % 26));
        out += "\r\n";
        ++n;
    }
    out.resize(bytes);
    return out;
}

void WaitQuiet(KXLOGEX::CShareLogFile& reader) {
    for (int i = 0; i < 5000 && !reader.IsLogIdle(reader.GetLogEnd()); ++i) plat::Sleep(2);
}

void BM_DrainRingToFile(benchmark::State& state) {
    const size_t backlog = static_cast<size_t>(state.range(0));
    KXLOGEX::CShareLogFile writer, reader;
    writer.Init(u"Global\\KXDrainBench");
    reader.Init(u"Global\\KXDrainBench");
    if (Dir().path.empty() || !writer.TryCreate() || !reader.TryCreate()) {
        state.SkipWithError("no shared log buffer");
        return;
    }
    KXLOGEX::CKXLogFile file;
    const plat::WString path = plat::Utf8ToUtf16(Dir().path + "drain.log");
    if (file.CreateFile(path.c_str()) != 1) {
        state.SkipWithError("no log file");
        return;
    }
    file.SetRollSize(64u << 20);  // a rolling file, so the bench's total does not matter
    const std::string text = MakeLines(backlog);
    uint64_t drained = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t at = 0; at < text.size(); at += 0x8000)
            writer.Write(text.data() + at, static_cast<uint32_t>(std::min<size_t>(0x8000, text.size() - at)));
        WaitQuiet(reader);
        const uint32_t before = file.GetReadTotalSize();
        state.ResumeTiming();
        while (file.SaveShareLog_Stepwise(&reader) != 0) {
        }
        drained += file.GetReadTotalSize() - before;
    }
    file.Close();
    state.SetBytesProcessed(static_cast<int64_t>(drained));
}
BENCHMARK(BM_DrainRingToFile)->Arg(960 << 10)->Arg(1900000)->Iterations(64)->Unit(benchmark::kMicrosecond);

// 32 KiB writes at consecutive offsets of one file, emptied whenever it
// reaches 64 MiB, so every write lands in new pages as the drain's do (its 64
// iterations stay below its 64 MiB ring) and dd's do (it truncates).
void BM_Pwrite32K(benchmark::State& state) {
    const size_t total = static_cast<size_t>(state.range(0));
    const plat::WString path = plat::Utf8ToUtf16(Dir().path + "pwrite.out");
    const plat::FileHandle h = plat::OpenLogFileForWrite(path, plat::LogFileOpenMode::kCreateAlways);
    if (h == plat::INVALID_FILE_HANDLE) {
        state.SkipWithError("no file");
        return;
    }
    const std::string chunk = MakeLines(32768);
    uint64_t offset = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < total; at += chunk.size()) {
            if (offset + chunk.size() > (64u << 20)) {
                plat::SetLogFileLength(h, 0);
                offset = 0;
            }
            plat::WriteLogFileAt(h, offset, chunk.data(), chunk.size(), nullptr);
            offset += chunk.size();
        }
    }
    plat::CloseLogFile(h);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_Pwrite32K)->Arg(960 << 10)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);

// The same 32 KiB writes, but each straddling a 32 KiB boundary of the file
// (3 bytes off, as text behind a byte order mark would be written without
// aligning).
void BM_Pwrite32KStraddling(benchmark::State& state) {
    const size_t total = static_cast<size_t>(state.range(0));
    const plat::WString path = plat::Utf8ToUtf16(Dir().path + "pwrite3.out");
    const plat::FileHandle h = plat::OpenLogFileForWrite(path, plat::LogFileOpenMode::kCreateAlways);
    if (h == plat::INVALID_FILE_HANDLE) {
        state.SkipWithError("no file");
        return;
    }
    const std::string chunk = MakeLines(32768);
    uint64_t offset = 3;
    for (auto _ : state) {
        for (size_t at = 0; at < total; at += chunk.size()) {
            if (offset + chunk.size() > (64u << 20)) {
                plat::SetLogFileLength(h, 0);
                offset = 3;
            }
            plat::WriteLogFileAt(h, offset, chunk.data(), chunk.size(), nullptr);
            offset += chunk.size();
        }
    }
    plat::CloseLogFile(h);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_Pwrite32KStraddling)->Arg(960 << 10)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);

// One run, both ways: the drain of a ring backlog into a log file, then
// aligned 32 KiB pwrite calls of the same number of bytes into a file in the
// same directory. Counters: both rates and drain / pwrite (goal >= 0.9).
void BM_DrainVsAlignedPwrite(benchmark::State& state) {
    const size_t backlog = static_cast<size_t>(state.range(0));
    KXLOGEX::CShareLogFile writer, reader;
    writer.Init(u"Global\\KXDrainBench2");
    reader.Init(u"Global\\KXDrainBench2");
    if (Dir().path.empty() || !writer.TryCreate() || !reader.TryCreate()) {
        state.SkipWithError("no shared log buffer");
        return;
    }
    KXLOGEX::CKXLogFile file;
    if (file.CreateFile(plat::Utf8ToUtf16(Dir().path + "drain2.log").c_str()) != 1) {
        state.SkipWithError("no log file");
        return;
    }
    file.SetRollSize(64u << 20);
    const plat::FileHandle h =
        plat::OpenLogFileForWrite(plat::Utf8ToUtf16(Dir().path + "pwrite2.out"), plat::LogFileOpenMode::kCreateAlways);
    const std::string text = MakeLines(backlog);
    uint64_t offset = 0;
    double drainSeconds = 0, pwriteSeconds = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t at = 0; at < text.size(); at += 0x8000)
            writer.Write(text.data() + at, static_cast<uint32_t>(std::min<size_t>(0x8000, text.size() - at)));
        const uint32_t before = file.GetReadTotalSize();
        auto t0 = std::chrono::steady_clock::now();
        while (file.SaveShareLog_Stepwise(&reader) != 0) {
        }
        auto t1 = std::chrono::steady_clock::now();
        const uint32_t drained = file.GetReadTotalSize() - before;
        for (size_t at = 0; at < drained; at += 32768) {
            if (offset + 32768 > (64u << 20)) {
                plat::SetLogFileLength(h, 0);
                offset = 0;
            }
            const size_t n = std::min<size_t>(32768, drained - at);
            plat::WriteLogFileAt(h, offset, text.data() + (at % text.size()), n, nullptr);
            offset += n;
        }
        auto t2 = std::chrono::steady_clock::now();
        drainSeconds += std::chrono::duration<double>(t1 - t0).count();
        pwriteSeconds += std::chrono::duration<double>(t2 - t1).count();
        bytes += drained;
        state.ResumeTiming();
    }
    file.Close();
    plat::CloseLogFile(h);
    state.counters["drain_MBps"] = drainSeconds > 0 ? bytes / drainSeconds / 1e6 : 0;
    state.counters["pwrite_MBps"] = pwriteSeconds > 0 ? bytes / pwriteSeconds / 1e6 : 0;
    state.counters["drain_vs_pwrite"] = drainSeconds > 0 ? pwriteSeconds / drainSeconds : 0;
}
BENCHMARK(BM_DrainVsAlignedPwrite)->Arg(960 << 10)->Arg(1900000)->Iterations(64)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
