// Named sections, events and rights on POSIX.
//
// Design
// - The memory of a named section or event is a System V shared memory
//   segment: its size is fixed when it is made and no one can change it, and
//   only its creator (or root) may remove it or change its mode. A holder's
//   attachment stays valid whatever anyone else does afterwards, so no other
//   user can make a holder fault by truncating, growing, replacing or
//   removing the object. The segment is marked for removal right after its
//   creator attached it: the kernel frees it when its last attachment goes
//   (also on kill -9), and it has no key by which anyone could find it.
//   The machine's objects (root's or the service user's, in the machine-wide
//   namespace under the machine's rules) are not marked: they outlive their
//   holders until the machine restarts, and their records stay.
// - The name is a record file in a namespace directory (ObjectNamespace.h:
//   <root>/global or <root>/user-<uid>), its name an encoding of the object
//   name, never a path, so every object root has objects of its own. The
//   record (kind, size, segment id, reset mode) is written once by its
//   creator and is mode 0644: others read it, no one else can truncate,
//   rewrite or (in the sticky machine-wide directory) remove or replace it.
//   The segment id read from a record is used only when that segment was
//   made by the record's owner at the time the record says, has the size the record says
//   and is marked for removal.
// - Lifetime follows the holders, as on Windows: a section or event lives
//   while its segment has attachments (each handle or view keeps one; the
//   kernel counts them and frees the segment with the last, also on kill
//   -9). No lock on a record is needed, so nobody can pin or block one by
//   locking it. A record is written whole under a temporary name and then
//   linked to its name (link fails when the name exists; the loser reads the
//   winner's record). A record whose segment is gone is left over: it is
//   removed under the namespace lock, or, when it cannot be (another
//   user's, or no lock), the object is made under the next of a few
//   alternate record names ("<name>#1" ... "#7"). Openers look at every
//   name and take the live object whose owner they trust most: root or the
//   service user, then their own user; under the machine's rules
//   (ObjectNamespace.h) a record of anyone else is skipped, so a name someone
//   squatted costs only that name. A right's holder keeps an exclusive flock
//   on its record, which is 0600 under the machine's rules (nobody else can
//   open it to lock it), and unlinks it before letting go.
// - The namespace lock (an exclusive flock on the directory) only serialises
//   the clean-up of left-over records. Anyone who may read the directory can
//   take it, so a process waits for it at most 20 ms and, after a wait that
//   ran out, for 10 s only tries it once: without it, nothing is removed and
//   everything else works the same.
// - A forked child shares its parent's open file descriptions, and with them
//   the locks: it closes its copies without testing or unlocking them.
// - Records are opened with O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC and must be a
//   regular file with one link (no planted link to a file elsewhere). A
//   segment gets the creator's mode with the execute bits removed (System V
//   modes ignore the umask); the library asks for 0666.
// - Events: a state word (non-zero = signalled), a sequence word and a
//   waiter count in a small segment for named events and on the heap for
//   unnamed ones; the reset mode is the creator's, from the record, never
//   from the shared words. SetEvent is one atomic exchange; only the
//   transition to signalled bumps the sequence word and, when someone waits,
//   wakes all waiters on it with a shared futex. A waiter counts itself in on
//   every event it waits for, reads the sequence words, then tries the events
//   in index order (an auto-reset event is consumed with a compare-exchange,
//   so one waiter takes one signal) and sleeps on all sequence words at once
//   with futex_waitv. Anyone may write the shared words, so a waiter on a
//   named event sleeps at most 250 ms at a time and looks again: a waiter
//   count or sequence word someone scribbled delays a wake, never loses it.
//   On a kernel without futex_waitv a multi-event wait sleeps on the first
//   word in slices of 2 ms.
#include "platform/KernelObjects.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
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
#include "platform/MappedView.h"
#include "platform/ObjectNamespace.h"
#include "platform/UniqueFd.h"

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace plat {

namespace {

constexpr uint32_t kFileMagic = 0x4F4B584Bu;    // "KXKO"
constexpr uint32_t kHandleMagic = 0x4C44484Bu;  // "KHDL"
constexpr uint32_t kFileVersion = 3;            // 3: holders are the segment's attachments, no record locks
constexpr uint32_t kDefaultMode = 0644;         // no attributes: others may look, not write
constexpr mode_t kRecordMode = 0644;
constexpr mode_t kRecordFirstMode = 0600;  // until its creator set kRecordMode on it
constexpr int kRecordSlots = 8;
constexpr size_t kEventBytes = 64;
constexpr int64_t kNamedSliceNs = 250000000;  // longest sleep on a named event's words
constexpr int kConsumeTries = 64;             // compare-exchanges against a word that keeps changing
constexpr long kUnsharedWaitSliceNs = 2000000; // the single-word sleep without futex_waitv
constexpr uint32_t kModeBits = 0777;           // permission bits of a mode
constexpr uint32_t kReadWriteBits = 0666;      // a segment's mode: the execute bits never
constexpr int kCreatorBits = 0600;             // the creator may always read and write its segment
constexpr uint32_t kUnnamedMode = 0600;        // unnamed objects: this process only
constexpr int64_t kNsPerSecond = 1000000000ll;
constexpr int64_t kNsPerMs = 1000000ll;

enum Kind : uint32_t { kSection = 1, kEvent = 2, kRight = 3 };

struct EventWords {
    uint32_t state;  // non-zero: signalled
    uint32_t seq;    // bumped when the event becomes signalled; the futex word
    uint32_t waiters;
    uint32_t reserved;
};
static_assert(sizeof(EventWords) <= kEventBytes, "event words fit their segment");

// The record of a named object, written once by its creator.
struct FileHeader {
    uint32_t magic;
    uint32_t kind;
    uint32_t version;
    uint32_t dataSize;  // sections
    int32_t shmid;      // sections and events
    uint32_t manualReset;
    uint32_t createdAt;   // the segment's shm_ctime once marked for removal (low 32 bits)
    uint32_t persistent;  // 1: the segment outlives its holders (the machine's objects)
    uint32_t reserved[8];
};
static_assert(sizeof(FileHeader) == 64, "record layout");

// One open file description of a record, shared by a handle and its views.
struct Backing {
    UniqueFd fd;          // the record, or an unnamed section's memfd
    int refs = 1;
    uint32_t kind = 0;
    uint32_t dataSize = 0;
    int shmid = -1;       // named sections and events
    void* keep = nullptr; // the attachment that keeps the segment while held
    bool manualReset = false;
    bool named = false;
    bool global = false;
    pid_t pid = 0;  // the process that opened it; a forked child only closes
    std::string fileName;
};

struct CreateArgs {
    uint32_t mode;
    uint32_t gid;   // kNoGroup: the creator's
    uint32_t size;  // sections
    bool manualReset;
    bool initialState;
};

void* const kNoAttach = reinterpret_cast<void*>(-1);

// An attachment of a System V segment with one owner: detached when the
// owner goes, unless released to the backing that keeps it.
class Attachment {
public:
    Attachment() noexcept = default;
    explicit Attachment(void* p) noexcept : m_p(p == kNoAttach ? nullptr : p) {}
    Attachment(Attachment&& other) noexcept : m_p(other.release()) {}
    Attachment& operator=(Attachment&& other) noexcept {
        if (this != &other) {
            reset();
            m_p = other.release();
        }
        return *this;
    }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    ~Attachment() { reset(); }

    void* get() const noexcept { return m_p; }
    bool valid() const noexcept { return m_p != nullptr; }
    void* release() noexcept {
        void* p = m_p;
        m_p = nullptr;
        return p;
    }
    void reset() noexcept {
        if (m_p) ::shmdt(m_p);
        m_p = nullptr;
    }

private:
    void* m_p = nullptr;
};

int FlockRetry(int fd, int op) {
    int r;
    do {
        r = ::flock(fd, op);
    } while (r != 0 && errno == EINTR);
    return r;
}

// The namespace lock serialises the clean-up of records left by holders
// that are gone; nothing depends on getting it. Anyone who may read the
// directory can flock it, so a process waits for it at most
// kNamespaceLockWaitMs in all: once a wait ran out, later operations of the
// process for a while only try it once and go on without it (they then
// create records by link(), which needs no lock, and leave clean-up to a
// process that gets the lock).
constexpr int kNamespaceLockWaitMs = 20;
constexpr int kNamespaceLockStepUs = 500;
constexpr int64_t kContestedForNs = 10 * 1000000000ll;  // after a wait ran out: no waiting for this long
int64_t g_contestedUntilNs = 0;

int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000ll + ts.tv_nsec;
}

// True with the lock held; false (and nothing held) when it is not to be had
// within the process's budget.
bool LockNamespace(int dirFd) {
    const bool mayWait = MonotonicNs() >= __atomic_load_n(&g_contestedUntilNs, __ATOMIC_RELAXED);
    for (int waitedUs = 0;;) {
        if (FlockRetry(dirFd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK) return false;
        if (!mayWait || waitedUs >= kNamespaceLockWaitMs * 1000) {
            if (mayWait) __atomic_store_n(&g_contestedUntilNs, MonotonicNs() + kContestedForNs, __ATOMIC_RELAXED);
            return false;
        }
        ::usleep(kNamespaceLockStepUs);
        waitedUs += kNamespaceLockStepUs;
    }
}

// The error of a failed open of a record.
void SetFileError(int err) {
    switch (err) {
        case ELOOP: SetLastErrorWithErrno(KX_ERROR_ACCESS_DENIED, err); break;  // a planted link
        case EISDIR: case ENXIO: case ENODEV: case ENOTDIR: SetLastErrorWithErrno(KX_ERROR_INVALID_HANDLE, err); break;
        default: SetLastErrorFromErrno(err); break;
    }
}

std::string SlotName(const std::string& base, int slot) {
    return slot == 0 ? base : base + "#" + static_cast<char>('0' + slot);
}

size_t SegmentBytes(uint32_t kind, uint32_t dataSize) { return kind == kSection ? dataSize : kEventBytes; }

bool ReadHeader(int fd, FileHeader* h) {
    return ::pread(fd, h, sizeof(*h), 0) == static_cast<ssize_t>(sizeof(*h)) && h->magic == kFileMagic &&
           h->version == kFileVersion;
}

// How much a record's owner is trusted: 0 root or the service user, 1 this
// process's user, 2 anyone else (used only where the machine's rules do not
// hold), -1 never.
int TrustRank(uid_t owner, bool machineRules) {
    if (IsMachineUser(owner)) return 0;
    if (owner == ::geteuid()) return 1;
    return machineRules ? -1 : 2;
}

// Takes fd (closed when no backing can be made) and the attachment keep.
Backing* MakeBacking(UniqueFd fd, Attachment keep, uint32_t kind, uint32_t dataSize, const ObjectPlace& place,
                     const std::string& file) {
    Backing* b = new (std::nothrow) Backing;
    if (b) {
        try {
            b->fileName = file;
        } catch (...) {
            delete b;
            b = nullptr;
        }
    }
    if (!b) {
        SetLastError(KX_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    b->fd = std::move(fd);
    b->keep = keep.release();
    b->kind = kind;
    b->dataSize = dataSize;
    b->named = true;
    b->global = place.global;
    b->pid = ::getpid();
    return b;
}

// A backing found but not chosen: detached and closed, its record left alone.
void Discard(Backing* b) {
    if (!b) return;
    if (b->keep) ::shmdt(b->keep);
    delete b;
}

// Makes, attaches and marks for removal a zero-filled segment; false with errno set.
bool MakeSegment(uint32_t kind, const CreateArgs& args, bool persistent, int* shmid, Attachment* keep) {
    const int mode = static_cast<int>(args.mode & kReadWriteBits) | kCreatorBits;
    const int id = ::shmget(IPC_PRIVATE, SegmentBytes(kind, args.size), IPC_CREAT | IPC_EXCL | mode);
    if (id < 0) return false;
    if (args.gid != kNoGroup) {
        // The group is set before anyone can know the segment.
        struct shmid_ds ds {};
        if (::shmctl(id, IPC_STAT, &ds) != 0 || (ds.shm_perm.gid = args.gid, ::shmctl(id, IPC_SET, &ds) != 0)) {
            const int err = errno;
            ::shmctl(id, IPC_RMID, nullptr);
            errno = err;
            return false;
        }
    }
    void* p = ::shmat(id, nullptr, 0);
    const int err = errno;
    // From here the kernel frees it with its last attachment, unless it is
    // to outlive its holders.
    if (!persistent || p == kNoAttach) ::shmctl(id, IPC_RMID, nullptr);
    if (p == kNoAttach) {
        errno = err;
        return false;
    }
    if (kind == kEvent) static_cast<EventWords*>(p)->state = args.initialState ? 1 : 0;
    *shmid = id;
    *keep = Attachment(p);
    return true;
}

// A unique name for a record being written, in the namespace directory.
std::string TempName() {
    static uint32_t s_counter = 0;
    const uint32_t n = __atomic_add_fetch(&s_counter, 1u, __ATOMIC_RELAXED);
    return ".new-" + std::to_string(::getpid()) + "-" + std::to_string(n) + "-" + std::to_string(MonotonicNs() & 0xFFFFFF);
}

// Writes a complete record under a temporary name and links it to fn, so
// that nobody ever reads a record half written and no lock is needed: link
// fails when fn exists (EEXIST: the caller looks at the winner's record).
// A right's record is locked before it gets its name.
Backing* CreateFresh(int dirFd, const ObjectPlace& place, const std::string& fn, uint32_t kind,
                     const CreateArgs& args, bool* existed) {
    const std::string temp = TempName();
    UniqueFd fd(::openat(dirFd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                         kRecordFirstMode));
    if (!fd) {
        SetFileError(errno);
        return nullptr;
    }
    const bool privateRight = kind == kRight && place.global && MachineRulesApply();
    ::fchmod(fd.get(), privateRight ? kRecordFirstMode : kRecordMode);
    FileHeader h{};
    h.magic = kFileMagic;
    h.kind = kind;
    h.version = kFileVersion;
    h.dataSize = kind == kSection ? args.size : 0;
    h.shmid = -1;
    h.manualReset = args.manualReset ? 1 : 0;
    // The machine's objects, made by root or the service user, outlive their
    // holders until the machine restarts: lines written while no monitor
    // runs, even by a process that ends at once, wait in the ring for the
    // next monitor.
    const bool persistent = kind != kRight && place.global && MachineRulesApply() && IsMachineUser(::geteuid());
    h.persistent = persistent ? 1 : 0;
    Attachment keep;
    bool ok = kind == kRight || MakeSegment(kind, args, persistent, &h.shmid, &keep);
    if (ok && kind != kRight) {
        struct shmid_ds ds {};
        if (::shmctl(h.shmid, IPC_STAT, &ds) == 0) h.createdAt = static_cast<uint32_t>(ds.shm_ctime);
    }
    if (ok && ::pwrite(fd.get(), &h, sizeof(h), 0) != static_cast<ssize_t>(sizeof(h))) {
        if (errno == 0) errno = EIO;
        ok = false;
    }
    if (ok && kind == kRight && FlockRetry(fd.get(), LOCK_EX | LOCK_NB) != 0) ok = false;
    if (ok && ::linkat(dirFd, temp.c_str(), dirFd, fn.c_str(), 0) != 0) ok = false;
    const int err = errno;
    ::unlinkat(dirFd, temp.c_str(), 0);
    if (!ok) {
        keep.reset();
        if (persistent && h.shmid >= 0) ::shmctl(h.shmid, IPC_RMID, nullptr);
        fd.reset();
        if (err == EEXIST) SetLastError(KX_ERROR_ALREADY_EXISTS);
        else SetFileError(err);
        return nullptr;
    }
    Backing* b = MakeBacking(std::move(fd), std::move(keep), kind, h.dataSize, place, fn);
    if (!b) {
        ::unlinkat(dirFd, fn.c_str(), 0);
        return nullptr;
    }
    b->shmid = h.shmid;
    b->manualReset = args.manualReset;
    *existed = false;
    return b;
}

// What a record name holds: nothing; something unusable that stays (planted,
// squatted, or left over without the lock to remove it); a live object of
// the kind asked for; a live object of another kind; a live object this
// process may not attach for reading and writing.
enum SlotState { kSlotFree, kSlotStuck, kSlotLive, kSlotOtherKind, kSlotDenied };

// Removes a record that has no usable object behind it when the namespace
// lock is held: free when gone, stuck when it stays (another user's, or no
// lock).
SlotState DropRecord(int dirFd, const std::string& fn, UniqueFd fd, bool locked) {
    fd.reset();
    if (!locked) return kSlotStuck;
    return ::unlinkat(dirFd, fn.c_str(), 0) == 0 ? kSlotFree : kSlotStuck;
}

// A record opened for a look: a regular file with one link, else stuck
// (something planted there only costs that name). Empty with errno (ENOENT
// when there is none).
UniqueFd OpenRecord(int dirFd, const std::string& fn, struct stat* st, bool* planted) {
    *planted = false;
    UniqueFd fd(::openat(dirFd, fn.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ELOOP || errno == ENXIO || errno == EISDIR) *planted = true;
        return fd;
    }
    if (::fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode) || st->st_nlink != 1) {
        *planted = true;
        return UniqueFd();
    }
    return fd;
}

// What one record name holds for a section or event. An object is alive
// while its segment is: the segment is marked for removal when made, so the
// kernel frees it with its last attachment (the attach count is the holder
// count, and nobody else can change it). rank: the owner's trust.
SlotState ExamineSlot(int dirFd, const ObjectPlace& place, const std::string& fn, uint32_t kind, bool locked,
                      bool machineRules, Backing** out, int* rank, int* cause) {
    struct stat st {};
    bool planted = false;
    UniqueFd fd = OpenRecord(dirFd, fn, &st, &planted);
    if (!fd) {
        if (!planted && errno == ENOENT) return kSlotFree;
        *cause = errno == ELOOP ? ELOOP : 0;
        return kSlotStuck;
    }
    *rank = TrustRank(st.st_uid, machineRules);
    if (*rank < 0) return kSlotStuck;  // squatted: skipped, never removed by us
    FileHeader h{};
    if (!ReadHeader(fd.get(), &h)) return DropRecord(dirFd, fn, std::move(fd), locked);
    if (h.kind == kRight) {
        // A right lives while its holder keeps the lock.
        if (FlockRetry(fd.get(), LOCK_SH | LOCK_NB) == 0) return DropRecord(dirFd, fn, std::move(fd), locked);
        return kSlotOtherKind;
    }
    if ((h.kind != kSection && h.kind != kEvent) || (h.kind == kSection && h.dataSize == 0) || h.shmid < 0)
        return DropRecord(dirFd, fn, std::move(fd), locked);
    struct shmid_ds ds {};
    if (::shmctl(h.shmid, IPC_STAT, &ds) != 0) {
        if (errno == EACCES) return kSlotDenied;
        return DropRecord(dirFd, fn, std::move(fd), locked);  // gone with its last holder
    }
    if (ds.shm_segsz != SegmentBytes(h.kind, h.dataSize) || ds.shm_perm.cuid != st.st_uid ||
        ((ds.shm_perm.mode & SHM_DEST) == 0 && !(h.persistent && *rank == 0)) ||
        static_cast<uint32_t>(ds.shm_ctime) != h.createdAt)
        return DropRecord(dirFd, fn, std::move(fd), locked);  // not the segment its creator made
    if (h.kind != kind) return kSlotOtherKind;
    Attachment keep(::shmat(h.shmid, nullptr, 0));
    if (!keep.valid()) {
        if (errno == EACCES) return kSlotDenied;
        return DropRecord(dirFd, fn, std::move(fd), locked);
    }
    Backing* b = MakeBacking(std::move(fd), std::move(keep), kind, h.dataSize, place, fn);
    if (!b) return kSlotStuck;
    b->shmid = h.shmid;
    b->manualReset = h.manualReset != 0;
    *out = b;
    return kSlotLive;
}

// Whether the name fn still is the record open on fd.
bool StillNamed(int dirFd, const std::string& fn, int fd) {
    struct stat mine {}, there {};
    return ::fstat(fd, &mine) == 0 && ::fstatat(dirFd, fn.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

// Takes a right: one holder at a time, the holder keeps an exclusive flock
// on the record. Every alternate name is looked at first, so that a right
// held under any of them is seen as held; a name someone untrusted made is
// skipped. Under the machine's rules a right's record is 0600, so nobody
// else can open it to take its lock.
Backing* TakeRight(int dirFd, const ObjectPlace& place, const CreateArgs& args, bool machineRules) {
    int candidate = -1;
    int firstCause = 0;    // why the right's own name could not be used
    UniqueFd candidateFd;  // a free record of ours to take in place, locked
    for (int slot = 0; slot < kRecordSlots; ++slot) {
        const std::string fn = SlotName(place.fileName, slot);
        struct stat st {};
        bool planted = false;
        UniqueFd fd = OpenRecord(dirFd, fn, &st, &planted);
        if (!fd) {
            if (planted) {
                if (slot == 0 && errno == ELOOP) firstCause = ELOOP;
                continue;
            }
            if (errno == ENOENT) {
                if (candidate < 0) candidate = slot;
                continue;
            }
            if (errno == EACCES) {
                // Someone's record we cannot open: a holder we cannot see,
                // unless its owner is no one to trust.
                struct stat ls {};
                if (::fstatat(dirFd, fn.c_str(), &ls, AT_SYMLINK_NOFOLLOW) == 0 && TrustRank(ls.st_uid, machineRules) < 0)
                    continue;
                SetLastError(KX_ERROR_ALREADY_EXISTS);
                return nullptr;
            }
            continue;
        }
        if (TrustRank(st.st_uid, machineRules) < 0) continue;
        FileHeader h{};
        if (!ReadHeader(fd.get(), &h)) continue;
        if (h.kind != kRight) {
            struct shmid_ds ds {};
            if (h.shmid >= 0 && ::shmctl(h.shmid, IPC_STAT, &ds) == 0) {
                SetLastError(KX_ERROR_INVALID_HANDLE);  // the name of a live section or event
                return nullptr;
            }
            continue;
        }
        if (FlockRetry(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) continue;
            SetLastError(KX_ERROR_ALREADY_EXISTS);
            return nullptr;
        }
        if (candidate < 0) {
            candidate = slot;
            candidateFd = std::move(fd);
        }
    }
    if (candidate < 0) {
        if (firstCause) SetLastErrorWithErrno(KX_ERROR_ACCESS_DENIED, firstCause);
        else SetLastError(KX_ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const std::string fn = SlotName(place.fileName, candidate);
    if (candidateFd) {
        // A record left by a holder that is gone: taken in place, if the name
        // is still that record (a holder unlinks its record before it unlocks).
        if (!StillNamed(dirFd, fn, candidateFd.get())) {
            SetLastError(KX_ERROR_ALREADY_EXISTS);
            return nullptr;
        }
        return MakeBacking(std::move(candidateFd), Attachment(), kRight, 0, place, fn);
    }
    bool existed = false;
    return CreateFresh(dirFd, place, fn, kRight, args, &existed);
}

// Opens the section or event, creating it when args is not null. Every
// alternate name is looked at; of the live objects the one whose owner is
// trusted most is taken (root or the service user before this user before
// anyone else), the first of them on a tie.
Backing* OpenIn(int dirFd, const ObjectPlace& place, uint32_t kind, const CreateArgs* args, bool locked,
                bool* existed) {
    const bool machineRules = MachineRulesApply();
    if (kind == kRight) {
        if (place.global && machineRules && !IsMachineUser(::geteuid())) {
            SetLastError(KX_ERROR_ACCESS_DENIED);
            return nullptr;
        }
        return TakeRight(dirFd, place, *args, machineRules);
    }
    // A creator that loses a link race reads the winner's record: a few rounds.
    for (int round = 0; round < 3; ++round) {
        Backing* best = nullptr;
        int bestRank = 3;
        int freeSlot = -1;
        bool otherKind = false, denied = false;
        int firstCause = 0;  // why the object's own name could not be used
        for (int slot = 0; slot < kRecordSlots; ++slot) {
            const std::string fn = SlotName(place.fileName, slot);
            Backing* b = nullptr;
            int rank = 3;
            int cause = 0;
            const SlotState state = ExamineSlot(dirFd, place, fn, kind, locked, machineRules, &b, &rank, &cause);
            if (slot == 0) firstCause = cause;
            switch (state) {
                case kSlotLive:
                    if (rank < bestRank) {
                        Discard(best);
                        best = b;
                        bestRank = rank;
                    } else {
                        Discard(b);
                    }
                    break;
                case kSlotFree: if (freeSlot < 0) freeSlot = slot; break;
                case kSlotStuck: break;
                case kSlotOtherKind: otherKind = true; break;
                case kSlotDenied: denied = true; break;
            }
            if (bestRank == 0) break;  // nothing is trusted more
        }
        if (best) {
            *existed = true;
            return best;
        }
        // One name is one object: a live one of another kind, or one this
        // process may not use, is not made again beside it.
        if (otherKind || denied) {
            SetLastError(otherKind ? KX_ERROR_INVALID_HANDLE : KX_ERROR_ACCESS_DENIED);
            return nullptr;
        }
        if (freeSlot < 0) {
            // Every name is taken by something unusable: said as for the first.
            if (firstCause) SetLastErrorWithErrno(KX_ERROR_ACCESS_DENIED, firstCause);
            else SetLastError(KX_ERROR_ACCESS_DENIED);
            return nullptr;
        }
        if (!args) {
            SetLastError(KX_ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        Backing* made = CreateFresh(dirFd, place, SlotName(place.fileName, freeSlot), kind, *args, existed);
        if (made || GetLastError() != KX_ERROR_ALREADY_EXISTS) return made;
    }
    SetLastError(KX_ERROR_ACCESS_DENIED);
    return nullptr;
}

Backing* OpenNamed(const char16_t* name, uint32_t kind, const CreateArgs* args, bool* existed) {
    ObjectPlace place;
    if (!MapObjectName(name, &place)) return nullptr;
    const UniqueFd dirFd = OpenNamespaceDir(place.global, args != nullptr);
    if (!dirFd) return nullptr;
    const bool locked = LockNamespace(dirFd.get());
    Backing* b = nullptr;
    try {
        b = OpenIn(dirFd.get(), place, kind, args, locked, existed);
    } catch (...) {
        SetLastError(KX_ERROR_NOT_ENOUGH_MEMORY);
    }
    if (locked) {
        const LastErrorState kept = SaveLastError();
        ::flock(dirFd.get(), LOCK_UN);
        RestoreLastError(kept);
    }
    return b;
}

void AddRef(Backing* b) { __atomic_add_fetch(&b->refs, 1, __ATOMIC_RELAXED); }

void Release(Backing* b) {
    if (__atomic_sub_fetch(&b->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
    if (b->keep) ::shmdt(b->keep);
    // A forked child shares the parent's open file description and its lock:
    // testing or unlocking that lock would act for the parent too.
    if (b->named && b->pid == ::getpid()) {
        const UniqueFd dirFd = OpenNamespaceDir(b->global, false);
        if (dirFd) {
            if (b->kind == kRight) {
                // The holder takes the name away while it still holds the
                // lock: whoever locks the record afterwards sees it unnamed.
                if (StillNamed(dirFd.get(), b->fileName, b->fd.get())) ::unlinkat(dirFd.get(), b->fileName.c_str(), 0);
            } else {
                // The last holder anywhere takes the record away (the segment
                // went with the last attachment).
                struct shmid_ds ds {};
                const bool gone = b->shmid >= 0 && ::shmctl(b->shmid, IPC_STAT, &ds) != 0 && errno != EACCES;
                if (gone && FlockRetry(dirFd.get(), LOCK_EX | LOCK_NB) == 0) {
                    if (StillNamed(dirFd.get(), b->fileName, b->fd.get())) ::unlinkat(dirFd.get(), b->fileName.c_str(), 0);
                    ::flock(dirFd.get(), LOCK_UN);
                }
            }
        }
    }
    delete b;  // closes the record (or the memfd) when still open
}

// --- views ------------------------------------------------------------------

struct View {
    Backing* backing;
    size_t size;
    bool attached;  // a segment attachment, else a mapping of an unnamed section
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
            left = (deadline->tv_sec - now.tv_sec) * kNsPerSecond + (deadline->tv_nsec - now.tv_nsec);
            if (left <= 0) return 1;
        }
        if (maxSliceNs && left > maxSliceNs) left = maxSliceNs;
        rel.tv_sec = static_cast<time_t>(left / kNsPerSecond);
        rel.tv_nsec = static_cast<long>(left % kNsPerSecond);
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
    int r = FutexWaitOne(&ev[0]->seq, seqs[0], deadline, kUnsharedWaitSliceNs);
    if (r == 0 && deadline) {
        timespec now = Now();
        if (now.tv_sec > deadline->tv_sec || (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec))
            return 1;
    }
    return r;
}

// Takes a signal of an auto-reset event, or sees a manual-reset one set.
// Bounded: a word that someone keeps changing makes it give up, not spin.
bool TryConsume(EventWords* e, bool manualReset) {
    uint32_t v = __atomic_load_n(&e->state, __ATOMIC_SEQ_CST);
    if (manualReset) return v != 0;
    for (int i = 0; v != 0 && i < kConsumeTries; ++i)
        if (__atomic_compare_exchange_n(&e->state, &v, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return true;
    return false;
}

bool Before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

timespec AddNs(timespec t, int64_t ns) {
    t.tv_sec += static_cast<time_t>(ns / kNsPerSecond);
    t.tv_nsec += static_cast<long>(ns % kNsPerSecond);
    if (t.tv_nsec >= kNsPerSecond) {
        t.tv_sec += 1;
        t.tv_nsec -= kNsPerSecond;
    }
    return t;
}

}  // namespace

struct KernelObject {
    uint32_t magic;
    uint32_t kind;
    Backing* backing;   // null for an unnamed event
    EventWords* event;  // events: in the backing's segment, or on the heap when unnamed
    bool manualReset;
};

namespace {

KernelObject* NewHandle(uint32_t kind, Backing* b, EventWords* ev, bool manualReset) {
    KernelObject* h = new (std::nothrow) KernelObject{kHandleMagic, kind, b, ev, manualReset};
    if (!h) SetLastError(KX_ERROR_NOT_ENOUGH_MEMORY);
    return h;
}

bool IsHandle(HANDLE h, uint32_t kind) { return h && h->magic == kHandleMagic && (kind == 0 || h->kind == kind); }

HANDLE EventFromBacking(Backing* b, bool existed) {
    KernelObject* h = NewHandle(kEvent, b, static_cast<EventWords*>(b->keep), b->manualReset);
    if (!h) {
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
    KernelObject* h = NewHandle(kSection, b, nullptr, false);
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
        UniqueFd fd(::memfd_create("kxsection", MFD_CLOEXEC));
        if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
            SetLastErrorFromErrno();
            return nullptr;
        }
        b = new (std::nothrow) Backing;
        if (!b) {
            SetLastError(KX_ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        b->fd = std::move(fd);
        b->kind = kSection;
        b->dataSize = size;
    } else {
        CreateArgs args{sa ? sa->mode : kDefaultMode, sa ? sa->gid : kNoGroup, size, false, false};
        b = OpenNamed(name, kSection, &args, &existed);
        if (!b) return nullptr;
    }
    KernelObject* h = NewHandle(kSection, b, nullptr, false);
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
    const bool attached = b->shmid >= 0;
    // Owned until the view is recorded; one of the two is the view.
    Attachment segment;
    MappedView mapping;
    if (attached) segment = Attachment(::shmat(b->shmid, nullptr, 0));
    else mapping = MappedView::Map(b->dataSize, PROT_READ | PROT_WRITE, MAP_SHARED, b->fd.get(), 0);
    void* p = attached ? segment.get() : mapping.data();
    if (!p) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    try {
        std::lock_guard<std::mutex> lock(ViewLock());
        Views().emplace(p, View{b, b->dataSize, attached});
    } catch (...) {
        SetLastError(KX_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    segment.release();
    mapping.release();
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
    if (v.attached) ::shmdt(view);
    else ::munmap(view, v.size);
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
        EventWords* ev = new (std::nothrow) EventWords{initialState ? 1u : 0u, 0u, 0u, 0u};
        if (!ev) {
            SetLastError(KX_ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        KernelObject* h = NewHandle(kEvent, nullptr, ev, manualReset);
        if (!h) {
            delete ev;
            return nullptr;
        }
        SetLastError(KX_ERROR_SUCCESS);
        return h;
    }
    CreateArgs args{sa ? sa->mode : kDefaultMode, sa ? sa->gid : kNoGroup, 0, manualReset, initialState};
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
    bool manual[MAXIMUM_WAIT_OBJECTS];
    bool anyNamed = false;
    for (uint32_t i = 0; i < count; ++i) {
        if (!IsHandle(handles[i], kEvent)) {
            SetLastError(KX_ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        ev[i] = handles[i]->event;
        manual[i] = handles[i]->manualReset;
        anyNamed = anyNamed || handles[i]->backing != nullptr;
    }
    for (uint32_t i = 0; i < count; ++i)
        if (TryConsume(ev[i], manual[i])) return WAIT_OBJECT_0 + i;
    if (timeoutMs == 0) return WAIT_TIMEOUT;

    timespec deadline{};
    const bool bounded = timeoutMs != INFINITE;
    if (bounded) deadline = AddNs(Now(), static_cast<int64_t>(timeoutMs) * kNsPerMs);
    // Counted in before the sequence words are read: a setter that does not
    // see us leaves a state that the checks below see.
    for (uint32_t i = 0; i < count; ++i) __atomic_add_fetch(&ev[i]->waiters, 1u, __ATOMIC_SEQ_CST);
    uint32_t result = WAIT_TIMEOUT;
    for (;;) {
        uint32_t seqs[MAXIMUM_WAIT_OBJECTS];
        for (uint32_t i = 0; i < count; ++i) seqs[i] = __atomic_load_n(&ev[i]->seq, __ATOMIC_SEQ_CST);
        uint32_t found = count;
        for (uint32_t i = 0; i < count && found == count; ++i)
            if (TryConsume(ev[i], manual[i])) found = i;
        if (found < count) {
            result = WAIT_OBJECT_0 + found;
            break;
        }
        // Words anyone may write are looked at again after a slice.
        timespec until = deadline;
        bool slice = false;
        if (anyNamed) {
            const timespec sliceEnd = AddNs(Now(), kNamedSliceNs);
            if (!bounded || Before(sliceEnd, deadline)) {
                until = sliceEnd;
                slice = true;
            }
        }
        int r = FutexWaitMany(ev, seqs, count, bounded || slice ? &until : nullptr);
        if (r == 1) {
            if (slice) continue;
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
    CreateArgs args{kDefaultMode, kNoGroup, 0, false, false};
    bool existed = false;
    Backing* b = OpenNamed(name, kRight, &args, &existed);
    if (!b) return nullptr;
    KernelObject* h = NewHandle(kRight, b, nullptr, false);
    if (!h) {
        Release(b);
        return nullptr;
    }
    SetLastError(KX_ERROR_SUCCESS);
    return h;
}

// --- all objects ------------------------------------------------------------

int RemoveNamespaceObjects(bool global) {
    const UniqueFd dirFd = OpenNamespaceDir(global, false);
    if (!dirFd) return 0;
    UniqueFd listFd(::dup(dirFd.get()));
    DIR* dir = listFd ? ::fdopendir(listFd.get()) : nullptr;
    if (!dir) return 0;
    listFd.release();  // the stream owns it now
    int removed = 0;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        UniqueFd fd(::openat(dirFd.get(), e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        FileHeader h{};
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !ReadHeader(fd.get(), &h)) continue;
        struct shmid_ds ds {};
        if (h.shmid >= 0 && ::shmctl(h.shmid, IPC_STAT, &ds) == 0 && ds.shm_perm.cuid == st.st_uid &&
            static_cast<uint32_t>(ds.shm_ctime) == h.createdAt && ::shmctl(h.shmid, IPC_RMID, nullptr) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}

bool GetObjectAccess(HANDLE object, uint32_t* mode) {
    if (!IsHandle(object, 0) || !mode) {
        SetLastError(KX_ERROR_INVALID_HANDLE);
        return false;
    }
    Backing* b = object->backing;
    if (!b) {
        *mode = kUnnamedMode;
        return true;
    }
    if (b->shmid >= 0) {
        struct shmid_ds ds {};
        if (::shmctl(b->shmid, IPC_STAT, &ds) != 0) {
            SetLastErrorFromErrno();
            return false;
        }
        *mode = ds.shm_perm.mode & kModeBits;
        return true;
    }
    struct stat st {};
    if (::fstat(b->fd.get(), &st) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    *mode = st.st_mode & kModeBits;
    return true;
}

bool CloseHandle(HANDLE object) {
    if (!IsHandle(object, 0)) {
        SetLastError(KX_ERROR_INVALID_HANDLE);
        return false;
    }
    object->magic = 0;
    if (object->kind == kEvent && !object->backing) delete object->event;
    if (object->backing) Release(object->backing);
    delete object;
    SetLastError(KX_ERROR_SUCCESS);
    return true;
}

}  // namespace plat
