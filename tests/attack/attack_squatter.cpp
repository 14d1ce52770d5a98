// Another user's hands on the names of the logger's objects, through the
// platform's own calls, so that what it makes is a whole, valid object:
//   attack_squatter section NAME SIZE   a section of SIZE bytes, open to all
//   attack_squatter events NAME...      manual-reset events, signalled
//   attack_squatter storm SECONDS NAME... sets the existing events over and
//                                       over for that long, then ends
// It says "ready" once everything is made (or opened), then holds it until
// killed.
#include <unistd.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/KernelObjects.h"
#include "platform/Text.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: attack_squatter section NAME SIZE | events NAME...\n");
        return 2;
    }
    const std::string mode = argv[1];
    plat::SecurityAttributes all;
    std::vector<plat::HANDLE> held;
    if (mode == "section" && argc == 4) {
        const plat::WString name = plat::Utf8ToUtf16(argv[2]);
        plat::HANDLE h = plat::CreateFileMapping(&all, static_cast<uint32_t>(std::atol(argv[3])), name.c_str());
        if (!h || !plat::MapViewOfFile(h)) return 1;
        held.push_back(h);
    } else if (mode == "events") {
        for (int i = 2; i < argc; ++i) {
            const plat::WString name = plat::Utf8ToUtf16(argv[i]);
            plat::HANDLE h = plat::CreateEvent(&all, true, true, name.c_str());
            if (!h) return 1;
            held.push_back(h);
        }
    } else if (mode == "storm" && argc >= 4) {
        for (int i = 3; i < argc; ++i) {
            const plat::WString name = plat::Utf8ToUtf16(argv[i]);
            plat::HANDLE h = plat::OpenEvent(name.c_str());
            if (!h) return 1;
            held.push_back(h);
        }
        std::printf("ready\n");
        std::fflush(stdout);
        timespec t0{}, now{};
        clock_gettime(CLOCK_MONOTONIC, &t0);
        const long seconds = std::atol(argv[2]);
        for (unsigned long n = 0;; ++n) {
            for (plat::HANDLE h : held) plat::SetEvent(h);
            if (n % 64 == 0) {
                clock_gettime(CLOCK_MONOTONIC, &now);
                if (now.tv_sec - t0.tv_sec >= seconds) {
                    for (plat::HANDLE e : held) plat::CloseHandle(e);
                    return 0;
                }
            }
            timespec nap{0, 20000};  // every 20 us
            nanosleep(&nap, nullptr);
        }
    } else {
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
}
