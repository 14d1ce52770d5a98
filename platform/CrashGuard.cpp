#include "platform/CrashGuard.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/MappedView.h"

#if defined(__x86_64__)
// The copy of untrusted bytes on x86-64: two leaf functions that use no stack
// and only call-clobbered registers, so that a fault at any of their
// instructions can be finished by the handler itself: it moves the
// instruction pointer to kx_untrusted_copy_fault, which returns -1 to the
// caller (the way kernels copy from user memory). No jump buffer is saved.
//   size_t kx_untrusted_copy8(char* dst, const char* src, size_t max)
//   size_t kx_untrusted_copy16(char16_t* dst, const char16_t* src, size_t max)
// copy units up to and including a zero unit, at most max, and return the
// units copied.
__asm__(R"(
    .pushsection .text
    .p2align 4
    .globl kx_untrusted_copy_begin
    .hidden kx_untrusted_copy_begin
kx_untrusted_copy_begin:
    .globl kx_untrusted_copy8
    .hidden kx_untrusted_copy8
    .type kx_untrusted_copy8, @function
kx_untrusted_copy8:
    xorl %eax, %eax
1:  cmpq %rdx, %rax
    jae 2f
    movzbl (%rsi,%rax), %ecx
    movb %cl, (%rdi,%rax)
    addq $1, %rax
    testb %cl, %cl
    jne 1b
2:  ret
    .size kx_untrusted_copy8, .-kx_untrusted_copy8
    .p2align 4
    .globl kx_untrusted_copy16
    .hidden kx_untrusted_copy16
    .type kx_untrusted_copy16, @function
kx_untrusted_copy16:
    xorl %eax, %eax
3:  cmpq %rdx, %rax
    jae 4f
    movzwl (%rsi,%rax,2), %ecx
    movw %cx, (%rdi,%rax,2)
    addq $1, %rax
    testw %cx, %cx
    jne 3b
4:  ret
    .size kx_untrusted_copy16, .-kx_untrusted_copy16
    .globl kx_untrusted_copy_end
    .hidden kx_untrusted_copy_end
kx_untrusted_copy_end:
    .globl kx_untrusted_copy_fault
    .hidden kx_untrusted_copy_fault
    .type kx_untrusted_copy_fault, @function
kx_untrusted_copy_fault:
    movq $-1, %rax
    ret
    .size kx_untrusted_copy_fault, .-kx_untrusted_copy_fault
    .popsection
)");

extern "C" {
__attribute__((visibility("hidden"))) size_t kx_untrusted_copy8(char* dst, const char* src, size_t max);
__attribute__((visibility("hidden"))) size_t kx_untrusted_copy16(char16_t* dst, const char16_t* src, size_t max);
__attribute__((visibility("hidden"))) extern const char kx_untrusted_copy_begin[];
__attribute__((visibility("hidden"))) extern const char kx_untrusted_copy_end[];
__attribute__((visibility("hidden"))) extern const char kx_untrusted_copy_fault[];
}
#define KX_UNTRUSTED_COPY_FIXUP 1
#endif

// The C library's own entry points, used when no next definition is found.
extern "C" int __sigaction(int, const struct sigaction*, struct sigaction*);

