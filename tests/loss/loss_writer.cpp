// A writer process for the loss tests: THREADS threads log numbered lines
// "LW p<ID> t<T> n<N>" through the real log client, each thread numbering
// only the lines Log() accepted.
//   loss_writer ID THREADS COUNT RATE [PAD]
// COUNT lines per thread (0: until killed); RATE lines per second per
// thread (0: as fast as it can); PAD characters of padding in front of the
// number in each line (long lines cross the drain's chunks). Prints "ready" once the shared ring is
// mapped, and at the end "accepted ID T N" for each thread.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ShareLogger/ShareLogClient.h"
#include "ShareLogger/ShareLogger.h"

namespace {

void Run(int id, int thread, long count, long rate, const char* pad, long* accepted) {
    static uint32_t keyCell = 0;
    const auto start = std::chrono::steady_clock::now();
    long n = 0;
    while (count == 0 || n < count) {
        if (KXLOGEX::GetShareLogClient()->Log(&keyCell, 4, 0, u"loss_writer.cpp", 1, u"lw", "%sLW p%d t%d n%ld", pad,
                                              id, thread, n + 1) == 1)
            ++n;
        if (rate > 0) {
            const auto due = start + std::chrono::microseconds(n * 1000000 / rate);
            std::this_thread::sleep_until(due);
        }
    }
    *accepted = n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: loss_writer ID THREADS COUNT RATE\n");
        return 2;
    }
    const int id = std::atoi(argv[1]);
    const int threads = std::atoi(argv[2]);
    const long count = std::atol(argv[3]);
    const long rate = std::atol(argv[4]);
    const std::string pad(argc > 5 ? static_cast<size_t>(std::atol(argv[5])) : 0, '.');
    if (!KXLOGEX::GetShareLogClient()->IsNeedDispose(4)) return 3;
    KXLOGEX::CShareLogger* logger = KXLOGEX::CShareLogger::Instance();
    for (int i = 0; i < 500 && !(logger && logger->ShareFile().TryCreate()); ++i) usleep(10000);
    if (!logger || !logger->ShareFile().IsMapped()) return 4;
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<long> accepted(static_cast<size_t>(threads), 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(Run, id, t, count, rate, pad.c_str(), &accepted[static_cast<size_t>(t)]);
    for (auto& t : pool) t.join();
    for (int t = 0; t < threads; ++t) std::printf("accepted %d %d %ld\n", id, t, accepted[static_cast<size_t>(t)]);
    std::fflush(stdout);
    return 0;
}
