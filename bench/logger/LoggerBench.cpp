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
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>
#ifdef KX_BENCH_GLOG
#include <glog/logging.h>
#endif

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
#include "support/HelperProcess.h"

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
        // FileSize and SavePath: the monitor of BM_Ours_WantedMonitor writes a
        // series of 100 MiB files into logs/; nothing else reads them.
        fs::create_directories(root + "/logs");
        std::ofstream(root + "/product/KXLogEx.ini")
            << "[Local]\nLogLevel=4\nFileSize=102400\n[Default]\nSavePath=" << root << "/logs/\n";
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

// A 150-character string argument.
const std::string g_long150(150, 'p');

void BM_Ours_Wanted150(benchmark::State& state) {
    if (!ClientReady(state)) return;
    int i = 0;
    const char* text = g_long150.c_str();
    for (auto _ : state) KXLOG(kWanted, u"CBench::Run", "bench message %d %s", ++i, text);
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

#ifdef KX_BENCH_KXLOG
// The real monitor ("kxlog monitor", a process of its own on the cpus this
// process may use, driven as the tests drive it) drains the ring into a
// series of files, as on a machine where a program logs. The counter
// "in_files" is the share of the case's statements whose lines reached the
// files.
// Lines of the wanted statement in the monitor's files.
uint64_t BenchLinesInFiles(const std::string& logs) {
    uint64_t lines = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(logs, ec)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::string line;
        while (std::getline(in, line))
            if (line.find("@Run]: bench message ") != std::string::npos) ++lines;
    }
    return lines;
}

void RemoveFiles(const std::string& folder) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) fs::remove(e.path(), ec);
}

void BM_Ours_WantedMonitor(benchmark::State& state) {
    if (!ClientReady(state)) return;
    const std::string logs = g_env->root + "/logs";
    RemoveFiles(logs);
    kxtest::HelperOptions options;
    options.errorFile = g_env->root + "/monitor.err";
    kxtest::HelperProcess monitor(KX_BENCH_KXLOG, {"monitor", "--token", "7"}, options);
    // Its first line says whether it holds the right and drains.
    if (monitor.ReadLine() != "monitor started") {
        state.SkipWithError("kxlog monitor did not start");
        return;
    }
    int i = 0;
    for (auto _ : state) KXLOG(kWanted, u"CBench::Run", "bench message %d %s", ++i, kPayload);
    // The loop's time has ended here; a stop writes what the ring still holds.
    monitor.Signal(SIGTERM);
    monitor.Wait();
    const uint64_t in = BenchLinesInFiles(logs);
    state.counters["in_files"] = state.iterations() ? static_cast<double>(in) / state.iterations() : 0;
    RemoveFiles(logs);
    Finish(state);
}
#endif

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

// A header with the same fields as ours: level, time of day with
// milliseconds, executable, process and thread, module, file, line and
// function.
constexpr const char* kSpdHeaderPattern = "[%5l][%H:%M:%S.%e][bench_logger %5P.%-5t][bench_logger->%s@%#@%!]: %v";

enum class SpdSink { kSt, kMt, kAsync };
enum class SpdPattern { kDefault, kHeader };

std::shared_ptr<spdlog::logger> g_spd;

std::string SpdFile(const char* kind) { return g_env->root + "/spdlog/" + kind + ".log"; }

