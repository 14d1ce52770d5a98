// kxsafecheck-signer: the process that holds the plug-in's signing key
// (KeySigner.h). The plug-in starts it with its socket on descriptor 3 and
// "--host PID"; it signs until that socket ends or the host dies.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "KXSafeCheck/KeySigner.h"

namespace {
constexpr int kSocketFd = 3;
}

int main(int argc, char** argv) {
    // No core, no ptrace and no /proc/PID/mem for another process of the
    // same user, before the first key byte is read.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    struct rlimit noCore {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    // Gone with the host; a host already gone is not waited for.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (argc != 3 || std::strcmp(argv[1], "--host") != 0) return 2;
    const long host = std::strtol(argv[2], nullptr, 10);
    if (host <= 1 || ::getppid() != static_cast<pid_t>(host)) return 0;
    struct stat st {};
    if (::fstat(kSocketFd, &st) != 0 || !S_ISSOCK(st.st_mode)) return 2;
    // Nothing of the host's but the socket.
    ::close_range(kSocketFd + 1, ~0u, 0);
    ::signal(SIGPIPE, SIG_IGN);
    return RunKeySigner(kSocketFd);
}
