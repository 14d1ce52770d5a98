// Another user's process that scribbles on the shared log buffer of the
// product's logger, as any local user may (everyone has write access):
//   loss_attacker MODE MS
// MODE: ring (random runs of bytes, zeros and line ends among them, at random
// ring offsets), header (random words into the header), messages (random
// bytes into the message area), facts (random bytes into the monitor's
// facts), lock (holds the message lock), all (each of these in turn),
// lines (appends runs of random bytes through the writers' own protocol,
// as a hostile logger could: they read as
// finished text).
// Prints "attacking" once the section is mapped, runs MS milliseconds, and
// then waits (at most 30 s, else exit 4) until the monitor has written the
// header's geometry back: a process that maps the buffer before that takes
// the scribbled geometry, so the attack lasts until then. It ends 1.2 s
// later: the reader judges dead writers by where the end stood up to 1 s
// before, and ends another user set are no guide to that.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "KernelObjects/KernelObjectName.h"
#include "ShareLogFile/ShareLogFile.h"
#include "ShareLogger/ShareLogClient.h"
#include "platform/KernelObjects.h"

namespace {

// Reserves room at the end and copies the run there, as writers do.
void AppendRun(const KXLOGEX::ShareLogHeader* header, unsigned char* ring, uint32_t cbRing, const unsigned char* run,
               size_t n) {
    if (cbRing == 0 || n == 0) return;
    uint32_t* end = const_cast<uint32_t*>(&header->dwLogEnd);
    uint32_t old = __atomic_load_n(end, __ATOMIC_ACQUIRE);
    while (!__atomic_compare_exchange_n(end, &old, old + static_cast<uint32_t>(n), false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
    }
    for (size_t i = 0; i < n; ++i) __atomic_store_n(ring + (old + i) % cbRing, run[i], __ATOMIC_RELEASE);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: loss_attacker MODE MS\n");
        return 2;
    }
    const std::string mode = argv[1];
    const int ms = std::atoi(argv[2]);
    char16_t name[KXLOGEX::kObjectNameChars];
    KXLOGEX::BuildObjectName(name, KXLOGEX::kGlobalLoggerName, u"LogSession");
    plat::HANDLE h = plat::OpenFileMapping(name);
    void* view = h ? plat::MapViewOfFile(h) : nullptr;
    if (!view) {
        std::printf("no section\n");
        return 3;
    }
    const size_t size = plat::GetViewSize(view);
    unsigned char* p = static_cast<unsigned char*>(view);
    // The geometry this build creates; the attack does not need to be right.
    const size_t ringOff = KXLOGEX::kShareLogLogOffset;
    const size_t msgOff = size > 0x400 ? size - 0x400 : 0;
    const KXLOGEX::ShareLogHeader* header = static_cast<const KXLOGEX::ShareLogHeader*>(view);
    std::printf("attacking\n");
    std::fflush(stdout);
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    auto pick = [&](size_t lo, size_t hi) { return lo + random() % (hi > lo ? hi - lo : 1); };
    const char* modes[] = {"ring", "header", "messages", "facts", "lock"};
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    unsigned op = 0;
    while (std::chrono::steady_clock::now() < end) {
        const std::string m = mode == "all" ? modes[(op / 200) % 5] : mode;
        ++op;
        if (m == "ring") {
            const size_t at = pick(ringOff, msgOff);
            const size_t n = pick(1, 64);
            for (size_t i = 0; i < n && at + i < msgOff; ++i) {
                const unsigned r = random() % 8;
                p[at + i] = r == 0 ? 0 : r == 1 ? '\n' : static_cast<unsigned char>(random());
            }
        } else if (m == "header") {
            uint32_t* words = reinterpret_cast<uint32_t*>(p);
            const uint32_t v = random() % 3 == 0 ? 0 : static_cast<uint32_t>(random());
            __atomic_store_n(&words[pick(0, 20)], v, __ATOMIC_RELAXED);
        } else if (m == "messages") {
            for (int i = 0; i < 16; ++i) p[pick(msgOff, size)] = static_cast<unsigned char>(random());
        } else if (m == "facts") {
            for (int i = 0; i < 8; ++i) p[pick(80, 256)] = static_cast<unsigned char>(random());
        } else if (m == "lines") {
            unsigned char run[200];
            const size_t n = pick(1, sizeof(run));
            for (size_t i = 0; i < n; ++i) {
                const unsigned r = random() % 16;
                run[i] = r == 0 ? '\n' : static_cast<unsigned char>(1 + random() % 255);
            }
            if (random() % 4 == 0) std::memcpy(run, "[ INFO][", n < 8 ? n : 8);  // a header's start, then garbage
            AppendRun(header, p + ringOff, static_cast<uint32_t>(msgOff - ringOff), run, n);
            usleep(200);
        } else if (m == "lock") {
            __atomic_store_n(reinterpret_cast<int32_t*>(p + 76), 1, __ATOMIC_RELAXED);
        }
        if (op % 4 == 0) usleep(500);
    }
    auto restored = [&] {
        const uint32_t cbRing = static_cast<uint32_t>(msgOff - ringOff);
        return __atomic_load_n(&header->dwHeaderSize, __ATOMIC_ACQUIRE) == KXLOGEX::kShareLogHeaderSize &&
               header->dwTotalSize == size && header->dwLogOffset == ringOff && header->dwLogSize == cbRing &&
               header->dwMsgOffset == msgOff && header->dwMsgSize == size - msgOff;
    };
    const auto repairBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!restored() && std::chrono::steady_clock::now() < repairBy) usleep(5000);
    const bool ok = restored();
    usleep(1200 * 1000);
    plat::UnmapViewOfFile(view);
    plat::CloseHandle(h);
    return ok ? 0 : 4;
}
