#include "platform/ObjectBacking.h"

#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <utility>

#include "platform/EventWaits.h"
#include "platform/LastError.h"
#include "platform/ObjectNamespace.h"
#include "platform/ObjectRecords.h"

namespace plat {
namespace kobj {

namespace {

constexpr uint32_t kReadWriteBits = 0666;      // a segment's mode: the execute bits never
constexpr int kCreatorBits = 0600;             // the creator may always read and write its segment

}  // namespace

size_t SegmentBytes(uint32_t kind, uint32_t dataSize) { return kind == kSection ? dataSize : kEventBytes; }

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

void Discard(Backing* b) {
    if (!b) return;
    if (b->keep) ::shmdt(b->keep);
    delete b;
}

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

}  // namespace kobj
}  // namespace plat
