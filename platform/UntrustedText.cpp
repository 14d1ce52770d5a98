#include "platform/UntrustedText.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/CrashGuard.h"
#include "platform/Format.h"

namespace plat {

size_t PageSize() {
    static const size_t page = [] {
        long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<size_t>(p) : static_cast<size_t>(4096);
    }();
    return page;
}

namespace {

// How untrusted bytes are copied: the kernel's cross-process read on our own
// pid (one call per chunk), or, where a sandbox forbids it, a write into a
// private pipe and a read back (EFAULT tells an unreadable source).
enum CopyMode : int { kCopyVmRead = 0, kCopyPipe = 1 };
std::atomic<int> g_copyMode{kCopyVmRead};

pid_t OwnPid();

// The pipe is per thread so that concurrent callers never see each other's
// bytes, and per process: a forked child makes its own.
struct ThreadPipe {
    int fd[2] = {-1, -1};
    pid_t owner = 0;
    bool failed = false;
    void Close() {
        if (fd[0] >= 0) close(fd[0]);
        if (fd[1] >= 0) close(fd[1]);
        fd[0] = fd[1] = -1;
    }
    ~ThreadPipe() {
        Close();
        failed = true;  // a late user on this thread reads directly
    }
    bool Ensure() {
        const pid_t self = OwnPid();
        if (fd[0] >= 0 && owner == self) return true;
        if (failed) return false;
        Close();
        if (pipe2(fd, O_CLOEXEC | O_NONBLOCK) != 0) {
            fd[0] = fd[1] = -1;
            failed = true;
            return false;
        }
        owner = self;
        return true;
    }
};
thread_local ThreadPipe t_pipe;

enum class Copy { kOk, kFault };

// Copies n bytes (n at most one page) from src. A partial copy means the tail
// is unreadable.
Copy CopyUntrusted(pid_t pid, void* dst, const void* src, size_t n) {
    if (g_copyMode.load(std::memory_order_relaxed) == kCopyVmRead) {
        iovec local{dst, n};
        iovec remote{const_cast<void*>(src), n};
        for (int attempt = 0; attempt < 3; ++attempt) {
            ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
            if (got == static_cast<ssize_t>(n)) return Copy::kOk;
            if (got >= 0 || errno == EFAULT) return Copy::kFault;
            if (errno == EINTR) continue;
            if (errno == ENOSYS || errno == EPERM || errno == EACCES)
                g_copyMode.store(kCopyPipe, std::memory_order_relaxed);
            break;  // fall back to the pipe for this call
        }
    }
    if (t_pipe.Ensure()) {
        // Only a complete round trip counts as readable.
        ssize_t put;
        do {
            // The raw call: a chunk may run past the string's terminator
            // (never past its page), which a sanitizer's write() hook would
            // take for an overflow of the string object.
            put = syscall(SYS_write, t_pipe.fd[1], src, n);
        } while (put < 0 && errno == EINTR);
        if (put > 0) {
            // Always drain what went in, so the pipe stays empty for the next call.
            size_t have = 0;
            char* out = static_cast<char*>(dst);
            while (have < static_cast<size_t>(put)) {
                ssize_t r = read(t_pipe.fd[0], out + have, static_cast<size_t>(put) - have);
                if (r > 0) {
                    have += static_cast<size_t>(r);
                } else if (r < 0 && errno == EINTR) {
                    continue;
                } else {
                    break;
                }
            }
            if (static_cast<size_t>(put) == n && have == n) return Copy::kOk;
        }
        return Copy::kFault;
    }
    // Neither way is available: read directly, as on Windows.
    std::memcpy(dst, src, n);
    return Copy::kOk;
}

// Our pid, kept across calls (a system call costs as much as a short line)
// and forgotten in a forked child.
std::atomic<pid_t> g_pid{0};

pid_t OwnPid() {
    pid_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid) return pid;
    static const bool hooked = [] {
        pthread_atfork(nullptr, nullptr, [] { g_pid.store(0, std::memory_order_relaxed); });
        return true;
    }();
    (void)hooked;
    pid = getpid();
    g_pid.store(pid, std::memory_order_relaxed);
    return pid;
}

// The calling thread's stack: between the current frame and its top every
// byte is mapped, so strings there need no kernel round trip.
struct ThreadStack {
    uintptr_t low = 0, high = 0;
    bool known = false;
};
thread_local ThreadStack t_stack;

const ThreadStack& OwnStack() {
    if (!t_stack.known) {
        t_stack.known = true;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* low = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &low, &size) == 0 && low) {
                t_stack.low = reinterpret_cast<uintptr_t>(low);
                t_stack.high = t_stack.low + size;
            }
            pthread_attr_destroy(&attr);
        }
    }
    return t_stack;
}

}  // namespace

