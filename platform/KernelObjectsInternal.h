// What the parts behind KernelObjects.h share: the kinds of object, the
// arguments of a creator and the handle every public function takes. Not
// for callers outside platform/: they include KernelObjects.h.
//
// The parts: ObjectRecords (the record files that name objects, their
// alternate names and the trust of their owners), ObjectBacking (the open
// record and the segment attachment a handle and its views share),
// EventWaits (the words of events and the waits on them) and
// KernelObjects.cpp (handles, sections and their views, rights).
#ifndef PLATFORM_KERNELOBJECTSINTERNAL_H
#define PLATFORM_KERNELOBJECTSINTERNAL_H

#include <cstdint>
#include <new>

#include "platform/KernelObjects.h"
#include "platform/LastError.h"

namespace plat {

namespace kobj {

constexpr uint32_t kHandleMagic = 0x4C44484Bu;  // "KHDL"
constexpr uint32_t kDefaultMode = 0644;         // no attributes: others may look, not write

enum Kind : uint32_t { kSection = 1, kEvent = 2, kRight = 3 };

struct Backing;     // ObjectBacking.h
struct EventWords;  // EventWaits.h

struct CreateArgs {
    uint32_t mode;
    uint32_t gid;   // kNoGroup: the creator's
    uint32_t size;  // sections
    bool manualReset;
    bool initialState;
};

}  // namespace kobj

struct KernelObject {
    uint32_t magic;
    uint32_t kind;
    kobj::Backing* backing;   // null for an unnamed event
    kobj::EventWords* event;  // events: in the backing's segment, or on the heap when unnamed
    bool manualReset;
};

namespace kobj {

inline KernelObject* NewHandle(uint32_t kind, Backing* b, EventWords* ev, bool manualReset) {
    KernelObject* h = new (std::nothrow) KernelObject{kHandleMagic, kind, b, ev, manualReset};
    if (!h) SetLastError(KX_ERROR_NOT_ENOUGH_MEMORY);
    return h;
}

inline bool IsHandle(HANDLE h, uint32_t kind) { return h && h->magic == kHandleMagic && (kind == 0 || h->kind == kind); }

}  // namespace kobj

}  // namespace plat

#endif
