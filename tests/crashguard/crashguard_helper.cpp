// A process that makes guarded calls the way the log client does, for the
// crash guard's cross-process tests. Usage:
//   crashguard_helper fault <segv|bus|fpe|ill> <dir>
//   crashguard_helper debugger <dir>
//   crashguard_helper outside <default|own> <dir>
//   crashguard_helper inside-own <dir>
//   crashguard_helper overflow <dir>
//   crashguard_helper host-late <recover|restore|call> <inside|outside> <dir>
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ShareLogger/CrashGuard.h"
#include "platform/Process.h"
#include "platform/Text.h"

namespace {

plat::WString g_dir;
volatile int32_t g_disabled = 0;

[[noreturn]] void Usage() {
    std::fprintf(stderr, "bad arguments\n");
    std::exit(2);
}

// Faults that no sanitizer check stands in front of.
void Fault(const std::string& kind) {
    if (kind == "segv") {
        volatile uintptr_t address = 16;
        *reinterpret_cast<volatile int*>(address) = 1;
    } else if (kind == "bus") {
        char name[] = "/tmp/kxguard-bus-XXXXXX";
        int fd = ::mkstemp(name);
        ::unlink(name);
        void* p = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);  // the file is empty
        (void)*static_cast<volatile char*>(p);
    } else if (kind == "fpe") {
        int zero = 0, quotient = 1, rem = 0;
        __asm__ volatile("cltd; idivl %2" : "+a"(quotient), "=&d"(rem) : "r"(zero) : "cc");
    } else if (kind == "ill") {
        __asm__ volatile("ud2");
    }
}

int GuardedFault(const std::string& kind) {
    return KXLOGEX::CrashGuardInvoke(g_dir.c_str(), &g_disabled, [&] {
        Fault(kind);
        return 7;
    });
}

// Stand-in for the process's own crash handling (or a debugger that lets the
// program go on): recovers to the loop below.
sigjmp_buf g_recover;
volatile sig_atomic_t g_ownHandlerRuns = 0;
void RecoveringHandler(int) {
    g_ownHandlerRuns = g_ownHandlerRuns + 1;
    siglongjmp(g_recover, 1);
}
void ExitingHandler(int) { ::_exit(42); }

void InstallOwn(void (*handler)(int)) {
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGSEGV, &sa, nullptr);
}

volatile int g_depthLimit = 1 << 30;  // far beyond any stack
int Recurse(int depth) {
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    if (depth > g_depthLimit) return 0;
    return Recurse(depth + 1) + pad[0];
}

void* OverflowThread(void*) {
    int r = KXLOGEX::CrashGuardInvoke(g_dir.c_str(), &g_disabled, [] { return Recurse(0); });
    std::printf("result=%d disabled=%d\n", r, static_cast<int>(g_disabled));
    return nullptr;
}

// A host that installs its own handler after the guard (a crash reporter
// that comes up late). Styles: "recover" jumps back to the host's loop;
// "restore" puts back the handler it found and returns (the fault then goes
// on to it); "call" calls the handler it found.
struct sigaction g_hostPrevious;
volatile sig_atomic_t g_hostRuns = 0;
sigjmp_buf g_hostRecover;
std::string g_hostStyle;

void HostHandler(int signo, siginfo_t* info, void* uctx) {
    g_hostRuns = g_hostRuns + 1;
    (void)::write(1, "H", 1);
    if (g_hostStyle == "recover") siglongjmp(g_hostRecover, 1);
    if (g_hostStyle == "restore") {
        ::sigaction(signo, &g_hostPrevious, nullptr);
        return;
    }
    if ((g_hostPrevious.sa_flags & SA_SIGINFO) && g_hostPrevious.sa_sigaction) {
        g_hostPrevious.sa_sigaction(signo, info, uctx);
    } else if (g_hostPrevious.sa_handler != SIG_DFL && g_hostPrevious.sa_handler != SIG_IGN) {
        g_hostPrevious.sa_handler(signo);
    } else {
        ::sigaction(signo, &g_hostPrevious, nullptr);
    }
}

int HostLate(const std::string& style, const std::string& where) {
    g_hostStyle = style;
    KXLOGEX::CrashGuardInvoke(g_dir.c_str(), &g_disabled, [] { return 1; });  // the guard is installed
    struct sigaction host = {};
    host.sa_sigaction = HostHandler;
    host.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&host.sa_mask);
    ::sigaction(SIGSEGV, &host, &g_hostPrevious);
    // The guard looks again within 100 ms and 16 guarded calls.
    for (int i = 0; i < 40; ++i) {
        ::usleep(10 * 1000);
        KXLOGEX::CrashGuardInvoke(g_dir.c_str(), &g_disabled, [] { return 1; });
    }
    static int round;  // static: kept across the jumps back
    for (round = 0; round < 2; ++round) {
        if (sigsetjmp(g_hostRecover, 1) != 0) {
            std::printf(" host=%d", static_cast<int>(g_hostRuns));
            continue;
        }
        if (where == "inside") {
            int r = GuardedFault("segv");
            std::printf(" result=%d disabled=%d", r, static_cast<int>(g_disabled));
            g_disabled = 0;
        } else {
            KXLOGEX::CrashGuardInvoke(g_dir.c_str(), &g_disabled, [] { return 1; });
            Fault("segv");
            std::printf(" survived");
        }
    }
    std::printf(" end host=%d\n", static_cast<int>(g_hostRuns));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) Usage();
    std::string mode = argv[1];
    g_dir = plat::Utf8ToUtf16(argv[argc - 1]);
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    if (mode == "fault" && argc == 4) {
        int r = GuardedFault(argv[2]);
        std::printf("result=%d disabled=%d", r, static_cast<int>(g_disabled));
        // The thread goes on: guarded calls work, and a second fault is
        // caught again (nothing was left blocked).
        int after = KXLOGEX::CrashGuardInvoke(g_dir.c_str(), &g_disabled, [] { return 5; });
        int again = GuardedFault(argv[2]);
        std::printf(" after=%d again=%d\n", after, again);
        return 0;
    }
    if (mode == "debugger" && argc == 3) {
        plat::OverrideDebuggerPresent(1);
        InstallOwn(RecoveringHandler);
        static int round;  // static: kept across the jumps back
        for (round = 0; round < 8; ++round) {
            if (sigsetjmp(g_recover, 1) != 0) {
                std::printf("P");
                continue;
            }
            int r = GuardedFault("segv");
            std::printf(r == 0 ? "S" : "?");
        }
        std::printf(" passes=%d\n", KXLOGEX::CrashGuardDebuggerPasses());
        return 0;
    }
    if (mode == "outside" && argc == 4) {
        if (std::string(argv[2]) == "own") InstallOwn(ExitingHandler);
        int r = KXLOGEX::CrashGuardInvoke(g_dir.c_str(), &g_disabled, [] { return 1; });
        std::printf("guarded=%d\n", r);
        Fault("segv");
        return 0;
    }
    if (mode == "inside-own" && argc == 3) {
        InstallOwn(ExitingHandler);
        GuardedFault("segv");
        return 0;
    }
    if (mode == "host-late" && argc == 5) return HostLate(argv[2], argv[3]);
    if (mode == "overflow" && argc == 3) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 256 * 1024);
        pthread_t t;
        if (pthread_create(&t, &attr, OverflowThread, nullptr) != 0) return 3;
        pthread_join(t, nullptr);
        return 0;
    }
    Usage();
}
