// Events on POSIX and the waits on them.
//
// Design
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
// - The record and the segment of a named event: ObjectRecords.cpp.
#include "platform/EventWaits.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>

#include "platform/KernelObjectsInternal.h"
#include "platform/LastError.h"
#include "platform/ObjectBacking.h"
#include "platform/ObjectRecords.h"

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace plat {
namespace kobj {

namespace {

constexpr int64_t kNamedSliceNs = 250000000;  // longest sleep on a named event's words
constexpr int kConsumeTries = 64;             // compare-exchanges against a word that keeps changing
constexpr long kUnsharedWaitSliceNs = 2000000; // the single-word sleep without futex_waitv
constexpr int64_t kNsPerSecond = 1000000000ll;
constexpr int64_t kNsPerMs = 1000000ll;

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

// The sleeping part of a wait, by a waiter counted in on every event: the
// index of the event taken, WAIT_TIMEOUT once the deadline (if bounded)
// passed, or WAIT_FAILED with the error set.
uint32_t WaitCounted(EventWords* const* ev, const bool* manual, uint32_t count, bool anyNamed, bool bounded,
                     const timespec& deadline) {
    for (;;) {
        uint32_t seqs[MAXIMUM_WAIT_OBJECTS];
        for (uint32_t i = 0; i < count; ++i) seqs[i] = __atomic_load_n(&ev[i]->seq, __ATOMIC_SEQ_CST);
        for (uint32_t i = 0; i < count; ++i)
            if (TryConsume(ev[i], manual[i])) return WAIT_OBJECT_0 + i;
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
            return WAIT_TIMEOUT;
        }
        if (r < 0) {
            SetLastErrorFromErrno();
            return WAIT_FAILED;
        }
    }
}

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

}  // namespace kobj

using namespace kobj;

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
    const uint32_t result = WaitCounted(ev, manual, count, anyNamed, bounded, deadline);
    for (uint32_t i = 0; i < count; ++i) __atomic_sub_fetch(&ev[i]->waiters, 1u, __ATOMIC_SEQ_CST);
    return result;
}

uint32_t WaitForSingleObject(HANDLE event, uint32_t timeoutMs) { return WaitForMultipleObjects(1, &event, timeoutMs); }

}  // namespace plat
