// What a statement costs while a monitor waits, and how long a line takes to
// reach its file: the writer half of bench/sharelogfile/run_wait.sh, which
// makes the world (object root, registry file, product folder), starts
// "kxlog monitor" and runs this program pinned, once plainly and once under
// strace to count the futex wake-ups.
//
//   bench_monitor_wait paced N INTERVAL_US
//       N statements, one every INTERVAL_US microseconds (busy-waited), each
//       timed on its own; prints p50, p90, p99 and max in ns.
//   bench_monitor_wait latency RATE SECONDS LOGDIR
//       RATE statements a second for SECONDS; a thread follows the newest
//       file in LOGDIR and notes when each numbered line arrives; prints p50,
//       p99 and max in ms and the lines that never arrived.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ShareLogFile/ShareLogFile.h"
#include "ShareLogger/ShareLogClient.h"
#include "ShareLogger/ShareLogger.h"

namespace {

constexpr int kLevel = 4;

uint64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The client configured, the ring mapped, and one line in (so the monitor
// has its file before anything is measured).
bool Prepare() {
    KXLOGEX::CShareLogClient* client = KXLOGEX::GetShareLogClient();
    if (!client->IsNeedDispose(kLevel)) return false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        KXLOG(kLevel, u"Prepare", "ring probe %d", attempt);
        if (KXLOGEX::CShareLogger::Instance()->ShareFile().IsMapped()) return true;
        usleep(50000);
    }
    return false;
}

uint64_t Percentile(std::vector<uint64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    return v[i];
}

int Paced(int n, int intervalUs) {
    if (!Prepare()) return std::fprintf(stderr, "paced: the logger is not ready\n"), 1;
    usleep(300000);  // the monitor has drained the probe and is waiting
    std::vector<uint64_t> cost;
    cost.reserve(static_cast<size_t>(n));
    uint64_t next = NowNs();
    for (int i = 0; i < n; ++i) {
        next += static_cast<uint64_t>(intervalUs) * 1000u;
        while (NowNs() < next) {
        }
        const uint64_t t0 = NowNs();
        KXLOG(kLevel, u"CBench::Paced", "paced statement %d %s", i, "payload");
        cost.push_back(NowNs() - t0);
    }
    std::printf("paced n=%d interval_us=%d p50_ns=%llu p90_ns=%llu p99_ns=%llu max_ns=%llu\n", n, intervalUs,
                static_cast<unsigned long long>(Percentile(cost, 0.50)),
                static_cast<unsigned long long>(Percentile(cost, 0.90)),
                static_cast<unsigned long long>(Percentile(cost, 0.99)),
                static_cast<unsigned long long>(*std::max_element(cost.begin(), cost.end())));
    return 0;
}

// The newest regular file in dir, "" when none.
std::string NewestFile(const std::string& dir) {
    std::string best;
    time_t bestTime = 0;
    DIR* d = opendir(dir.c_str());
    if (!d) return best;
    while (dirent* e = readdir(d)) {
        const std::string p = dir + "/" + e->d_name;
        struct stat st;
        if (e->d_name[0] == '.' || stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (best.empty() || st.st_mtime >= bestTime) {
            best = p;
            bestTime = st.st_mtime;
        }
    }
    closedir(d);
    return best;
}

int Latency(int rate, int seconds, const std::string& logDir) {
    if (!Prepare()) return std::fprintf(stderr, "latency: the logger is not ready\n"), 1;
    usleep(300000);
    const int n = rate * seconds;
    std::vector<std::atomic<uint64_t>> sent(static_cast<size_t>(n));
    std::vector<uint64_t> arrived(static_cast<size_t>(n), 0);
    std::atomic<bool> done{false};
    std::thread follower([&] {
        std::string path;
        int fd = -1;
        off_t pos = 0;
        std::string pending;
        char buf[65536];
        const std::string tag = "latency line ";
        while (!done.load()) {
            if (fd < 0) {
                path = NewestFile(logDir);
                if (!path.empty()) {
                    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                    // Only what comes after the start is ours.
                    struct stat st;
                    if (fd >= 0 && fstat(fd, &st) == 0) pos = st.st_size;
                }
            }
            ssize_t got = fd >= 0 ? pread(fd, buf, sizeof buf, pos) : 0;
            if (got <= 0) {
                usleep(100);
                continue;
            }
            const uint64_t now = NowNs();
            pos += got;
            pending.append(buf, static_cast<size_t>(got));
            size_t at = 0;
            for (size_t nl; (nl = pending.find('\n', at)) != std::string::npos; at = nl + 1) {
                const size_t t = pending.find(tag, at);
                if (t == std::string::npos || t > nl) continue;
                const long k = std::strtol(pending.c_str() + t + tag.size(), nullptr, 10);
                if (k >= 0 && k < n && arrived[static_cast<size_t>(k)] == 0) arrived[static_cast<size_t>(k)] = now;
            }
            pending.erase(0, at);
        }
        if (fd >= 0) close(fd);
    });
    const uint64_t interval = 1000000000u / static_cast<uint64_t>(rate);
    uint64_t next = NowNs();
    for (int i = 0; i < n; ++i) {
        next += interval;
        while (NowNs() < next) usleep(50);
        sent[static_cast<size_t>(i)].store(NowNs());
        KXLOG(kLevel, u"CBench::Latency", "latency line %d", i);
    }
    usleep(2000000);  // the last lines arrive
    done.store(true);
    follower.join();
    std::vector<uint64_t> ms;
    int missing = 0;
    for (int i = 0; i < n; ++i) {
        if (arrived[static_cast<size_t>(i)] == 0) {
            ++missing;
            continue;
        }
        ms.push_back(arrived[static_cast<size_t>(i)] - sent[static_cast<size_t>(i)].load());
    }
    std::printf("latency rate=%d n=%d p50_ms=%.2f p99_ms=%.2f max_ms=%.2f missing=%d\n", rate, n,
                static_cast<double>(Percentile(ms, 0.50)) / 1e6, static_cast<double>(Percentile(ms, 0.99)) / 1e6,
                ms.empty() ? 0.0 : static_cast<double>(*std::max_element(ms.begin(), ms.end())) / 1e6, missing);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "paced") == 0) return Paced(std::atoi(argv[2]), std::atoi(argv[3]));
    if (argc == 5 && std::strcmp(argv[1], "latency") == 0)
        return Latency(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    std::fprintf(stderr, "usage: bench_monitor_wait paced N INTERVAL_US | latency RATE SECONDS LOGDIR\n");
    return 2;
}
