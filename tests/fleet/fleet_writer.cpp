// A writer process of the fleet tests and benchmark: logs numbered lines
// through the real log client, as every module of the product does.
//   fleet_writer ID COUNT [PAUSE_US]
// Line N of writer ID is "fleet ID N T" with T the wall-clock time in
// nanoseconds just before the statement, at level 2 + N % 4 (ERROR, WARN,
// INFO, TRACE in turn), from the function "FleetWriter::Emit". With
// PAUSE_US it sleeps that long after every 10th line, so that a stream
// lasts long enough to break a daemon in the middle of it.
//   fleet_writer --plain FILE ID COUNT [PAUSE_US]
// writes the same lines in the form of a plain syslog file instead
// ("Dec 24 11:01:20 HOST fleet_writer[PID]: fleet ID N T", one write each,
// appended), for comparing the forwarding chain with and without the log
// library in front of it.
//   fleet_writer --say MESSAGE...
// logs each MESSAGE as it is (line breaks too), one statement each, at
// level INFO from the function "FleetWriter::Say".
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    static void Say(const char* message) { KXLOG(4, u"FleetWriter::Say", "%s", message); }
};

int WritePlain(const char* path, int id, int count, long pauseUs) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) {
        std::fprintf(stderr, "fleet_writer: open %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    char host[64] = "localhost";
    ::gethostname(host, sizeof(host) - 1);
    const int pid = static_cast<int>(::getpid());
    for (int n = 1; n <= count; ++n) {
        const unsigned long long ns = NowNs();
        const time_t now = static_cast<time_t>(ns / 1000000000ull);
        tm local;
        localtime_r(&now, &local);
        char stamp[32];
        ::strftime(stamp, sizeof(stamp), "%b %e %H:%M:%S", &local);
        char line[256];
        const int len = std::snprintf(line, sizeof(line), "%s %s fleet_writer[%d]: fleet %d %d %llu\n", stamp, host, pid,
                                      id, n, ns);
        if (::write(fd, line, static_cast<size_t>(len)) != len) {
            ::close(fd);
            return 1;
        }
        if (pauseUs > 0 && n % 10 == 0) ::usleep(static_cast<useconds_t>(pauseUs));
    }
    ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "--plain") == 0)
        return WritePlain(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argc > 5 ? std::atol(argv[5]) : 0);
    if (argc >= 2 && std::strcmp(argv[1], "--say") == 0) {
        if (!KXLOGEX::GetShareLogClient()->IsNeedDispose(4)) return 3;
        for (int i = 2; i < argc; ++i) FleetWriter::Say(argv[i]);
        return 0;
    }
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: fleet_writer ID COUNT [PAUSE_US]\n       fleet_writer --plain FILE ID COUNT [PAUSE_US]\n"
                     "       fleet_writer --say MESSAGE...\n");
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
