// Reading string arguments that may not be readable memory: a stale pointer,
// an integer passed for "%s", an unmapped or PROT_NONE page, a string that
// runs into a hole. The bytes are copied under the crash guard's per-thread
// fault frame (no system call); where a fault would not reach the guard (a
// guarded signal blocked on the thread) they are copied page by page through
// the kernel instead (process_vm_readv on our own pid, or a private pipe
// where a sandbox forbids that). Strings on the calling thread's own stack
// and texts the caller owns are read directly.
#ifndef PLATFORM_UNTRUSTEDTEXT_H
#define PLATFORM_UNTRUSTEDTEXT_H

#include <cstddef>
#include <cstdint>

namespace plat {

// The system's page size.
size_t PageSize();

// A string argument read forward in chunks. trusted: the caller owns the
// text, read it directly.
class UntrustedText {
public:
    UntrustedText(const void* p, bool trusted) : m_next(reinterpret_cast<uintptr_t>(p)), m_trusted(trusted) {}

    // Reads at most max bytes (max a multiple of the unit) into dst, stopping
    // after a zero unit; returns the bytes read, 0 on an unreadable address.
    size_t Read(char* dst, size_t max) { return ReadUnits(dst, max); }
    size_t Read(char16_t* dst, size_t max) { return ReadUnits(dst, max); }

private:
    template <typename Unit>
    size_t ReadUnits(Unit* dst, size_t max);
    bool OnOwnStack(size_t& n) const;

    uintptr_t m_next;
    bool m_trusted;
    bool m_guarded = true;
};

}  // namespace plat

#endif