void SpdSetUp(SpdSink sinkKind, SpdPattern pattern, const char* kind) {
    std::shared_ptr<spdlog::sinks::sink> sink;
    if (sinkKind == SpdSink::kSt)
        sink = std::make_shared<spdlog::sinks::basic_file_sink_st>(SpdFile(kind), true);
    else
        sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(SpdFile(kind), true);
    if (sinkKind == SpdSink::kAsync) {
        // spdlog's default queue (8192 slots) and one worker; a full queue
        // blocks the caller, so nothing is dropped.
        spdlog::init_thread_pool(8192, 1);
        g_spd = std::make_shared<spdlog::async_logger>(kind, sink, spdlog::thread_pool(),
                                                       spdlog::async_overflow_policy::block);
    } else {
        g_spd = std::make_shared<spdlog::logger>(kind, sink);
    }
    if (pattern == SpdPattern::kHeader) g_spd->set_pattern(kSpdHeaderPattern);  // else spdlog's default pattern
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

// As spdlog's users write a statement: with the default pattern the source
// location is not shown, so none is passed; the header pattern shows it.
template <SpdSink Sink, SpdPattern Pattern, bool Long150 = false>
void BM_Spdlog(benchmark::State& state) {
    const char* kind = Sink == SpdSink::kSt ? "st" : Sink == SpdSink::kMt ? "mt" : "async";
    if (state.thread_index() == 0) SpdSetUp(Sink, Pattern, kind);
    int i = 0;
    const char* payload = Long150 ? g_long150.c_str() : kPayload;
    for (auto _ : state) {
        if constexpr (Pattern == SpdPattern::kDefault)
            g_spd->info("bench message {} {}", ++i, payload);
        else
            g_spd->log(spdlog::source_loc{__FILE__, __LINE__, "Run"}, spdlog::level::info, "bench message {} {}",
                       ++i, payload);
    }
    if (state.thread_index() == 0) {
        const uintmax_t size = SpdTearDown(kind);
        state.counters["file_MB"] = static_cast<double>(size) / 1e6;
        if (size == 0) state.SkipWithError("spdlog wrote nothing");
    }
    Finish(state);
}

// For reference: spdlog's own level test.
void BM_Spdlog_Unwanted(benchmark::State& state) {
    if (state.thread_index() == 0) SpdSetUp(SpdSink::kMt, SpdPattern::kDefault, "unwanted");
    int i = 0;
    for (auto _ : state) {
        g_spd->log(spdlog::source_loc{__FILE__, __LINE__, "Run"}, spdlog::level::trace, "bench message {} {}", ++i,
                   kPayload);
        benchmark::ClobberMemory();
    }
    if (state.thread_index() == 0) SpdTearDown("unwanted");
    Finish(state);
}

// ---- glog ----

#ifdef KX_BENCH_GLOG
// glog as its users run it: LOG(INFO) into its own log file, its default
// header ("I1224 10:54:04.123456 12345 file:line] "), buffered as glog
// buffers INFO lines (flushed at most every 30 s, and at the end).
void BM_Glog(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) LOG(INFO) << "bench message " << ++i << " " << kPayload;
    if (state.thread_index() == 0) google::FlushLogFiles(google::GLOG_INFO);
    Finish(state);
}
#endif

// ---- syslog(3) ----

