// Handles of named sections, events and rights on POSIX, and the views of
// sections. The records that name objects and the segments behind them:
// ObjectRecords.cpp and ObjectBacking.cpp; events and their waits:
// EventWaits.cpp.
#include "platform/KernelObjects.h"

#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "platform/EventWaits.h"
#include "platform/KernelObjectsInternal.h"
#include "platform/LastError.h"
#include "platform/MappedView.h"
#include "platform/ObjectBacking.h"
#include "platform/ObjectRecords.h"
#include "platform/UniqueFd.h"

namespace plat {

using namespace kobj;

namespace {

constexpr uint32_t kModeBits = 0777;           // permission bits of a mode
constexpr uint32_t kUnnamedMode = 0600;        // unnamed objects: this process only

// --- views ------------------------------------------------------------------

struct View {
    // A counted reference: MapViewOfFile takes it with AddRef and UnmapViewOfFile gives it back
    // with Release, so the backing outlives a CloseHandle of the handle it was mapped from.
    Backing* backing;
    // Kept because munmap needs the length again, while shmdt finds it from the address alone.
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
// Callers hold ViewLock() for as long as they use the map or an iterator into it.
std::map<const void*, View>& Views() { return g_views; }

}  // namespace

// --- sections ---------------------------------------------------------------

HANDLE OpenFileMapping(const char16_t* name) {
    bool existed = false;
    // Without CreateArgs an absent name is a failure, not a request to create.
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
    // Checked before the name is looked at, so size 0 fails even where a section of that name
    // already exists.
    if (size == 0) {
        SetLastError(KX_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Backing* b = nullptr;
    bool existed = false;
    if (!name || !*name) {
        // ftruncate grows the empty memfd to the wanted size with zero bytes, which gives the
        // zero-filled section the caller expects.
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
    // Only OpenNamed can set existed, so an unnamed section always reports success. A second
    // creator of a name gets a usable handle together with error 183.
    SetLastError(existed ? KX_ERROR_ALREADY_EXISTS : KX_ERROR_SUCCESS);
    return h;
}

void* MapViewOfFile(HANDLE section) {
    if (!IsHandle(section, kSection)) {
        SetLastError(KX_ERROR_INVALID_HANDLE);
        return nullptr;
    }
    Backing* b = section->backing;
    // 0 is a valid segment id, hence >= 0; a negative id means the memory is reached through fd.
    const bool attached = b->shmid >= 0;
    // Owned until the view is recorded; one of the two is the view.
    Attachment segment;
    MappedView mapping;
    // shmat reports failure as (void*)-1, not null, so the test of p below relies on Attachment
    // turning that into null.
    if (attached) segment = Attachment(::shmat(b->shmid, nullptr, 0));
    else mapping = MappedView::Map(b->dataSize, PROT_READ | PROT_WRITE, MAP_SHARED, b->fd.get(), 0);
    void* p = attached ? segment.get() : mapping.data();
    if (!p) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    // Both emplace and the lock can throw. The owners still hold the memory then, so returning
    // from the handler unmaps it and no reference has to be undone.
    try {
        std::lock_guard<std::mutex> lock(ViewLock());
        Views().emplace(p, View{b, b->dataSize, attached});
    } catch (...) {
        SetLastError(KX_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // From here the entry in Views() stands for the mapping, and UnmapViewOfFile ends it.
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
        // The entry must go before the memory is unmapped: once the address is free, another
        // thread's MapViewOfFile may be given it, and emplace would keep the stale entry instead
        // of adding the new one.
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
    // Only the exact address MapViewOfFile returned is found; a pointer into the middle of a view
    // gives 0.
    return it == Views().end() ? 0 : it->second.size;
}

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
    // Unlike CreateFileMapping, existed does not change the result: a returned handle means the
    // right is held.
    SetLastError(KX_ERROR_SUCCESS);
    return h;
}

// --- all objects ------------------------------------------------------------

bool GetObjectAccess(HANDLE object, uint32_t* mode) {
    if (!IsHandle(object, 0) || !mode) {
        SetLastError(KX_ERROR_INVALID_HANDLE);
        return false;
    }
    Backing* b = object->backing;
    // An unnamed event has no backing; an unnamed section does have one and goes on to fstat.
    if (!b) {
        *mode = kUnnamedMode;
        return true;
    }
    if (b->shmid >= 0) {
        struct shmid_ds ds {};
        // The mode can carry status flags above the permission bits, such as SHM_DEST: 01666 &
        // 0777 gives 0666.
        if (::shmctl(b->shmid, IPC_STAT, &ds) != 0) {
            SetLastErrorFromErrno();
            return false;
        }
        *mode = ds.shm_perm.mode & kModeBits;
        return true;
    }
    // st_mode also holds the file type, so a regular file's 0100644 is cut to 0644.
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
    // An event without a backing belongs to this handle alone, so it is freed here.
    if (object->kind == kEvent && !object->backing) delete object->event;
    // Drops only the handle's reference; views still mapped hold their own.
    if (object->backing) Release(object->backing);
    delete object;
    SetLastError(KX_ERROR_SUCCESS);
    return true;
}

}  // namespace plat