namespace plat {
namespace {

constexpr int kGuardedSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int kSignalCount = sizeof(kGuardedSignals) / sizeof(kGuardedSignals[0]);

// A thread looks again whether the process's dispositions are still ours,
// and at its own signal mask, on its first guarded call in each tick of the
// coarse clock. Changes made through the C library's calls are seen at once
// (see the interposed calls at the end of this file); the look per tick
// catches the rest (a raw system call, a handler's sa_mask, setcontext).
struct GuardFrame {
    sigjmp_buf env;
    GuardFaultFilter filter;
    void* filterArg;
    GuardFrame* prev;
};

// The fault most recently passed on by this thread, to tell the same fault
// coming back (a handler further out that chains to the one it found, ours).
struct PassedFault {
    int signo;
    uintptr_t address;
    uintptr_t ip;
    uint32_t installs;  // g_installs when it was passed on
    int times;          // 0: none pending
};

// Read by the signal handler, so initial-exec: no lazy allocation of TLS can
// happen inside the handler.
__attribute__((tls_model("initial-exec"))) thread_local GuardFrame* t_frame = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool t_altStackReady = false;
// The coarse clock's reading at the thread's last look (0: none yet).
__attribute__((tls_model("initial-exec"))) thread_local uint64_t t_lookNs = 0;
__attribute__((tls_model("initial-exec"))) thread_local bool t_signalBlocked = false;
__attribute__((tls_model("initial-exec"))) thread_local PassedFault t_passed = {};

// 1 while, as far as the last look knows, our handler is the disposition of
// every guarded signal; 0 after a fault was passed on (the next guarded call
// looks at once).
std::atomic<int> g_armed{0};
pthread_mutex_t g_armLock = PTHREAD_MUTEX_INITIALIZER;
// Where a fault goes that the guard does not keep: the disposition our
// handler was put in front of at the last look (the host's handler when it
// installed one after us). Two copies, so that a look can publish a new set
// while a handler on another thread reads the current one.
struct sigaction g_chain[2][kSignalCount];
std::atomic<int> g_chainSlot{0};
// The dispositions found when the guard was first installed: where a fault
// goes that the chained handler gave back to us.
struct sigaction g_base[kSignalCount];
bool g_baseKnown = false;
// Counts the looks that put our handler in front again. A fault that comes
// back with no such look since it was passed on was given back by the
// handler it went to; one after a look is a new fault at the same place.
std::atomic<uint32_t> g_installs{0};

// The C library's own calls behind the interposed ones below. The guard's
// own changes go straight to them.
typedef int (*SigactionFn)(int, const struct sigaction*, struct sigaction*);
typedef int (*SigmaskFn)(int, const sigset_t*, sigset_t*);
typedef sighandler_t (*SignalFn)(int, sighandler_t);

int RawSigmask(int how, const sigset_t* set, sigset_t* old) {
    // The kernel's mask word: 8 bytes on every Linux machine this runs on.
    const long r = ::syscall(SYS_rt_sigprocmask, how, set, old, sizeof(unsigned long));
    return r == 0 ? 0 : errno;
}

template <typename Fn>
Fn NextDefinition(const char* name, std::atomic<Fn>& cache, Fn fallback) {
    Fn fn = cache.load(std::memory_order_acquire);
    if (fn) return fn;
    void* found = ::dlsym(RTLD_NEXT, name);
    fn = found ? reinterpret_cast<Fn>(found) : fallback;
    cache.store(fn, std::memory_order_release);
    return fn;
}

std::atomic<SigactionFn> g_nextSigaction{nullptr};
std::atomic<SigmaskFn> g_nextSigprocmask{nullptr};
std::atomic<SigmaskFn> g_nextPthreadSigmask{nullptr};
std::atomic<SignalFn> g_nextSignal{nullptr};

SigactionFn RealSigaction() { return NextDefinition<SigactionFn>("sigaction", g_nextSigaction, &::__sigaction); }
SigmaskFn RealPthreadSigmask() {
    return NextDefinition<SigmaskFn>("pthread_sigmask", g_nextPthreadSigmask, &RawSigmask);
}
SigmaskFn RealSigprocmask() {
    return NextDefinition<SigmaskFn>(
        "sigprocmask", g_nextSigprocmask, [](int how, const sigset_t* set, sigset_t* old) {
            const int e = RawSigmask(how, set, old);
            if (e == 0) return 0;
            errno = e;
            return -1;
        });
}
// signal() as the C library defines it (BSD semantics), should no next
// definition be found.
sighandler_t BsdSignal(int signo, sighandler_t handler) {
    struct sigaction sa = {};
    struct sigaction old = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, signo);
    sa.sa_flags = SA_RESTART;
    if (RealSigaction()(signo, &sa, &old) != 0) return SIG_ERR;
    return old.sa_handler;
}

SignalFn RealSignal() { return NextDefinition<SignalFn>("signal", g_nextSignal, &BsdSignal); }

// Resolved before main, so that the signal handler never resolves them.
__attribute__((constructor)) void ResolveRealCalls() {
    RealSigaction();
    RealPthreadSigmask();
    RealSigprocmask();
    RealSignal();
}

int SignalIndex(int signo) {
    for (int i = 0; i < kSignalCount; ++i)
        if (kGuardedSignals[i] == signo) return i;
    return -1;
}

uintptr_t FaultStackPointer(const void* uctx) {
    const ucontext_t* uc = static_cast<const ucontext_t*>(uctx);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__i386__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_ESP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.sp);
#else
    (void)uc;
    return 0;
#endif
}

