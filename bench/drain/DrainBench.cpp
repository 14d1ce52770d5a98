// Drain rate of the shared log ring into a log file, against the rate at
// which the same file system takes plain writes of the same size: 32 KiB
// pwrite calls in this process, and dd (bs=32k) in a process of its own.
//
// Each drain iteration first fills the ring (not timed) and waits until the
// ring has been quiet for the reader's 10 ms, then times the passes the
// monitor would make until nothing is pending. Two backlogs: 960 KiB stays
// below the cache threshold (file mode), 1,900,000 bytes goes through the
// memory cache.
//
// Files go to KX_BENCH_DIR, else the temporary directory; named objects to a
// private root below it.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// dd if=/dev/zero bs=32k into a fresh file each iteration (it truncates),
// process start included; the 64 MiB case shows its steady rate.
void BM_Dd32K(benchmark::State& state) {
    const size_t total = static_cast<size_t>(state.range(0));
    const std::string out = "of=" + Dir().path + "dd.out";
    const std::string count = "count=" + std::to_string(total / 32768);
    for (auto _ : state) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execlp("dd", "dd", "if=/dev/zero", out.c_str(), "bs=32k", count.c_str(), "status=none",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("dd failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_Dd32K)->Arg(960 << 10)->Arg(64 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
