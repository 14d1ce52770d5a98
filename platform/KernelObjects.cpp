// Named sections, events and rights on POSIX.
//
// Design
// - Every named object is one regular file in a namespace directory
//   (ObjectNamespace.h: <root>/global or <root>/user-<uid>), its name an
//   encoding of the object name, never a path. The file starts with a small
//   header (magic, kind, version, section size, event words) so that an
//   existing object is used only when it is of the kind asked for; a section's
//   data follows at kSectionDataOffset.
// - Lifetime follows the holders, as on the original platform. Each holder
//   (handle or view) keeps a shared flock on its own open file description;
//   a right's holder keeps an exclusive one. Opening and creating run under
//   an exclusive flock on the namespace directory, and there a file on which
//   an exclusive flock succeeds is known to have no holder: it is left over
//   from holders that closed or died (flocks go with the process, also on
//   kill -9). Open then reports "not found" and Create starts from zero (the
//   leftover is unlinked and made anew, or truncated in place when it belongs
//   to another user and cannot be unlinked). The last holder of an object
//   unlinks its file on close. The namespace lock is waited for at most 2 s,
//   since anyone who can read the directory can take it.
// - A forked child shares its parent's open file descriptions, and with them
//   the locks: it closes its copies without testing or converting them.
// - Files are opened with O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC and must be a
//   regular file with one link (no planted link to a file elsewhere). New
//   files get the creator's mode with the execute bits removed, set with
//   fchmod so the umask cannot narrow it; the library asks for 0666. A
//   section's memory is reserved when it is created, so a full /dev/shm gives
//   an error instead of a SIGBUS later.
// - Events: a state word (non-zero = signalled), a sequence word and a
//   waiter count in the header, in the file for named events and on the heap
//   for unnamed ones. SetEvent is one atomic exchange; only the transition to
//   signalled bumps the sequence word and, when someone waits, wakes all
//   waiters on it with a shared futex (no private flag: the words are in
//   MAP_SHARED memory). A waiter counts itself in on every event it waits for,
//   reads the sequence words, then tries the events in index order (an
//   auto-reset event is consumed with a compare-exchange, so one waiter takes
//   one signal) and sleeps on all sequence words at once with futex_waitv. On
//   a kernel without futex_waitv a multi-event wait sleeps on the first word
//   in slices of 2 ms.
#include "platform/KernelObjects.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "platform/LastError.h"
#include "platform/ObjectNamespace.h"

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace plat {

namespace {

constexpr uint32_t kFileMagic = 0x4F4B584Bu;    // "KXKO"
constexpr uint32_t kHandleMagic = 0x4C44484Bu;  // "KHDL"
constexpr uint32_t kFileVersion = 1;
constexpr uint32_t kDefaultMode = 0644;  // no attributes: others may look, not write

enum Kind : uint32_t { kSection = 1, kEvent = 2, kRight = 3 };

struct EventWords {
    uint32_t state;  // non-zero: signalled
    uint32_t seq;    // bumped when the event becomes signalled; the futex word
    uint32_t waiters;
    uint32_t manualReset;
};

struct FileHeader {
    uint32_t magic;
    uint32_t kind;
    uint32_t version;
    uint32_t dataSize;
    uint32_t reserved[12];
    EventWords event;
};
static_assert(offsetof(FileHeader, event) == 64, "event words at a fixed offset");

constexpr off_t kHeaderFileBytes = 4096;
// Page-aligned on every page size in use, and sparse: the gap costs nothing.
constexpr off_t kSectionDataOffset = 65536;

// One open file description of an object, shared by a handle and its views.
struct Backing {
    int fd = -1;
    int refs = 1;
    uint32_t kind = 0;
    uint32_t dataSize = 0;
    off_t dataOffset = 0;
    bool named = false;
    bool global = false;
    pid_t pid = 0;  // the process that opened it; a forked child only closes
    std::string fileName;
};

struct CreateArgs {
    uint32_t mode;
    uint32_t size;  // sections
    bool manualReset;
    bool initialState;
};

int FlockRetry(int fd, int op) {
    int r;
    do {
        r = ::flock(fd, op);
    } while (r != 0 && errno == EINTR);
    return r;
}

// The namespace lock is held for a few system calls only. Anyone who may
// read the directory can flock it, so the wait is bounded: a stuck or hostile
// holder makes opens fail (ERROR_TIMEOUT) instead of hanging the caller.
constexpr int kNamespaceLockWaitMs = 2000;

bool LockNamespace(int dirFd) {
    for (int waitedUs = 0;;) {
        if (FlockRetry(dirFd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK) {
            SetLastErrorFromErrno();
            return false;
        }
        if (waitedUs >= kNamespaceLockWaitMs * 1000) {
            SetLastError(KX_ERROR_TIMEOUT);
            return false;
        }
        const int stepUs = waitedUs < 1000 ? 50 : 1000;
        ::usleep(stepUs);
        waitedUs += stepUs;
    }
}

// The error of a failed open of an object file.
void SetFileError(int err) {
    switch (err) {
        case ELOOP: SetLastError(KX_ERROR_ACCESS_DENIED); break;  // a planted link
        case EISDIR: case ENXIO: case ENODEV: case ENOTDIR: SetLastError(KX_ERROR_INVALID_HANDLE); break;
        default: SetLastError(ErrnoToLastError(err)); break;
    }
}

FileHeader MakeHeader(uint32_t kind, const CreateArgs& args) {
    FileHeader h{};
    h.magic = kFileMagic;
    h.kind = kind;
    h.version = kFileVersion;
    h.dataSize = kind == kSection ? args.size : 0;
    h.event.state = args.initialState ? 1 : 0;
    h.event.manualReset = args.manualReset ? 1 : 0;
    return h;
}

// Gives a file without holders its size and header; false with errno set.
bool InitFile(int fd, uint32_t kind, const CreateArgs& args, bool truncateFirst) {
    if (truncateFirst && ::ftruncate(fd, 0) != 0) return false;
    const off_t total = kind == kSection ? kSectionDataOffset + static_cast<off_t>(args.size) : kHeaderFileBytes;
    if (::ftruncate(fd, total) != 0) return false;
    if (kind == kSection) {
        int r = ::posix_fallocate(fd, kSectionDataOffset, static_cast<off_t>(args.size));
        if (r != 0 && r != EOPNOTSUPP && r != EINVAL) {
            errno = r;
            return false;
        }
    }
    FileHeader h = MakeHeader(kind, args);
    if (::pwrite(fd, &h, sizeof(h), 0) != static_cast<ssize_t>(sizeof(h))) {
        if (errno == 0) errno = EIO;
        return false;
    }
    return true;
}

Backing* MakeBacking(int fd, uint32_t kind, uint32_t dataSize, const ObjectPlace& place) {
    Backing* b = new (std::nothrow) Backing;
    if (b) {
        try {
            b->fileName = place.fileName;
        } catch (...) {
            delete b;
            b = nullptr;
        }
    }
    if (!b) {
        ::close(fd);
        SetLastError(KX_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    b->fd = fd;
    b->kind = kind;
    b->dataSize = dataSize;
    b->dataOffset = kind == kSection ? kSectionDataOffset : 0;
    b->named = true;
    b->global = place.global;
    b->pid = ::getpid();
    return b;
}

Backing* CreateFresh(int dirFd, const ObjectPlace& place, uint32_t kind, const CreateArgs& args, bool* existed) {
    const char* fn = place.fileName.c_str();
    int fd = ::openat(dirFd, fn, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        SetFileError(errno);
        return nullptr;
    }
    ::fchmod(fd, args.mode & 0666);
    if (!InitFile(fd, kind, args, false) || FlockRetry(fd, (kind == kRight ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        int err = errno;
        ::unlinkat(dirFd, fn, 0);
        ::close(fd);
        SetFileError(err);
        return nullptr;
    }
    *existed = false;
    return MakeBacking(fd, kind, kind == kSection ? args.size : 0, place);
}

bool ReadHeader(int fd, FileHeader* h) {
    return ::pread(fd, h, sizeof(*h), 0) == static_cast<ssize_t>(sizeof(*h)) && h->magic == kFileMagic &&
           h->version == kFileVersion;
}

// Under the namespace lock: opens the object, creating it when args is not null.
Backing* OpenLocked(int dirFd, const ObjectPlace& place, uint32_t kind, const CreateArgs* args, bool* existed) {
    const char* fn = place.fileName.c_str();
    const int common = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = ::openat(dirFd, fn, O_RDWR | common);
    // Testing a right needs only a lock, and a lock needs no write access.
    if (fd < 0 && errno == EACCES && kind == kRight) fd = ::openat(dirFd, fn, O_RDONLY | common);
    if (fd < 0) {
        if (errno != ENOENT) {
            SetFileError(errno);
            return nullptr;
        }
        if (!args) {
            SetLastError(KX_ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        return CreateFresh(dirFd, place, kind, *args, existed);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        SetLastError(KX_ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (FlockRetry(fd, LOCK_EX | LOCK_NB) == 0) {
        // Nobody holds it: what is there was left by holders that are gone.
        const bool removed = ::unlinkat(dirFd, fn, 0) == 0;
        if (!args) {
            ::close(fd);
            SetLastError(KX_ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        if (removed) {
            ::close(fd);
            return CreateFresh(dirFd, place, kind, *args, existed);
        }
        // Another user's leftover in a sticky directory: start it again in place.
        FileHeader h{};
        const bool usable = kind == kRight && ReadHeader(fd, &h) && h.kind == kRight;
        if (!usable && !InitFile(fd, kind, *args, true)) {
            int err = errno;
            ::close(fd);
            SetLastError(err == EBADF || err == EINVAL ? KX_ERROR_ACCESS_DENIED : ErrnoToLastError(err));
            return nullptr;
        }
        if (kind != kRight && FlockRetry(fd, LOCK_SH | LOCK_NB) != 0) {
            SetLastErrorFromErrno();
            ::close(fd);
            return nullptr;
        }
        *existed = false;
        return MakeBacking(fd, kind, kind == kSection ? args->size : 0, place);
    }
    if (errno != EWOULDBLOCK) {
        SetLastErrorFromErrno();
        ::close(fd);
        return nullptr;
    }
    // Held: it must be the kind of object asked for, and whole.
    FileHeader h{};
    const bool valid = ReadHeader(fd, &h) && h.kind == kind;
    const off_t need = kind == kSection ? kSectionDataOffset + static_cast<off_t>(h.dataSize) : kHeaderFileBytes;
    if (!valid || st.st_size < need || (kind == kSection && h.dataSize == 0)) {
        ::close(fd);
        SetLastError(KX_ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (kind == kRight) {
        ::close(fd);
        SetLastError(KX_ERROR_ALREADY_EXISTS);
        return nullptr;
    }
    if (FlockRetry(fd, LOCK_SH | LOCK_NB) != 0) {
        SetLastErrorFromErrno();
        ::close(fd);
        return nullptr;
    }
    *existed = true;
    return MakeBacking(fd, kind, h.dataSize, place);
}

Backing* OpenNamed(const char16_t* name, uint32_t kind, const CreateArgs* args, bool* existed) {
    ObjectPlace place;
    if (!MapObjectName(name, &place)) return nullptr;
    int dirFd = OpenNamespaceDir(place.global, args != nullptr);
    if (dirFd < 0) return nullptr;
    if (!LockNamespace(dirFd)) {
        ::close(dirFd);
        return nullptr;
    }
    Backing* b = OpenLocked(dirFd, place, kind, args, existed);
    ::flock(dirFd, LOCK_UN);
    ::close(dirFd);
    return b;
}

void AddRef(Backing* b) { __atomic_add_fetch(&b->refs, 1, __ATOMIC_RELAXED); }

void Release(Backing* b) {
    if (__atomic_sub_fetch(&b->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
    // A forked child shares the parent's open file description and its lock:
    // testing or converting that lock would act for the parent too.
    if (b->named && b->pid == ::getpid()) {
        int dirFd = OpenNamespaceDir(b->global, false);
        if (dirFd >= 0 && LockNamespace(dirFd)) {
            // The last holder takes the name away, if the name is still this file.
            struct stat mine {}, there {};
            if (FlockRetry(b->fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(b->fd, &mine) == 0 &&
                ::fstatat(dirFd, b->fileName.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                mine.st_dev == there.st_dev && mine.st_ino == there.st_ino)
                ::unlinkat(dirFd, b->fileName.c_str(), 0);
            ::close(b->fd);
            ::flock(dirFd, LOCK_UN);
        } else {
            ::close(b->fd);
        }
        if (dirFd >= 0) ::close(dirFd);
    } else {
        ::close(b->fd);
    }
    delete b;
}

// --- views ------------------------------------------------------------------

struct View {
    Backing* backing;
    size_t size;
};

std::mutex& ViewLock() {
    static std::mutex m;
    return m;
}
// Built when the module loads, before any process-wide object of the library
// exists: it is then destroyed after their exit hooks, which unmap views.
std::map<const void*, View> g_views;
std::map<const void*, View>& Views() { return g_views; }

// --- futexes ----------------------------------------------------------------

struct WaitVec {
    uint64_t val;
    uint64_t uaddr;
    uint32_t flags;
    uint32_t reserved;
};

bool s_noWaitv = false;  // set once futex_waitv turned out to be missing

void FutexWake(uint32_t* word) { ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

timespec Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

// 0 woken or value changed, 1 time-out, -1 failure.
int FutexWaitOne(uint32_t* word, uint32_t expected, const timespec* deadline, long maxSliceNs) {
    timespec rel{};
    const timespec* relp = nullptr;
    if (deadline || maxSliceNs) {
        int64_t left = INT64_MAX;
        if (deadline) {
            timespec now = Now();
            left = (deadline->tv_sec - now.tv_sec) * 1000000000ll + (deadline->tv_nsec - now.tv_nsec);
            if (left <= 0) return 1;
        }
        if (maxSliceNs && left > maxSliceNs) left = maxSliceNs;
        rel.tv_sec = static_cast<time_t>(left / 1000000000ll);
        rel.tv_nsec = static_cast<long>(left % 1000000000ll);
        relp = &rel;
    }
    long r = ::syscall(SYS_futex, word, FUTEX_WAIT, expected, relp, nullptr, 0);
    if (r == 0 || errno == EAGAIN || errno == EINTR) return 0;
    if (errno == ETIMEDOUT) return deadline && maxSliceNs == 0 ? 1 : 0;
    return -1;
}

int FutexWaitMany(EventWords* const* ev, const uint32_t* seqs, uint32_t count, const timespec* deadline) {
    if (count == 1) return FutexWaitOne(&ev[0]->seq, seqs[0], deadline, 0);
    if (!__atomic_load_n(&s_noWaitv, __ATOMIC_RELAXED)) {
        WaitVec w[MAXIMUM_WAIT_OBJECTS];
        for (uint32_t i = 0; i < count; ++i)
            w[i] = WaitVec{seqs[i], reinterpret_cast<uintptr_t>(&ev[i]->seq), FUTEX_32, 0};
        long r = ::syscall(SYS_futex_waitv, w, count, 0, deadline, CLOCK_MONOTONIC);
        if (r >= 0 || errno == EAGAIN || errno == EINTR) return 0;
        if (errno == ETIMEDOUT) return 1;
        if (errno != ENOSYS && errno != EPERM) return -1;
        __atomic_store_n(&s_noWaitv, true, __ATOMIC_RELAXED);
    }
    int r = FutexWaitOne(&ev[0]->seq, seqs[0], deadline, 2000000);
    if (r == 0 && deadline) {
        timespec now = Now();
        if (now.tv_sec > deadline->tv_sec || (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec))
            return 1;
    }
    return r;
}

bool TryConsume(EventWords* e) {
    uint32_t v = __atomic_load_n(&e->state, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&e->manualReset, __ATOMIC_RELAXED)) return v != 0;
    while (v != 0)
        if (__atomic_compare_exchange_n(&e->state, &v, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return true;
    return false;
}

}  // namespace

struct KernelObject {
    uint32_t magic;
    uint32_t kind;
    Backing* backing;     // null for an unnamed event
    EventWords* event;    // events: in evMap, or on the heap when unnamed
    void* evMap;
};

namespace {

KernelObject* NewHandle(uint32_t kind, Backing* b, EventWords* ev, void* evMap) {
    KernelObject* h = new (std::nothrow) KernelObject{kHandleMagic, kind, b, ev, evMap};
    if (!h) SetLastError(KX_ERROR_NOT_ENOUGH_MEMORY);
    return h;
}

bool IsHandle(HANDLE h, uint32_t kind) { return h && h->magic == kHandleMagic && (kind == 0 || h->kind == kind); }

HANDLE EventFromBacking(Backing* b, bool existed) {
    void* map = ::mmap(nullptr, kHeaderFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, b->fd, 0);
    if (map == MAP_FAILED) {
        SetLastErrorFromErrno();
        Release(b);
        return nullptr;
    }
    EventWords* ev = &static_cast<FileHeader*>(map)->event;
    KernelObject* h = NewHandle(kEvent, b, ev, map);
    if (!h) {
        ::munmap(map, kHeaderFileBytes);
        Release(b);
        return nullptr;
    }
    SetLastError(existed ? KX_ERROR_ALREADY_EXISTS : KX_ERROR_SUCCESS);
    return h;
}

}  // namespace

// --- sections ---------------------------------------------------------------

HANDLE OpenFileMapping(const char16_t* name) {
    bool existed = false;
    Backing* b = OpenNamed(name, kSection, nullptr, &existed);
    if (!b) return nullptr;
    KernelObject* h = NewHandle(kSection, b, nullptr, nullptr);
    if (!h) {
        Release(b);
        return nullptr;
    }
    SetLastError(KX_ERROR_SUCCESS);
    return h;
}

HANDLE CreateFileMapping(const SecurityAttributes* sa, uint32_t size, const char16_t* name) {
    if (size == 0) {
        SetLastError(KX_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Backing* b = nullptr;
    bool existed = false;
    if (!name || !*name) {
        int fd = ::memfd_create("kxsection", MFD_CLOEXEC);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            SetLastErrorFromErrno();
            if (fd >= 0) ::close(fd);
            return nullptr;
        }
        b = new (std::nothrow) Backing;
        if (!b) {
            ::close(fd);
            SetLastError(KX_ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        b->fd = fd;
        b->kind = kSection;
        b->dataSize = size;
    } else {
        CreateArgs args{sa ? sa->mode : kDefaultMode, size, false, false};
        b = OpenNamed(name, kSection, &args, &existed);
        if (!b) return nullptr;
    }
    KernelObject* h = NewHandle(kSection, b, nullptr, nullptr);
    if (!h) {
        Release(b);
        return nullptr;
    }
    SetLastError(existed ? KX_ERROR_ALREADY_EXISTS : KX_ERROR_SUCCESS);
    return h;
}

void* MapViewOfFile(HANDLE section) {
    if (!IsHandle(section, kSection)) {
        SetLastError(KX_ERROR_INVALID_HANDLE);
        return nullptr;
    }
    Backing* b = section->backing;
    void* p = ::mmap(nullptr, b->dataSize, PROT_READ | PROT_WRITE, MAP_SHARED, b->fd, b->dataOffset);
    if (p == MAP_FAILED) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    try {
        std::lock_guard<std::mutex> lock(ViewLock());
        Views().emplace(p, View{b, b->dataSize});
    } catch (...) {
        ::munmap(p, b->dataSize);
        SetLastError(KX_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    AddRef(b);
    SetLastError(KX_ERROR_SUCCESS);
    return p;
}

bool UnmapViewOfFile(void* view) {
    View v{};
    {
        std::lock_guard<std::mutex> lock(ViewLock());
        auto it = Views().find(view);
        if (it == Views().end()) {
            SetLastError(KX_ERROR_INVALID_ADDRESS);
            return false;
        }
        v = it->second;
        Views().erase(it);
    }
    ::munmap(view, v.size);
    Release(v.backing);
    SetLastError(KX_ERROR_SUCCESS);
    return true;
}

size_t GetViewSize(const void* view) {
    std::lock_guard<std::mutex> lock(ViewLock());
    auto it = Views().find(view);
    return it == Views().end() ? 0 : it->second.size;
}

// --- events -----------------------------------------------------------------

HANDLE OpenEvent(const char16_t* name) {
    bool existed = false;
    Backing* b = OpenNamed(name, kEvent, nullptr, &existed);
    if (!b) return nullptr;
    return EventFromBacking(b, false);
}

HANDLE CreateEvent(const SecurityAttributes* sa, bool manualReset, bool initialState, const char16_t* name) {
    if (!name || !*name) {
        EventWords* ev = new (std::nothrow) EventWords{initialState ? 1u : 0u, 0u, 0u, manualReset ? 1u : 0u};
        if (!ev) {
            SetLastError(KX_ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        KernelObject* h = NewHandle(kEvent, nullptr, ev, nullptr);
        if (!h) {
            delete ev;
            return nullptr;
        }
        SetLastError(KX_ERROR_SUCCESS);
        return h;
    }
    CreateArgs args{sa ? sa->mode : kDefaultMode, 0, manualReset, initialState};
    bool existed = false;
    Backing* b = OpenNamed(name, kEvent, &args, &existed);
    if (!b) return nullptr;
    return EventFromBacking(b, existed);
}

bool SetEvent(HANDLE event) {
    if (!IsHandle(event, kEvent)) {
        SetLastError(KX_ERROR_INVALID_HANDLE);
        return false;
    }
    EventWords* e = event->event;
    // Already signalled: nothing to wake, no system call, and no write either,
    // so that loggers on many cores do not pass the word's cache line around.
    // (A plain x86 load; being sequentially consistent, it orders like the
    // exchange for a waiter that consumes the signal afterwards.)
    if (__atomic_load_n(&e->state, __ATOMIC_SEQ_CST) != 0) return true;
    if (__atomic_exchange_n(&e->state, 1u, __ATOMIC_SEQ_CST) != 0) return true;
    __atomic_add_fetch(&e->seq, 1u, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&e->waiters, __ATOMIC_SEQ_CST) != 0) FutexWake(&e->seq);
    return true;
}

bool ResetEvent(HANDLE event) {
    if (!IsHandle(event, kEvent)) {
        SetLastError(KX_ERROR_INVALID_HANDLE);
        return false;
    }
    __atomic_store_n(&event->event->state, 0u, __ATOMIC_SEQ_CST);
    return true;
}

uint32_t WaitForMultipleObjects(uint32_t count, const HANDLE* handles, uint32_t timeoutMs) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(KX_ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    EventWords* ev[MAXIMUM_WAIT_OBJECTS];
    for (uint32_t i = 0; i < count; ++i) {
        if (!IsHandle(handles[i], kEvent)) {
            SetLastError(KX_ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        ev[i] = handles[i]->event;
    }
    for (uint32_t i = 0; i < count; ++i)
        if (TryConsume(ev[i])) return WAIT_OBJECT_0 + i;
    if (timeoutMs == 0) return WAIT_TIMEOUT;

    timespec deadline{};
    const timespec* dl = nullptr;
    if (timeoutMs != INFINITE) {
        deadline = Now();
        deadline.tv_sec += timeoutMs / 1000;
        deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        dl = &deadline;
    }
    // Counted in before the sequence words are read: a setter that does not
    // see us leaves a state that the checks below see.
    for (uint32_t i = 0; i < count; ++i) __atomic_add_fetch(&ev[i]->waiters, 1u, __ATOMIC_SEQ_CST);
    uint32_t result = WAIT_TIMEOUT;
    for (;;) {
        uint32_t seqs[MAXIMUM_WAIT_OBJECTS];
        for (uint32_t i = 0; i < count; ++i) seqs[i] = __atomic_load_n(&ev[i]->seq, __ATOMIC_SEQ_CST);
        uint32_t found = count;
        for (uint32_t i = 0; i < count && found == count; ++i)
            if (TryConsume(ev[i])) found = i;
        if (found < count) {
            result = WAIT_OBJECT_0 + found;
            break;
        }
        int r = FutexWaitMany(ev, seqs, count, dl);
        if (r == 1) {
            result = WAIT_TIMEOUT;
            break;
        }
        if (r < 0) {
            SetLastErrorFromErrno();
            result = WAIT_FAILED;
            break;
        }
    }
    for (uint32_t i = 0; i < count; ++i) __atomic_sub_fetch(&ev[i]->waiters, 1u, __ATOMIC_SEQ_CST);
    return result;
}

uint32_t WaitForSingleObject(HANDLE event, uint32_t timeoutMs) { return WaitForMultipleObjects(1, &event, timeoutMs); }

// --- rights -----------------------------------------------------------------

HANDLE AcquireRight(const char16_t* name) {
    CreateArgs args{kDefaultMode, 0, false, false};
    bool existed = false;
    Backing* b = OpenNamed(name, kRight, &args, &existed);
    if (!b) return nullptr;
    KernelObject* h = NewHandle(kRight, b, nullptr, nullptr);
    if (!h) {
        Release(b);
        return nullptr;
    }
    SetLastError(KX_ERROR_SUCCESS);
    return h;
}

// --- all objects ------------------------------------------------------------

bool CloseHandle(HANDLE object) {
    if (!IsHandle(object, 0)) {
        SetLastError(KX_ERROR_INVALID_HANDLE);
        return false;
    }
    object->magic = 0;
    if (object->kind == kEvent) {
        if (object->evMap) ::munmap(object->evMap, kHeaderFileBytes);
        else delete object->event;
    }
    if (object->backing) Release(object->backing);
    delete object;
    SetLastError(KX_ERROR_SUCCESS);
    return true;
}

}  // namespace plat
