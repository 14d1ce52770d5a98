// A writer that logs numbered lines through the real log client from its
// first instruction, on several threads that all start at one instant:
//   attack_writer PROCESS THREADS LINES START_NS
//   attack_writer pace PERIOD_MS
// Every thread waits until CLOCK_REALTIME reaches START_NS (nanoseconds
// since the epoch, the same instant for every process of a test) and then
// logs "start PROCESS THREAD N" at INFO for N = 1..LINES. Nothing of the
// library runs before that instant. At the end it prints "slowest US", the
// longest single statement of any thread in microseconds. With "pace" it logs "pace N" for
// N = 1, 2, ... every PERIOD_MS milliseconds until it is killed.
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ShareLogger/ShareLogClient.h"

namespace {

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000ll + ts.tv_nsec;
}

void WaitUntil(int64_t startNs) {
    // Sleep until close, then spin: the threads leave within microseconds.
    for (int64_t left = startNs - NowNs(); left > 2000000; left = startNs - NowNs()) {
        timespec nap{0, static_cast<long>(left - 1000000)};
        if (nap.tv_nsec > 100000000) nap.tv_nsec = 100000000;
        nanosleep(&nap, nullptr);
    }
    while (NowNs() < startNs) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "pace") {
        const long periodMs = std::atol(argv[2]);
        for (int n = 1;; ++n) {
            KXLOG(4, u"pace", "pace %d", n);
            timespec nap{periodMs / 1000, (periodMs % 1000) * 1000000L};
            nanosleep(&nap, nullptr);
        }
    }
    if (argc != 5) {
        std::fprintf(stderr, "usage: attack_writer PROCESS THREADS LINES START_NS | pace PERIOD_MS\n");
        return 2;
    }
    const int process = std::atoi(argv[1]);
    const int threads = std::atoi(argv[2]);
    const int lines = std::atoi(argv[3]);
    const int64_t startNs = std::strtoll(argv[4], nullptr, 10);
    std::atomic<int64_t> slowestNs{0};
    std::vector<std::thread> pool;
    for (int t = 1; t <= threads; ++t)
        pool.emplace_back([=, &slowestNs] {
            WaitUntil(startNs);
            int64_t slowest = 0;
            for (int n = 1; n <= lines; ++n) {
                const int64_t t0 = NowNs();
                KXLOG(4, u"start", "start %d %d %d", process, t, n);
                const int64_t took = NowNs() - t0;
                if (took > slowest) slowest = took;
            }
            int64_t seen = slowestNs.load();
            while (slowest > seen && !slowestNs.compare_exchange_weak(seen, slowest)) {
            }
        });
    for (std::thread& th : pool) th.join();
    std::printf("slowest %lld\n", static_cast<long long>(slowestNs.load() / 1000));
    return 0;
}