uintptr_t FaultInstruction(const void* uctx) {
    const ucontext_t* uc = static_cast<const ucontext_t*>(uctx);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

void GuardHandler(int signo, siginfo_t* info, void* uctx);

bool IsOurs(const struct sigaction& sa) { return (sa.sa_flags & SA_SIGINFO) && sa.sa_sigaction == GuardHandler; }

// Lets the fault reach whatever would have seen it without the guard: the
// handler we were put in front of. When the same fault comes back before our
// handler was put in front again, that handler gave it to the one it found
// (ours): it then goes where it went before the guard was first installed
// (which never leads back to us), and a third time to the default action.
void PassOn(int signo, const siginfo_t* info, const void* uctx, bool synchronous) {
    int i = SignalIndex(signo);
    if (i < 0) return;
    const uintptr_t address = info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
    const uintptr_t ip = uctx ? FaultInstruction(uctx) : 0;
    const uint32_t installs = g_installs.load(std::memory_order_acquire);
    PassedFault& passed = t_passed;
    if (passed.times > 0 && passed.signo == signo && passed.address == address && passed.ip == ip &&
        passed.installs == installs) {
        ++passed.times;
    } else {
        passed = PassedFault{signo, address, ip, installs, 1};
    }
    struct sigaction target;
    if (passed.times == 1) {
        target = g_chain[g_chainSlot.load(std::memory_order_acquire)][i];
    } else if (passed.times == 2 && g_baseKnown) {
        target = g_base[i];
    } else {
        target = {};
        target.sa_handler = SIG_DFL;
        sigemptyset(&target.sa_mask);
    }
    if (IsOurs(target)) {
        target = {};
        target.sa_handler = SIG_DFL;
        sigemptyset(&target.sa_mask);
    }
    RealSigaction()(signo, &target, nullptr);
    g_armed.store(0, std::memory_order_release);
    // A fault repeats when the instruction runs again; a signal sent by
    // kill() does not, so it is sent once more.
    if (!synchronous) ::raise(signo);
}

void GuardHandler(int signo, siginfo_t* info, void* uctx) {
    int savedErrno = errno;
    bool synchronous = info && info->si_code > 0;
#ifdef KX_UNTRUSTED_COPY_FIXUP
    // A fault in the untrusted copy: the copy returns -1.
    if (synchronous && uctx) {
        const uintptr_t ip = FaultInstruction(uctx);
        if (ip >= reinterpret_cast<uintptr_t>(kx_untrusted_copy_begin) &&
            ip < reinterpret_cast<uintptr_t>(kx_untrusted_copy_end)) {
            static_cast<ucontext_t*>(uctx)->uc_mcontext.gregs[REG_RIP] =
                static_cast<greg_t>(reinterpret_cast<uintptr_t>(kx_untrusted_copy_fault));
            errno = savedErrno;
            return;
        }
    }
#endif
    GuardFrame* frame = t_frame;
    // The fault belongs to the frame only when it happened deeper on the
    // stack than the guarded call itself.
    if (frame && synchronous && FaultStackPointer(uctx) < reinterpret_cast<uintptr_t>(frame)) {
        int verdict = frame->filter ? frame->filter(frame->filterArg, signo) : kGuardHandle;
        t_frame = frame->prev;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (verdict == kGuardHandle) {
            errno = savedErrno;
            siglongjmp(frame->env, 1);
        }
        // Passed on: the rest of this call runs unguarded, as if the guard
        // were not there.
    }
    PassOn(signo, info, uctx, synchronous);
    errno = savedErrno;
}

uint64_t CoarseNowNs() {
    struct timespec ts;
    if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Puts our handler in front of whatever disposition each guarded signal has
// now, unless it is ours already; the one found becomes the chain target.
// Also learns whether this thread blocks a guarded signal: a blocked fault
// kills the process without running any handler, so the guard is not in
// force on such a thread.
void Look(uint64_t now) {
    t_lookNs = now;
    sigset_t mask;
    bool blocked = false;
    if (RealPthreadSigmask()(SIG_BLOCK, nullptr, &mask) == 0)
        for (int signo : kGuardedSignals)
            if (sigismember(&mask, signo) == 1) blocked = true;
    t_signalBlocked = blocked;

    pthread_mutex_lock(&g_armLock);
    const int active = g_chainSlot.load(std::memory_order_relaxed);
    const int next = 1 - active;
    bool changed = false;
    bool allOurs = true;
    struct sigaction current[kSignalCount];
    for (int i = 0; i < kSignalCount; ++i) {
        g_chain[next][i] = g_chain[active][i];
        if (RealSigaction()(kGuardedSignals[i], nullptr, &current[i]) != 0) {
            allOurs = false;
            continue;
        }
        if (IsOurs(current[i])) continue;
        g_chain[next][i] = current[i];
        if (!g_baseKnown) g_base[i] = current[i];
        changed = true;
    }
    if (changed) {
        // Publish where faults go before our handler can see one.
        g_chainSlot.store(next, std::memory_order_release);
        g_installs.fetch_add(1, std::memory_order_release);
        for (int i = 0; i < kSignalCount; ++i) {
            if (IsOurs(current[i])) continue;
            struct sigaction ours = {};
            ours.sa_sigaction = GuardHandler;
            // SA_NODEFER: a jump back out of the handler leaves nothing blocked,
            // so the guarded call needs no signal mask of its own.
            ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
            sigemptyset(&ours.sa_mask);
            if (RealSigaction()(kGuardedSignals[i], &ours, nullptr) != 0) allOurs = false;
        }
    }
    g_baseKnown = true;
    g_armed.store(allOurs ? 1 : 0, std::memory_order_release);
    pthread_mutex_unlock(&g_armLock);
}

// Frees the thread's alternate signal stack when the thread ends.
struct AltStackOwner {
    MappedView stack;  // guard page first, then the usable stack
    ~AltStackOwner() {
        if (!stack) return;
        stack_t current;
        if (::sigaltstack(nullptr, &current) == 0 &&
            current.ss_sp == static_cast<char*>(stack.data()) + GuardPage()) {
            stack_t off = {};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
        }
        t_altStackReady = false;
        // The stack is unmapped as the owner goes, once it is no longer in use.
    }
    static size_t GuardPage() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }
};

void EnsureAltStack() {
    t_altStackReady = true;
    stack_t current;
    if (::sigaltstack(nullptr, &current) != 0) return;
    if (!(current.ss_flags & SS_DISABLE)) return;  // the thread has one already
    size_t page = AltStackOwner::GuardPage();
    size_t usable = 64 * 1024;
    long minimum = ::sysconf(_SC_SIGSTKSZ);
    if (minimum > 0 && static_cast<size_t>(minimum) * 4 > usable) usable = static_cast<size_t>(minimum) * 4;
    usable = (usable + page - 1) / page * page;
    MappedView mem =
        MappedView::Map(usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (!mem) return;
    ::mprotect(mem.data(), page, PROT_NONE);  // an overflow of the handler itself faults instead of corrupting
    stack_t alt = {};
    alt.ss_sp = static_cast<char*>(mem.data()) + page;
    alt.ss_size = usable;
    if (::sigaltstack(&alt, nullptr) != 0) return;
    static thread_local AltStackOwner owner;
    owner.stack = std::move(mem);
}

// Everything but the ordinary case: the thread's first guarded call (its
// alternate stack), the first call after a disposition changed or a fault
// was passed on, and the first call in a new tick of the coarse clock.
__attribute__((noinline)) bool EnsureInForceSlow(uint64_t now) {
    if (!t_altStackReady) EnsureAltStack();
    // Anything passed on earlier is over once the thread runs guarded code.
    t_passed.times = 0;
    Look(now ? now : CoarseNowNs());
    return !t_signalBlocked && g_armed.load(std::memory_order_relaxed) != 0;
}

// The ordinary case costs one read of the coarse clock (no system call):
// the thread looked in this tick already and nothing changed since.
// sameTick: the caller is inside a guarded call that made this test
// already, so the clock is not read again.
inline bool EnsureInForce(bool sameTick) {
    if (__builtin_expect(g_armed.load(std::memory_order_relaxed) != 0 && t_lookNs != 0, 1)) {
        if (sameTick) return !t_signalBlocked;
        const uint64_t now = CoarseNowNs();
        if (__builtin_expect(now == t_lookNs, 1)) return !t_signalBlocked;
        return EnsureInForceSlow(now);
    }
    return EnsureInForceSlow(0);
}

// Restores the thread's frame list when the guarded call is left, also by an
// exception thrown through it.
struct FrameRestore {
    GuardFrame* outer;
    ~FrameRestore() {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        t_frame = outer;
    }
};

// The thread's innermost frame, unless it lies at or below the new one: then
// it is left over from a call that was left without returning (a jump out of
// its body) and guards nothing any more.
GuardFrame* LiveOuterFrame(const GuardFrame* inner) {
    GuardFrame* outer = t_frame;
    if (outer && reinterpret_cast<uintptr_t>(outer) <= reinterpret_cast<uintptr_t>(inner)) return nullptr;
    return outer;
}

#ifndef KX_UNTRUSTED_COPY_FIXUP
// The copy loop of CopyUntrustedUnits, a call of its own so that a fault in
// it lies deeper on the stack than the frame. Not instrumented: the bytes may
// belong to no object at all (that is what the frame is for), and the loop
// stops at the terminator, so it reads nothing a direct read would not.
template <typename Unit>
__attribute__((noinline, no_sanitize("address", "thread", "undefined"))) size_t CopyUnits(Unit* dst, const Unit* src,
                                                                                        size_t maxUnits) {
    const volatile Unit* from = src;
    size_t n = 0;
    while (n < maxUnits) {
        const Unit u = from[n];
        dst[n++] = u;
        if (!u) break;
    }
    return n;
}
#endif

}  // namespace

// Nothing the jump back reads is changed after sigsetjmp: the warning is moot.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wclobbered"
bool GuardedCall(int (*body)(void*), void* bodyArg, GuardFaultFilter filter, void* filterArg, int* pResult) {
    EnsureInForce(t_frame != nullptr);

    GuardFrame frame;
    FrameRestore restore{LiveOuterFrame(&frame)};
    frame.filter = filter;
    frame.filterArg = filterArg;
    frame.prev = restore.outer;
    if (sigsetjmp(frame.env, 0) != 0) {
        if (pResult) *pResult = 0;
        return false;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_frame = &frame;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    int result = body(bodyArg);
    if (pResult) *pResult = result;
    return true;
}

ptrdiff_t CopyUntrustedUnits(void* dst, const void* src, size_t maxUnits, size_t unitSize) {
    if (unitSize != 1 && unitSize != 2) return kCopyNotGuarded;
    // Inside a guarded call (a statement's Log) the call's own test counts.
    if (!EnsureInForce(t_frame != nullptr)) return kCopyNotGuarded;
    if (maxUnits == 0) return 0;
#ifdef KX_UNTRUSTED_COPY_FIXUP
    const size_t copied = unitSize == 1 ? kx_untrusted_copy8(static_cast<char*>(dst), static_cast<const char*>(src), maxUnits)
                                        : kx_untrusted_copy16(static_cast<char16_t*>(dst),
                                                              static_cast<const char16_t*>(src), maxUnits);
    return copied == SIZE_MAX ? kCopyFaulted : static_cast<ptrdiff_t>(copied);
#else
    GuardFrame frame;
    FrameRestore restore{LiveOuterFrame(&frame)};
    frame.filter = nullptr;  // a fault here is always ours to keep
    frame.filterArg = nullptr;
    frame.prev = restore.outer;
    if (sigsetjmp(frame.env, 0) != 0) return kCopyFaulted;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_frame = &frame;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    size_t n = unitSize == 1 ? CopyUnits(static_cast<char*>(dst), static_cast<const char*>(src), maxUnits)
                             : CopyUnits(static_cast<char16_t*>(dst), static_cast<const char16_t*>(src), maxUnits);
    return static_cast<ptrdiff_t>(n);
#endif
}
#pragma GCC diagnostic pop

bool GuardInForce() { return EnsureInForce(false); }

// ---- helpers for filters --------------------------------------------------

int FaultSafeRead(int fd, void* buf, uint32_t n, uint64_t offset) {
    uint32_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd, static_cast<char*>(buf) + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return done ? static_cast<int>(done) : -1;
        if (r == 0) break;
        done += static_cast<uint32_t>(r);
    }
    return static_cast<int>(done);
}

int FaultSafeWrite(int fd, const void* buf, uint32_t n, uint64_t offset) {
    uint32_t done = 0;
    while (done < n) {
        ssize_t r = ::pwrite(fd, static_cast<const char*>(buf) + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return done ? static_cast<int>(done) : -1;
        done += static_cast<uint32_t>(r);
    }
    return static_cast<int>(done);
}

void FaultSafeClose(int fd) {
    if (fd >= 0) ::close(fd);
}

int64_t FaultSafeUnixTime() {
    struct timespec ts;
    if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec);
}

}  // namespace plat

