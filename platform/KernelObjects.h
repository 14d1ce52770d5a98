// Named kernel objects shared by every process of every user on the machine:
// sections of shared memory, events and exclusive rights. Win32-shaped so the
// logging library's logic reads as it would on Windows; this file is the
// whole contract, the POSIX implementation sits behind it.
//
// Names are wide texts as the library builds them (for example
// "Global\\Prefix_LogSession"). A name with the "Global\\" prefix lives in
// the machine-wide namespace; any other name lives in the namespace of the
// calling user. The setting KXLOG_OBJECT_ROOT moves every namespace under
// another root (tests, separate installations). No name can reach outside the
// library's object namespace: names are mapped, not used as paths.
//
// Lifetime, as on Windows: an object lives while some process holds a handle
// to it (or a view of it). Once the last holder closed it or died, its
// contents are gone and the next creator starts from zero. Except for the
// machine's objects: a section or event that root or the service user made
// in the machine-wide namespace, where the machine's rules hold
// (ObjectNamespace.h), outlives its holders until the machine restarts (or
// RemoveNamespaceObjects), so that what was written while no monitor ran
// waits for the next one.
//
// No other user can change what a holder has: the size of a section is fixed
// for its life, and neither resizing, replacing nor removing anything in the
// namespace takes memory from a holder (no SIGBUS). What others may do,
// where the creator gave them write access, is write any bytes into a
// section or an event's words: readers of shared bytes validate them.
//
// Every function that opens, creates, maps or closes sets the last-error code
// (platform/LastError.h): 0 on plain success, KX_ERROR_ALREADY_EXISTS (183)
// when a Create* opened an existing object, KX_ERROR_FILE_NOT_FOUND (2) when
// an Open* found nothing, KX_ERROR_INVALID_HANDLE (6) when the name belongs to
// a live object of another kind, KX_ERROR_ACCESS_DENIED (5) when the object
// may not be opened for reading and writing, when a right of the machine is
// asked for by a user who may not hold it, when an object folder is not
// trusted (ObjectNamespace.h), or when the name and every alternate name are
// taken by something that is no object to use (a planted link, a file of an
// untrusted user: one such thing only costs its own name),
// KX_ERROR_PATH_NOT_FOUND (3) when the namespace's root cannot be made,
// KX_ERROR_INVALID_NAME (123) for a name that is only a prefix. SetEvent,
// ResetEvent and the waits, as on Windows, change it only on failure.
//
// Nothing here waits on what another user holds for more than 20 ms per
// process (see ObjectRecords.cpp): a lock someone takes on a namespace
// folder does not stop opening or creating.
//
// A process that forks shares its objects with the child until one of them
// closes them or ends; handles do not survive exec.
#ifndef PLATFORM_KERNELOBJECTS_H
#define PLATFORM_KERNELOBJECTS_H

#include <cstddef>
#include <cstdint>

namespace plat {

struct KernelObject;
typedef KernelObject* HANDLE;  // null is "no handle"

// Access given to objects a creator makes: permission bits, of which the
// execute bits are always dropped. The library's choice (CSecurityAttr) is
// read and write for every user. Without attributes (null) an object is
// created 0644: only its creator's user may open it for writing.
// With a group (not kNoGroup) the sections and events get that group, so
// that a mode of 0660 lets only its members (and root) open them.
constexpr uint32_t kNoGroup = 0xFFFFFFFFu;
struct SecurityAttributes {
    uint32_t mode = 0666;
    uint32_t gid = kNoGroup;
};

// --- sections of shared memory -------------------------------------------

// Opens an existing section for reading and writing; null (error 2) when absent.
HANDLE OpenFileMapping(const char16_t* name);
// Creates a section of the given size, zero-filled, or opens the existing one
// (error 183; its size is then the existing one's). sa null: default access.
HANDLE CreateFileMapping(const SecurityAttributes* sa, uint32_t size, const char16_t* name);
// Maps the whole section read/write; null on failure. The view keeps the
// section alive until UnmapViewOfFile, even after CloseHandle.
void* MapViewOfFile(HANDLE section);
bool UnmapViewOfFile(void* view);
// Size in bytes of the section a view maps (0 when not a view of ours).
size_t GetViewSize(const void* view);

// --- events ---------------------------------------------------------------

// Opens an existing named event; null (error 2) when absent.
HANDLE OpenEvent(const char16_t* name);
// Creates an event (name null: an unnamed, process-local event), or opens the
// existing named one (error 183; its reset mode and state stay as they are).
HANDLE CreateEvent(const SecurityAttributes* sa, bool manualReset, bool initialState, const char16_t* name);
// Signals; a set on an event that is already signalled makes no system call.
bool SetEvent(HANDLE event);
bool ResetEvent(HANDLE event);

constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_TIMEOUT = 258;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFFu;
constexpr uint32_t INFINITE = 0xFFFFFFFFu;
constexpr uint32_t MAXIMUM_WAIT_OBJECTS = 5;

// Waits until one of up to five events (named or unnamed) is signalled or the
// time-out (ms, INFINITE for none) passes. Returns WAIT_OBJECT_0 + the lowest
// signalled index; an auto-reset event is consumed by the one waiter it wakes.
uint32_t WaitForMultipleObjects(uint32_t count, const HANDLE* handles, uint32_t timeoutMs);
uint32_t WaitForSingleObject(HANDLE event, uint32_t timeoutMs);

// --- exclusive rights -----------------------------------------------------

// Takes the right of that name: one holder at a time, machine-wide for a
// "Global\\" name, lost when the holder closes the handle or its process dies.
// Null with error 183 when someone else holds it; null with another error on
// a failure (5 when, under the machine's rules, a "Global\\" right is asked
// for by anyone but root or the service user). Who holds it:
// platform/RightHolder.h.
HANDLE AcquireRight(const char16_t* name);

// --- all objects ----------------------------------------------------------

bool CloseHandle(HANDLE object);

// Marks for removal the memory of every section and event whose record is in
// the machine-wide (global) or this user's namespace and that this process
// may remove: they go with their last holder. For the machine's objects,
// which otherwise outlive their holders (see Lifetime above); tests and an
// operator's clean-up. Returns how many were marked.
int RemoveNamespaceObjects(bool global);

// The access others have to a named section or event (its permission bits,
// e.g. 0666 for the library's attributes), or to a right's record.
bool GetObjectAccess(HANDLE object, uint32_t* mode);

// --- interlocked operations on 32-bit words (private or shared memory) ----

inline int32_t InterlockedCompareExchange(volatile int32_t* target, int32_t exchange, int32_t comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline int32_t InterlockedExchange(volatile int32_t* target, int32_t value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline int32_t InterlockedExchangeAdd(volatile int32_t* target, int32_t value) {
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
inline int32_t InterlockedIncrement(volatile int32_t* target) { return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline int32_t InterlockedDecrement(volatile int32_t* target) { return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST); }

}  // namespace plat

#endif
