// Named sections, events and rights on POSIX: their records and the segments behind them.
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
// - Events and their waits: EventWaits.cpp.
#include "platform/ObjectRecords.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

#include "platform/LastError.h"
#include "platform/ObjectBacking.h"
#include "platform/ObjectNamespace.h"
#include "platform/UniqueFd.h"

namespace plat {
namespace kobj {

namespace {

constexpr uint32_t kFileMagic = 0x4F4B584Bu;    // "KXKO"
constexpr uint32_t kFileVersion = 3;            // 3: holders are the segment's attachments, no record locks
constexpr mode_t kRecordMode = 0644;
constexpr mode_t kRecordFirstMode = 0600;  // until its creator set kRecordMode on it
constexpr int kRecordSlots = 8;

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

}  // namespace

int FlockRetry(int fd, int op) {
    int r;
    do {
        r = ::flock(fd, op);
    } while (r != 0 && errno == EINTR);
    return r;
}

namespace {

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

bool ReadHeader(int fd, FileHeader* h) {
    return ::pread(fd, h, sizeof(*h), 0) == static_cast<ssize_t>(sizeof(*h)) && h->magic == kFileMagic &&
           h->version == kFileVersion;
}

// How much a record's owner is trusted: 0 root or the service user, 1 this
// process's user, 2 anyone else (used only where the machine's rules do not
// hold), -1 never.
int TrustRank(uid_t owner, bool machineRules) {
    if (owner == 0) return 0;
    if (owner == ::geteuid()) return IsMachineUser(owner) ? 0 : 1;
    if (IsMachineUser(owner)) return 0;
    return machineRules ? -1 : 2;
}

// A unique name for a record being written, in the namespace directory.
std::string TempName() {
    static uint32_t s_counter = 0;
    const uint32_t n = __atomic_add_fetch(&s_counter, 1u, __ATOMIC_RELAXED);
    return ".new-" + std::to_string(::getpid()) + "-" + std::to_string(n) + "-" + std::to_string(MonotonicNs() & 0xFFFFFF);
}

// The record of a new object, without its segment yet.
FileHeader NewHeader(uint32_t kind, const CreateArgs& args) {
    FileHeader h{};
    h.magic = kFileMagic;
    h.kind = kind;
    h.version = kFileVersion;
    h.dataSize = kind == kSection ? args.size : 0;
    h.shmid = -1;
    h.manualReset = args.manualReset ? 1 : 0;
    return h;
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
    FileHeader h = NewHeader(kind, args);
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

}  // namespace

// Whether the name fn still is the record open on fd.
bool StillNamed(int dirFd, const std::string& fn, int fd) {
    struct stat mine {}, there {};
    return ::fstat(fd, &mine) == 0 && ::fstatat(dirFd, fn.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

namespace {

// What one of a right's names holds: nothing (free), nothing to use or be
// stopped by (skipped), the record of a holder that is gone, now locked by
// this process (*locked), or a reason to stop (held, or the name of a live
// section or event: the last-error code says which). *cause: ELOOP for a
// planted link.
enum RightSlot { kRightSkip, kRightFree, kRightLocked, kRightStop };

RightSlot LookAtRightSlot(int dirFd, const std::string& fn, bool machineRules, UniqueFd* locked, int* cause) {
    struct stat st {};
    bool planted = false;
    UniqueFd fd = OpenRecord(dirFd, fn, &st, &planted);
    if (!fd) {
        if (planted) {
            if (errno == ELOOP) *cause = ELOOP;
            return kRightSkip;
        }
        if (errno == ENOENT) return kRightFree;
        if (errno == EACCES) {
            // Someone's record we cannot open: a holder we cannot see,
            // unless its owner is no one to trust.
            struct stat ls {};
            if (::fstatat(dirFd, fn.c_str(), &ls, AT_SYMLINK_NOFOLLOW) == 0 && TrustRank(ls.st_uid, machineRules) < 0)
                return kRightSkip;
            SetLastError(KX_ERROR_ALREADY_EXISTS);
            return kRightStop;
        }
        return kRightSkip;
    }
    if (TrustRank(st.st_uid, machineRules) < 0) return kRightSkip;
    FileHeader h{};
    if (!ReadHeader(fd.get(), &h)) return kRightSkip;
    if (h.kind != kRight) {
        struct shmid_ds ds {};
        if (h.shmid >= 0 && ::shmctl(h.shmid, IPC_STAT, &ds) == 0) {
            SetLastError(KX_ERROR_INVALID_HANDLE);  // the name of a live section or event
            return kRightStop;
        }
        return kRightSkip;
    }
    if (FlockRetry(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return kRightSkip;
        SetLastError(KX_ERROR_ALREADY_EXISTS);
        return kRightStop;
    }
    *locked = std::move(fd);
    return kRightLocked;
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
        UniqueFd fd;
        int cause = 0;
        const RightSlot state = LookAtRightSlot(dirFd, SlotName(place.fileName, slot), machineRules, &fd, &cause);
        if (slot == 0 && cause) firstCause = cause;
        if (state == kRightStop) return nullptr;
        if (state == kRightFree && candidate < 0) candidate = slot;
        if (state == kRightLocked && candidate < 0) {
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

// What the names of a section or event hold, each looked at once: the live
// object whose owner is trusted most (the first of them on a tie; the others
// discarded), the first free name, and whether a name holds a live object of
// another kind or one this process may not use.
struct SlotScan {
    Backing* best = nullptr;
    int freeSlot = -1;
    bool otherKind = false;
    bool denied = false;
    int firstCause = 0;  // why the object's own name could not be used
};

SlotScan ScanSlots(int dirFd, const ObjectPlace& place, uint32_t kind, bool locked, bool machineRules) {
    SlotScan scan;
    int bestRank = 3;
    for (int slot = 0; slot < kRecordSlots; ++slot) {
        const std::string fn = SlotName(place.fileName, slot);
        Backing* b = nullptr;
        int rank = 3;
        int cause = 0;
        const SlotState state = ExamineSlot(dirFd, place, fn, kind, locked, machineRules, &b, &rank, &cause);
        if (slot == 0) scan.firstCause = cause;
        switch (state) {
            case kSlotLive:
                if (rank < bestRank) {
                    Discard(scan.best);
                    scan.best = b;
                    bestRank = rank;
                } else {
                    Discard(b);
                }
                break;
            case kSlotFree: if (scan.freeSlot < 0) scan.freeSlot = slot; break;
            case kSlotStuck: break;
            case kSlotOtherKind: scan.otherKind = true; break;
            case kSlotDenied: scan.denied = true; break;
        }
        if (bestRank == 0) break;  // nothing is trusted more
    }
    return scan;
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
        const SlotScan scan = ScanSlots(dirFd, place, kind, locked, machineRules);
        if (scan.best) {
            *existed = true;
            return scan.best;
        }
        // One name is one object: a live one of another kind, or one this
        // process may not use, is not made again beside it.
        if (scan.otherKind || scan.denied) {
            SetLastError(scan.otherKind ? KX_ERROR_INVALID_HANDLE : KX_ERROR_ACCESS_DENIED);
            return nullptr;
        }
        if (scan.freeSlot < 0) {
            // Every name is taken by something unusable: said as for the first.
            if (scan.firstCause) SetLastErrorWithErrno(KX_ERROR_ACCESS_DENIED, scan.firstCause);
            else SetLastError(KX_ERROR_ACCESS_DENIED);
            return nullptr;
        }
        if (!args) {
            SetLastError(KX_ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        Backing* made = CreateFresh(dirFd, place, SlotName(place.fileName, scan.freeSlot), kind, *args, existed);
        if (made || GetLastError() != KX_ERROR_ALREADY_EXISTS) return made;
    }
    SetLastError(KX_ERROR_ACCESS_DENIED);
    return nullptr;
}

}  // namespace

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

}  // namespace kobj

// --- all objects ------------------------------------------------------------

using namespace kobj;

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

}  // namespace plat
