// A host process that logs through the log client and changes its fault
// handling around its statements, for the table of hosts in
// HostTableTest.cpp. Usage:
//   crashguard_host handler-before
//   crashguard_host handler-after <statements between>
//   crashguard_host handler-after-pause
//   crashguard_host block-before | block-after
// Each then logs three statements whose "%s" argument is unreadable: an
// unmapped page, a PROT_NONE page and a non-canonical address. The host's
// handler ends the process with 42; a living process prints "alive" and the
// ring's text.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ShareLogger/ShareLogClient.h"
#include "tests/logger/LoggerTestSupport.h"

namespace {

void HostHandler(int) {
    (void)!::write(1, "host handler\n", 13);
    ::_exit(42);
}

void InstallHostHandler() {
    struct sigaction sa = {};
    sa.sa_handler = HostHandler;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGSEGV, &sa, nullptr);
    ::sigaction(SIGBUS, &sa, nullptr);
}

void BlockFaults() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGSEGV);
    sigaddset(&set, SIGBUS);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void Good(int i) { KXLOG(KXLOGEX::LOG_LEVEL_INFO, u"Host::Good", "good statement %d", i); }

void Bad() {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* unmapped = ::mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ::munmap(unmapped, page);
    void* none = ::mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const char* nonCanonical = reinterpret_cast<const char*>(static_cast<uintptr_t>(0xdead000000000000ull));
    KXLOG(KXLOGEX::LOG_LEVEL_INFO, u"Host::Bad", "unmapped %s", static_cast<const char*>(unmapped));
    KXLOG(KXLOGEX::LOG_LEVEL_INFO, u"Host::Bad", "prot-none %s", static_cast<const char*>(none));
    KXLOG(KXLOGEX::LOG_LEVEL_INFO, u"Host::Bad", "non-canonical %s", nonCanonical);
    ::munmap(none, page);
}

std::string g_mode;
int g_between = 0;

void* Run(void*) {
    if (g_mode == "handler-before") {
        InstallHostHandler();
        Good(0);
    } else if (g_mode == "handler-after") {
        Good(0);
        InstallHostHandler();
        for (int i = 1; i <= g_between; ++i) Good(i);
    } else if (g_mode == "handler-after-pause") {
        Good(0);
        ::usleep(150 * 1000);
        InstallHostHandler();
    } else if (g_mode == "block-before") {
        BlockFaults();
        Good(0);
    } else if (g_mode == "block-after") {
        Good(0);
        BlockFaults();
    } else {
        std::exit(2);
    }
    Bad();
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    g_mode = argv[1];
    if (argc > 2) g_between = std::atoi(argv[2]);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // On a thread of its own, as host worker threads log.
    pthread_t t;
    if (pthread_create(&t, nullptr, Run, nullptr) != 0) return 3;
    pthread_join(t, nullptr);
    std::printf("alive\n%s", loggertest::RingText(KXLOGEX::kGlobalLoggerName).c_str());
    return 0;
}
