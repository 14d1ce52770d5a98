// The backing of a named object: the open record (or an unnamed section's
// memfd) and the segment attachment that a handle and its views share and
// that keeps the object alive while held. See ObjectRecords.cpp for why a
// segment outlives every change to the namespace.
#ifndef PLATFORM_OBJECTBACKING_H
#define PLATFORM_OBJECTBACKING_H

#include <sys/shm.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/KernelObjectsInternal.h"
#include "platform/ObjectNamespace.h"
#include "platform/UniqueFd.h"

namespace plat {
namespace kobj {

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

// Bytes of the segment behind a section of dataSize bytes or an event.
size_t SegmentBytes(uint32_t kind, uint32_t dataSize);

// Takes fd (closed when no backing can be made) and the attachment keep.
Backing* MakeBacking(UniqueFd fd, Attachment keep, uint32_t kind, uint32_t dataSize, const ObjectPlace& place,
                     const std::string& file);

// A backing found but not chosen: detached and closed, its record left alone.
void Discard(Backing* b);

// Makes, attaches and marks for removal a zero-filled segment; false with errno set.
bool MakeSegment(uint32_t kind, const CreateArgs& args, bool persistent, int* shmid, Attachment* keep);

// One more holder (a handle or a view); the last Release detaches, closes and,
// when the object is gone everywhere, takes its record away.
void AddRef(Backing* b);
void Release(Backing* b);

}  // namespace kobj
}  // namespace plat

#endif
