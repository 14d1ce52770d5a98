// A process that writes a dump of itself, for the dump writer's tests:
//   dump_helper dump <path> <type> [reversed-marker]
//   dump_helper fsize <path> <type>     (files limited to 64 KiB)
//   dump_helper dontdump <path> <type> <reversed-marker> <reversed-hidden-marker>
//                                       (the second marker in memory marked
//                                       not to be dumped)
// Prints "result=<WriteDumpFile's result>".
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Dump/DumpWriter.h"
#include "platform/Text.h"

namespace {

int g_wake[2];

// Another thread, busy waiting, so the dump is taken of a process with more
// than one thread.
void* Sleeper(void*) {
    char c;
    while (::read(g_wake[0], &c, 1) < 0) {
    }
    return nullptr;
}

// Named in the test's expected backtrace.
__attribute__((noinline)) int HelperStatement(const plat::WString& path, uint32_t type) {
    int r = KXLOGEX::WriteDumpFile(path.c_str(), type);
    __asm__ volatile("" ::: "memory");  // keep this frame
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    std::string mode = argv[1];
    plat::WString path = plat::Utf8ToUtf16(argv[2]);
    uint32_t type = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));

    // The marker lives only on the heap: it is built there from its reversed
    // text, so no other copy of it is in memory.
    volatile char* marker = nullptr;
    if (argc > 4) {
        size_t n = std::strlen(argv[4]);
        marker = static_cast<char*>(std::malloc(n + 1));
        for (size_t i = 0; i < n; ++i) marker[i] = argv[4][n - 1 - i];
        marker[n] = 0;
    }
    // The hidden marker is built the same way, in a page of its own that is
    // marked not to be dumped.
    void* page = MAP_FAILED;
    if (mode == "dontdump") {
        if (argc < 6) return 2;
        const size_t n = std::strlen(argv[5]);
        page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED || n >= 4096 || ::madvise(page, 4096, MADV_DONTDUMP) != 0) return 4;
        volatile char* hidden = static_cast<char*>(page);
        for (size_t i = 0; i < n; ++i) hidden[i] = argv[5][n - 1 - i];
    } else if (mode == "fsize") {
        struct rlimit lim = {64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &lim);
    } else if (mode != "dump") {
        return 2;
    }
    if (::pipe(g_wake) != 0) return 3;
    pthread_t t;
    pthread_create(&t, nullptr, Sleeper, nullptr);

    int r = HelperStatement(path, type);
    std::printf("result=%d\n", r);

    ::write(g_wake[1], "x", 1);
    pthread_join(t, nullptr);
    std::free(const_cast<char*>(marker));
    if (page != MAP_FAILED) ::munmap(page, 4096);
    return 0;
}
