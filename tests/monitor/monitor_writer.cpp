// A writer process that logs through the real log client, as every module
// of the product does: COUNT numbered lines "writer ID line N" at INFO.
//   monitor_writer ID COUNT [sigkill]
// With "sigkill" the process kills itself with SIGKILL right after its last
// statement, so nothing of it runs after the lines are in the shared ring.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ShareLogger/ShareLogClient.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: monitor_writer ID COUNT [sigkill]\n");
        return 2;
    }
    const int id = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    const bool sigkill = argc > 3 && std::strcmp(argv[3], "sigkill") == 0;
    if (!KXLOGEX::GetShareLogClient()->IsNeedDispose(4)) return 3;
    for (int i = 1; i <= count; ++i) KXLOG(4, u"writer", "writer %d line %d", id, i);
    if (sigkill) ::kill(::getpid(), SIGKILL);
    return 0;
}
