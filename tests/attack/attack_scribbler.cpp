// What another user can do to a named object's memory: attach the segment
// named in the object's record (which anyone may read) and write bytes of
// its choice into it for a while.
//   attack_scribbler RECORD OFFSET LENGTH MS
// Writes random bytes, zeros and all-ones words at random places in
// [OFFSET, OFFSET + LENGTH) of the segment for MS milliseconds. Exit 0 when
// it wrote, 3 when the record or the segment could not be had.
#include <fcntl.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: attack_scribbler RECORD OFFSET LENGTH MS\n");
        return 2;
    }
    const int fd = ::open(argv[1], O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // The record's segment id: the 32-bit word at offset 16.
    int32_t shmid = -1;
    if (fd < 0 || ::pread(fd, &shmid, sizeof(shmid), 16) != static_cast<ssize_t>(sizeof(shmid))) return 3;
    ::close(fd);
    shmid_ds ds{};
    if (::shmctl(shmid, IPC_STAT, &ds) != 0) return 3;
    void* p = ::shmat(shmid, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) return 3;
    unsigned char* bytes = static_cast<unsigned char*>(p);
    const size_t size = ds.shm_segsz;
    size_t from = std::strtoul(argv[2], nullptr, 0), length = std::strtoul(argv[3], nullptr, 0);
    if (from >= size) return 3;
    if (length > size - from) length = size - from;
    const int64_t end = NowMs() + std::atoi(argv[4]);
    std::mt19937_64 rng(static_cast<uint64_t>(::getpid()) * 7919u + static_cast<uint64_t>(NowMs()));
    while (NowMs() < end) {
        for (int i = 0; i < 4096; ++i) {
            const size_t at = from + (rng() % length & ~static_cast<size_t>(3));
            if (at + 4 > from + length) continue;
            uint32_t v;
            switch (rng() % 4) {
                case 0: v = 0; break;
                case 1: v = 0xFFFFFFFFu; break;
                case 2: v = static_cast<uint32_t>(rng() % 0x400000); break;
                default: v = static_cast<uint32_t>(rng()); break;
            }
            __atomic_store_n(reinterpret_cast<uint32_t*>(bytes + at), v, __ATOMIC_RELAXED);
        }
    }
    ::shmdt(p);
    return 0;
}