template <typename Unit>
size_t UntrustedText::ReadUnits(Unit* dst, size_t max) {
    const size_t page = PageSize();
    if (!m_trusted && m_guarded) {
        if (m_next < page) return 0;  // the zero page is never mapped for us
        // Under the guard's fault frame: no system call; the copy stops at
        // the terminator and may run on across pages.
        const ptrdiff_t got = CopyUntrustedUnits(dst, reinterpret_cast<const void*>(m_next), max / sizeof(Unit),
                                                 sizeof(Unit));
        if (got >= 0) {
            m_next += static_cast<size_t>(got) * sizeof(Unit);
            return static_cast<size_t>(got) * sizeof(Unit);
        }
        if (got == kCopyFaulted) return 0;
        m_guarded = false;  // a fault would not reach the guard: validate through the kernel
    }
    size_t n = page - (m_next & (page - 1));
    if (n > max) n = max;
    n -= n % sizeof(Unit);
    if (n == 0) n = sizeof(Unit);  // a unit that straddles the page end
    if (m_trusted || OnOwnStack(n)) {
        const Unit* from = reinterpret_cast<const Unit*>(m_next);
        size_t units = 0;
        const size_t most = n / sizeof(Unit);
        while (units < most) {
            const Unit u = from[units];
            dst[units++] = u;
            if (!u) break;
        }
        m_next += units * sizeof(Unit);
        return units * sizeof(Unit);
    }
    if (m_next < page) return 0;
    if (CopyUntrusted(OwnPid(), dst, reinterpret_cast<const void*>(m_next), n) != Copy::kOk) return 0;
    m_next += n;
    return n;
}

template size_t UntrustedText::ReadUnits<char>(char*, size_t);
template size_t UntrustedText::ReadUnits<char16_t>(char16_t*, size_t);

bool UntrustedText::OnOwnStack(size_t& n) const {
    // Only when running on that stack (not a signal or coroutine stack).
    const uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const ThreadStack& stack = OwnStack();
    const uintptr_t high = stack.high;
    if (!(stack.low <= frame && frame <= m_next && m_next < high) || (high - m_next) < sizeof(char16_t))
        return false;
    if (n > high - m_next) n = (high - m_next) & ~static_cast<uintptr_t>(sizeof(char16_t) - 1);
    return true;
}

bool IsReadableMemory(const void* p, size_t n) {
    if (!p) return false;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
    if (n == 0) return true;
    if (begin + n < begin) return false;
    const size_t page = PageSize();
    if (begin < page) return false;
    const pid_t pid = OwnPid();
    // One byte per page tells the page: permissions are per page.
    uintptr_t at = begin;
    const uintptr_t last = begin + n - 1;
    for (;;) {
        char probe;
        if (CopyUntrusted(pid, &probe, reinterpret_cast<const void*>(at), 1) != Copy::kOk) return false;
        const uintptr_t next = (at | (page - 1)) + 1;
        if (next == 0 || next > last) return true;
        at = next;
    }
}

}  // namespace plat