// ---- the C library's signal calls, seen by the guard ----------------------
//
// The process's calls that change a disposition or a thread's signal mask go
// through these first (a definition in the program comes before the C
// library's), so the guard learns of a host's new fault handler or a
// thread's new mask before the next guarded call, not a tick later. Each
// does what the C library's call does (the call itself is passed on
// unchanged, results included) and then notes the change.

namespace plat {
namespace {

bool IsGuardedSignal(int signo) { return SignalIndex(signo) >= 0; }

// After a mask change of this thread: whether a guarded signal is blocked.
void NoteMask(int how, const sigset_t* set, const sigset_t* old) {
    if (!set) return;
    bool blocked = false;
    for (int signo : kGuardedSignals) {
        const bool was = old && sigismember(old, signo) == 1;
        const bool in = sigismember(set, signo) == 1;
        const bool now = how == SIG_BLOCK ? (was || in) : how == SIG_UNBLOCK ? (was && !in) : in;
        if (now) blocked = true;
    }
    t_signalBlocked = blocked;
}

}  // namespace
}  // namespace plat

extern "C" {

__attribute__((visibility("default"))) int sigaction(int signo, const struct sigaction* act, struct sigaction* oldact) noexcept {
    const int r = plat::RealSigaction()(signo, act, oldact);
    if (r == 0 && act && plat::IsGuardedSignal(signo)) plat::g_armed.store(0, std::memory_order_release);
    return r;
}

__attribute__((visibility("default"))) sighandler_t signal(int signo, sighandler_t handler) noexcept {
    const sighandler_t r = plat::RealSignal()(signo, handler);
    if (r != SIG_ERR && plat::IsGuardedSignal(signo)) plat::g_armed.store(0, std::memory_order_release);
    return r;
}

__attribute__((visibility("default"))) int pthread_sigmask(int how, const sigset_t* set, sigset_t* oldset) noexcept {
    sigset_t old;
    const int r = plat::RealPthreadSigmask()(how, set, &old);
    if (r == 0) {
        plat::NoteMask(how, set, &old);
        if (oldset) *oldset = old;
    }
    return r;
}

__attribute__((visibility("default"))) int sigprocmask(int how, const sigset_t* set, sigset_t* oldset) noexcept {
    sigset_t old;
    const int r = plat::RealSigprocmask()(how, set, &old);
    if (r == 0) {
        plat::NoteMask(how, set, &old);
        if (oldset) *oldset = old;
    }
    return r;
}

}  // extern "C"