// True when a syslog daemon listens on /dev/log.
bool SyslogListening() {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

void BM_Syslog(benchmark::State& state) {
    if (!SyslogListening()) {
        state.SkipWithError("no syslog daemon on /dev/log");
        return;
    }
    if (state.thread_index() == 0) ::openlog("bench_logger", LOG_PID | LOG_NDELAY, LOG_USER);
    int i = 0;
    for (auto _ : state) ::syslog(LOG_INFO, "bench message %d %s", ++i, kPayload);
    Finish(state);
}

// ---- snprintf + write(2) to one O_APPEND file ----

// The line of our header's fields, formatted by snprintf with the local time
// (converted once a second per thread, as ours does) and written with one
// write(2) to a file every writer opened with O_APPEND.
class AppendFile {
public:
    bool Open(const std::string& path) {
        m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        return m_fd >= 0;
    }
    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    void Line(int i) {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        thread_local time_t second = -1;
        thread_local struct tm tm {};
        if (ts.tv_sec != second) {
            ::localtime_r(&ts.tv_sec, &tm);
            second = ts.tv_sec;
        }
        char line[512];
        const int n = std::snprintf(line, sizeof line,
                                    "[ INFO][%02d:%02d:%02d.%03ld][bench_logger %5u.%-5u][bench_logger->LoggerBench.cpp@"
                                    "%d@Run]: bench message %d %s\r\n",
                                    tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000, plat::GetCurrentProcessId(),
                                    plat::GetCurrentThreadId(), __LINE__, i, kPayload);
        if (n > 0) (void)!::write(m_fd, line, static_cast<size_t>(n));
    }

private:
    int m_fd = -1;
};

AppendFile g_append;

std::string AppendPath() { return g_env->root + "/spdlog/append.log"; }

void BM_AppendWrite(benchmark::State& state) {
    if (state.thread_index() == 0 && !g_append.Open(AppendPath())) std::abort();
    int i = 0;
    for (auto _ : state) g_append.Line(++i);
    if (state.thread_index() == 0) {
        g_append.Close();
        std::error_code ec;
        fs::remove(AppendPath(), ec);
    }
    Finish(state);
}

BENCHMARK(BM_Ours_Wanted)->UseRealTime()->Threads(1)->Threads(kManyThreads);
BENCHMARK(BM_Ours_WantedIntOnly)->UseRealTime()->Threads(1)->Threads(kManyThreads);
BENCHMARK(BM_Ours_WantedDrained)->UseRealTime()->Threads(1)->Threads(kManyThreads);
#ifdef KX_BENCH_KXLOG
BENCHMARK(BM_Ours_WantedMonitor)->UseRealTime()->Threads(1);
#endif
BENCHMARK(BM_Ours_Wanted150)->UseRealTime()->Threads(1);
BENCHMARK(BM_Ours_Unwanted)->UseRealTime()->Threads(1)->Threads(kManyThreads);
BENCHMARK(BM_Part_IsReadableMemory);
BENCHMARK(BM_Part_GetCurrentProcessId);
BENCHMARK(BM_Part_GetLocalTime);
BENCHMARK(BM_Part_RingWrite)->UseRealTime()->Threads(1)->Threads(kManyThreads);
// basic_file_sink_st is for one thread only.
BENCHMARK_TEMPLATE(BM_Spdlog, SpdSink::kSt, SpdPattern::kDefault)->Name("BM_Spdlog_St_Default")->UseRealTime()->Threads(1);
BENCHMARK_TEMPLATE(BM_Spdlog, SpdSink::kSt, SpdPattern::kDefault, true)->Name("BM_Spdlog_St_Default150")->UseRealTime()->Threads(1);
BENCHMARK_TEMPLATE(BM_Spdlog, SpdSink::kSt, SpdPattern::kHeader)->Name("BM_Spdlog_St_Header")->UseRealTime()->Threads(1);
BENCHMARK_TEMPLATE(BM_Spdlog, SpdSink::kMt, SpdPattern::kDefault)->Name("BM_Spdlog_Mt_Default")->UseRealTime()->Threads(1)->Threads(kManyThreads);
BENCHMARK_TEMPLATE(BM_Spdlog, SpdSink::kMt, SpdPattern::kHeader)->Name("BM_Spdlog_Mt_Header")->UseRealTime()->Threads(1)->Threads(kManyThreads);
BENCHMARK_TEMPLATE(BM_Spdlog, SpdSink::kAsync, SpdPattern::kDefault)->Name("BM_Spdlog_Async_Default")->UseRealTime()->Threads(1)->Threads(kManyThreads);
BENCHMARK_TEMPLATE(BM_Spdlog, SpdSink::kAsync, SpdPattern::kHeader)->Name("BM_Spdlog_Async_Header")->UseRealTime()->Threads(1)->Threads(kManyThreads);
BENCHMARK(BM_Spdlog_Unwanted)->UseRealTime()->Threads(1)->Threads(kManyThreads);
#ifdef KX_BENCH_GLOG
BENCHMARK(BM_Glog)->UseRealTime()->Threads(1)->Threads(kManyThreads);
#endif
BENCHMARK(BM_Syslog)->UseRealTime()->Threads(1)->Threads(kManyThreads);
BENCHMARK(BM_AppendWrite)->UseRealTime()->Threads(1)->Threads(kManyThreads);

// ---- 8 processes ----

// Each of `processes` children makes `statements` statements of one kind as
// fast as it can, all started at once; the figure is the wall time from the
// start to the last child's exit divided by all statements. Printed in Google
// Benchmark's console form so that the runner reads both alike.
struct ProcessCase {
    const char* name;
    bool (*prepare)();  // in the parent, before the fork; false: skipped
    void (*child)(int statements);
};

bool PrepareNothing() { return true; }

void ChildOursWanted(int statements) {
    for (int i = 0; i < statements; ++i) KXLOG(kWanted, u"CBench::Run", "bench message %d %s", i, kPayload);
}
void ChildOursIntOnly(int statements) {
    for (int i = 0; i < statements; ++i) KXLOG(kWanted, u"CBench::Run", "bench message %d %d", i, 7);
}
bool PrepareAppend() { return true; }
void ChildAppend(int statements) {
    AppendFile file;
    if (!file.Open(AppendPath())) _exit(3);
    for (int i = 0; i < statements; ++i) file.Line(i);
    file.Close();
}
void ChildSpdlogSt(int statements) {
    // spdlog opens its file for appending ("ab"): every process appends to
    // the one file, through its own buffer.
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_st>(SpdFile("procs"), false);
    spdlog::logger logger("procs", sink);
    logger.set_level(spdlog::level::info);
    for (int i = 0; i < statements; ++i) logger.info("bench message {} {}", i, kPayload);
    logger.flush();
}
#ifdef KX_BENCH_GLOG
void ChildGlog(int statements) {
    for (int i = 0; i < statements; ++i) LOG(INFO) << "bench message " << i << " " << kPayload;
    google::FlushLogFiles(google::GLOG_INFO);
}
#endif
bool PrepareSyslog() { return SyslogListening(); }
void ChildSyslog(int statements) {
    ::openlog("bench_logger", LOG_PID | LOG_NDELAY, LOG_USER);
    for (int i = 0; i < statements; ++i) ::syslog(LOG_INFO, "bench message %d %s", i, kPayload);
    ::closelog();
}

double NowSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ns per statement, or a negative value when a child failed.
double RunProcesses(const ProcessCase& c, int processes, int statements) {
    int gate[2];
    if (::pipe(gate) != 0) return -1;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = ::fork();
        if (pid < 0) break;
        if (pid == 0) {
            ::close(gate[1]);
            char go;
            if (::read(gate[0], &go, 1) != 1) _exit(2);
            c.child(statements);
            _exit(0);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    const double start = NowSeconds();
    const std::string go(children.size(), 'g');
    (void)!::write(gate[1], go.data(), go.size());
    ::close(gate[1]);
    bool ok = children.size() == static_cast<size_t>(processes);
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    const double wall = NowSeconds() - start;
    std::error_code ec;
    fs::remove(AppendPath(), ec);
    fs::remove(SpdFile("procs"), ec);
    return ok ? wall * 1e9 / (static_cast<double>(processes) * statements) : -1;
}

int ProcessMain(int processes, int statements) {
    const ProcessCase cases[] = {
        {"BM_Procs_Ours_Wanted", PrepareNothing, ChildOursWanted},
        {"BM_Procs_Ours_WantedIntOnly", PrepareNothing, ChildOursIntOnly},
        {"BM_Procs_AppendWrite", PrepareAppend, ChildAppend},
        {"BM_Procs_Spdlog_St_Default", PrepareNothing, ChildSpdlogSt},
#ifdef KX_BENCH_GLOG
        {"BM_Procs_Glog", PrepareNothing, ChildGlog},
#endif
        {"BM_Procs_Syslog", PrepareSyslog, ChildSyslog},
    };
    std::printf("%-48s %13s\n", "Benchmark", "Time");
    for (const ProcessCase& c : cases) {
        char name[96];
        std::snprintf(name, sizeof name, "%s/processes:%d", c.name, processes);
        if (!c.prepare()) {
            std::printf("%-48s %13s\n", name, "skipped");
            continue;
        }
        const double ns = RunProcesses(c, processes, statements);
        if (ns < 0)
            std::printf("%-48s %13s\n", name, "failed");
        else
            std::printf("%-48s %10.1f ns\n", name, ns);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

// bench_logger [Google Benchmark options]        threads: 1 and 8
// bench_logger --processes=N [--statements=M]    N processes at once
int main(int argc, char** argv) {
    int processes = 0;
    int statements = 200000;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--processes=", 12) == 0) processes = std::atoi(argv[i] + 12);
        if (std::strncmp(argv[i], "--statements=", 13) == 0) statements = std::atoi(argv[i] + 13);
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("usage: bench_logger [Google Benchmark options]\n"
                        "       bench_logger --processes=N [--statements=M]\n");
            benchmark::PrintDefaultHelp();
            return 0;
        }
    }
    BenchEnv env;
    g_env = &env;
#ifdef KX_BENCH_GLOG
    FLAGS_log_dir = env.root + "/spdlog";
    FLAGS_logtostderr = false;
    FLAGS_stderrthreshold = google::GLOG_FATAL;
    google::InitGoogleLogging("bench_logger");
#endif
    if (!PrepareClient()) std::fprintf(stderr, "bench_logger: the log client has no mapped ring; its cases are skipped\n");
    if (processes > 0) {
        const int rc = ProcessMain(processes, statements > 0 ? statements : 1);
        g_env = nullptr;
        return rc;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_env = nullptr;
    return 0;
}
