// A writer process of the fleet tests and benchmark: logs numbered lines
// through the real log client, as every module of the product does.
//   fleet_writer ID COUNT [PAUSE_US]
// Line N of writer ID is "fleet ID N T" with T the wall-clock time in
// nanoseconds just before the statement, at level 2 + N % 4 (ERROR, WARN,
// INFO, TRACE in turn), from the function "FleetWriter::Emit". With
// PAUSE_US it sleeps that long after every 10th line, so that a stream
// lasts long enough to break a daemon in the middle of it.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "ShareLogger/ShareLogClient.h"

namespace {

unsigned long long NowNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ull + static_cast<unsigned long long>(ts.tv_nsec);
}

struct FleetWriter {
    static void Emit(int id, int n) {
        KXLOG(2 + n % 4, u"FleetWriter::Emit", "fleet %d %d %llu", id, n, NowNs());
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: fleet_writer ID COUNT [PAUSE_US]\n");
        return 2;
    }
    const int id = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    const long pauseUs = argc > 3 ? std::atol(argv[3]) : 0;
    if (!KXLOGEX::GetShareLogClient()->IsNeedDispose(5)) return 3;
    for (int n = 1; n <= count; ++n) {
        FleetWriter::Emit(id, n);
        if (pauseUs > 0 && n % 10 == 0) ::usleep(static_cast<useconds_t>(pauseUs));
    }
    return 0;
}
