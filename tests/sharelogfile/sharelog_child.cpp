// Helper process of the shared-log-buffer tests: one more logging process
// that maps the same buffer (its object root comes from the environment).
//
//   sharelog_child writer <id> <count>  appends numbered records (see
//                                       RingProgress for the reader's part)
//   sharelog_child post <count>         posts that many messages
//   sharelog_child holdlock             holds the message lock until a line
//                                       arrives on stdin
//   sharelog_child hold                 maps the buffer, writes one line and
//                                       waits for the end of stdin
//   sharelog_child slow <id> <count> <seq> <ms>
//                                       appends numbered records, one a
//                                       millisecond or so, copying record
//                                       <seq> (-1: none) by hand with a pause
//                                       of <ms> in the middle of its copy
//   sharelog_child flood <id> <count>   appends numbered records as fast as
//                                       it can, whatever the reader does
// Every mode first prints the CreateImp result on a line of its own.
// Exit codes: 0 done, 2 bad use, 3 no progress word, 4 a write was refused.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ShareLogTestSupport.h"
#include "platform/KernelObjects.h"
#include "platform/Time.h"

using namespace KXLOGEX;

namespace {

bool ReadLine() {
    char c;
    for (;;) {
        ssize_t n = ::read(0, &c, 1);
        if (n <= 0) return false;
        if (c == '\n') return true;
    }
}

void Say(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

int Writer(CShareLogFile& log, unsigned id, unsigned count) {
    plat::HANDLE hProgress = plat::OpenFileMapping(u"Global\\KXShareLogTest_Progress");
    if (!hProgress) return 3;
    auto* progress = static_cast<sltest::RingProgress*>(plat::MapViewOfFile(hProgress));
    if (!progress || id >= sltest::kMaxWriters) return 3;
    static char record[kShareLogMaxIo];
    for (unsigned seq = 0; seq < count; ++seq) {
        size_t n = sltest::MakeRecord(id, seq, record, sizeof(record));
        if (!sltest::GuardedWrite(log, progress, id, record, static_cast<uint32_t>(n))) return 4;
    }
    plat::UnmapViewOfFile(progress);
    plat::CloseHandle(hProgress);
    return 0;
}

// Reserves as Write does, copies half, pauses, copies the rest with the
// last byte last.
void SlowWrite(CShareLogFile& log, const char* data, uint32_t n, unsigned ms) {
    ShareLogHeader* h = log.GetHeader();
    const uint32_t ring = log.GetLogSize();
    unsigned char* pRing = reinterpret_cast<unsigned char*>(h) + log.GetHeaderCopy().dwLogOffset;
    uint32_t old = ShareWord::PeekEnd(h);
    while (!ShareWord::ReserveEnd(h, &old, old + n)) {
    }
    const uint32_t half = n / 2;
    for (uint32_t i = 0; i < half; ++i) pRing[(old + i) % ring] = static_cast<unsigned char>(data[i]);
    plat::Sleep(ms);
    for (uint32_t i = half; i + 1 < n; ++i) pRing[(old + i) % ring] = static_cast<unsigned char>(data[i]);
    ShareWord::StoreLastByte(pRing + (old + n - 1) % ring, static_cast<unsigned char>(data[n - 1]));
}

constexpr unsigned kFlood = ~0u;

int Slow(CShareLogFile& log, unsigned id, unsigned count, int slowSeq, unsigned ms) {
    static char record[kShareLogMaxIo];
    for (unsigned seq = 0; seq < count; ++seq) {
        const uint32_t n = static_cast<uint32_t>(sltest::MakeRecord(id, seq, record, sizeof(record)));
        if (static_cast<int>(seq) == slowSeq)
            SlowWrite(log, record, n, ms);
        else if (log.Write(record, n) != n)
            return 4;
        if (ms != kFlood) plat::Sleep(1);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    CShareLogFile log;
    log.Init(sltest::kPrefix);
    const int result = log.CreateImp();
    std::printf("%d\n", result);
    std::fflush(stdout);
    if (result <= 0) return 0;

    if (mode == "writer" && argc == 4) return Writer(log, std::atoi(argv[2]), std::atoi(argv[3]));
    if (mode == "slow" && argc == 6)
        return Slow(log, std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    if (mode == "flood" && argc == 4) return Slow(log, std::atoi(argv[2]), std::atoi(argv[3]), -1, kFlood);
    if (mode == "post" && argc == 3) {
        for (uint32_t i = 0, n = std::atoi(argv[2]); i < n; ++i) {
            ShareLogMessage m{1000 + i % 2, i, i * 2, i * 3};
            if (log.PostMessage(&m) != 1) return 4;
        }
        return 0;
    }
    if (mode == "holdlock") {
        volatile int32_t* plLock = &log.GetHeader()->lMsgLock;
        while (plat::InterlockedCompareExchange(plLock, 1, 0) != 0) plat::Sleep(1);
        Say("held");
        ReadLine();
        plat::InterlockedExchange(plLock, 0);
        Say("released");
        while (ReadLine()) {
        }
        return 0;
    }
    if (mode == "hold") {
        if (log.Write("first\r\n", 7) != 7) return 4;
        Say("written");
        while (ReadLine()) {
        }
        return 0;
    }
    return 2;
}
