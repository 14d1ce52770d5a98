#include "platform/Format.h"

#include "platform/CrashGuard.h"

#include <fcntl.h>
#include <pthread.h>
#include <iconv.h>
#include <locale.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace plat {
namespace {

// ---------------------------------------------------------------------------
// Reading memory we do not trust, without signals.

size_t PageSize() {
    static const size_t page = [] {
        long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<size_t>(p) : static_cast<size_t>(4096);
    }();
    return page;
}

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

// A string argument read forward in chunks that never cross a page end, so a
// readable first byte means the whole chunk is readable.
class UntrustedText {
public:
    UntrustedText(const void* p, bool trusted) : m_next(reinterpret_cast<uintptr_t>(p)), m_trusted(trusted) {}

    // Reads at most max bytes (max a multiple of unit) into dst; returns the
    // bytes read, 0 on an unreadable address. Memory known to be readable is
    // copied only up to the string's terminator.
    template <typename Unit>
    size_t Read(Unit* dst, size_t max) {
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

private:
    bool OnOwnStack(size_t& n) const {
        // Only when running on that stack (not a signal or coroutine stack).
        const uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        const ThreadStack& stack = OwnStack();
        const uintptr_t high = stack.high;
        if (!(stack.low <= frame && frame <= m_next && m_next < high) || (high - m_next) < sizeof(char16_t))
            return false;
        if (n > high - m_next) n = (high - m_next) & ~static_cast<uintptr_t>(sizeof(char16_t) - 1);
        return true;
    }

    uintptr_t m_next;
    bool m_trusted;
    bool m_guarded = true;
};

// ---------------------------------------------------------------------------
// Code page 936 through iconv, one pair of descriptors per thread.

const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr const char* kUtf16 = "UTF-16LE";
#else
constexpr const char* kUtf16 = "UTF-16BE";
#endif

struct ThreadConverters {
    iconv_t toWide = kNoIconv;
    iconv_t toNarrow = kNoIconv;
    bool triedWide = false;
    bool triedNarrow = false;
    ~ThreadConverters() {
        if (toWide != kNoIconv) iconv_close(toWide);
        if (toNarrow != kNoIconv) iconv_close(toNarrow);
        // A late user on this thread (another exit-time destructor) gets none.
        toWide = toNarrow = kNoIconv;
        triedWide = triedNarrow = true;
    }
    // The descriptor in its initial state, or kNoIconv.
    iconv_t ToWide() {
        if (!triedWide) {
            triedWide = true;
            toWide = iconv_open(kUtf16, "CP936");
        }
        if (toWide != kNoIconv) iconv(toWide, nullptr, nullptr, nullptr, nullptr);
        return toWide;
    }
    iconv_t ToNarrow() {
        if (!triedNarrow) {
            triedNarrow = true;
            toNarrow = iconv_open("CP936", kUtf16);
        }
        if (toNarrow != kNoIconv) iconv(toNarrow, nullptr, nullptr, nullptr, nullptr);
        return toNarrow;
    }
};
thread_local ThreadConverters t_conv;

template <typename Src>
iconv_t ConverterFrom() {
    if constexpr (std::is_same_v<Src, char>) {
        return t_conv.ToWide();
    } else {
        return t_conv.ToNarrow();
    }
}

enum class Conv { kOk, kTooBig, kIncomplete, kInvalid };

// One iconv step; sizes in units of the respective types.
template <typename Src, typename Dst>
Conv ConvertStep(iconv_t cd, const Src*& in, size_t& inUnits, Dst*& out, size_t& outUnits) {
    char* ip = const_cast<char*>(reinterpret_cast<const char*>(in));
    char* op = reinterpret_cast<char*>(out);
    size_t il = inUnits * sizeof(Src);
    size_t ol = outUnits * sizeof(Dst);
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    int err = errno;
    in = reinterpret_cast<const Src*>(ip);
    out = reinterpret_cast<Dst*>(op);
    inUnits = il / sizeof(Src);
    outUnits = ol / sizeof(Dst);
    if (r != static_cast<size_t>(-1)) return Conv::kOk;
    if (err == E2BIG) return Conv::kTooBig;
    if (err == EINVAL) return Conv::kIncomplete;
    return Conv::kInvalid;
}

// One character of the other width into out (at most 2 units); returns the
// units written, 0 when it cannot be converted.
template <typename Src, typename Dst>
size_t ConvertChar(Src c, Dst* out) {
    if (static_cast<uint32_t>(static_cast<std::make_unsigned_t<Src>>(c)) < 0x80) {
        out[0] = static_cast<Dst>(c);
        return 1;
    }
    iconv_t cd = ConverterFrom<Src>();
    if (cd == kNoIconv) return 0;
    const Src* in = &c;
    size_t inUnits = 1;
    Dst* o = out;
    size_t outUnits = 2;
    if (ConvertStep(cd, in, inUnits, o, outUnits) != Conv::kOk || inUnits != 0) return 0;
    return static_cast<size_t>(o - out);
}

// ---------------------------------------------------------------------------
// Output with a hard bound; counts what it drops.

template <typename C>
struct Out {
    C* buf;
    size_t cap;  // characters available before the terminator
    size_t pos = 0;
    bool full = false;  // a character was dropped

    void Put(C c) {
        if (pos < cap)
            buf[pos++] = c;
        else
            full = true;
    }
    void Append(const C* s, size_t n) {
        size_t room = cap - pos;
        if (n > room) {
            n = room;
            full = true;
        }
        // A plain loop: most runs (literal parts, arguments) are short, and
        // the compiler turns a long one into a block copy itself.
        for (size_t i = 0; i < n; ++i) buf[pos + i] = s[i];
        pos += n;
    }
    void Fill(C c, size_t n) {
        size_t room = cap - pos;
        if (n > room) {
            n = room;
            full = true;
        }
        for (size_t i = 0; i < n; ++i) buf[pos + i] = c;
        pos += n;
    }
    // Puts n fill characters in front of what was stored since start, cutting
    // at the bound: the result is what the padded field would have left.
    void InsertFill(size_t start, C c, size_t n) {
        const size_t stored = pos - start;
        const size_t room = cap - start;
        size_t total = stored + n;
        if (total > room) {
            total = room;
            full = true;
        }
        const size_t fill = n < total ? n : total;
        const size_t keep = total - fill;
        if (keep) std::memmove(buf + start + fill, buf + start, keep * sizeof(C));
        for (size_t i = 0; i < fill; ++i) buf[start + i] = c;
        pos = start + total;
    }
};

enum class Status { kOk, kBadPointer, kBadFormat, kBadText };

enum class Size { kNone, kChar, kShort, kLong, kLongLong, kLongDouble, kWide, kInt32, kInt64, kPtr };

struct FieldFormat {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    size_t width = 0;
    ptrdiff_t precision = -1;  // -1: none
    Size size = Size::kNone;
};

template <typename C>
void PadField(Out<C>& out, size_t start, size_t len, const FieldFormat& field) {
    if (field.width <= len) return;
    const size_t pad = field.width - len;
    if (field.left)
        out.Fill(static_cast<C>(' '), pad);
    else
        out.InsertFill(start, static_cast<C>(field.zero ? '0' : ' '), pad);
}

// Whether a string loop must go on after the output is full: only to learn how
// much padding goes in front of the field.
inline bool StillNeeded(bool full, size_t len, const FieldFormat& field) {
    return !full || (!field.left && len < field.width);
}

inline size_t PrecisionLimit(const FieldFormat& field) {
    return field.precision >= 0 ? static_cast<size_t>(field.precision) : SIZE_MAX;
}

constexpr size_t kChunkBytes = 512;

// A string of the output's own width.
template <typename C>
Status EmitSameWidth(Out<C>& out, const C* s, const FieldFormat& field, bool trusted) {
    const size_t limit = PrecisionLimit(field);
    const size_t start = out.pos;
    size_t len = 0;
    if (!s) {
        static constexpr char kNull[] = "(null)";
        for (size_t i = 0; kNull[i] && len < limit; ++i, ++len) out.Put(static_cast<C>(kNull[i]));
        PadField(out, start, len, field);
        return Status::kOk;
    }
    UntrustedText src(s, trusted);
    alignas(8) C chunk[kChunkBytes / sizeof(C)];
    while (len < limit && StillNeeded(out.full, len, field)) {
        size_t want = kChunkBytes / sizeof(C);
        if (limit - len < want) want = limit - len;
        const size_t got = src.Read(chunk, want * sizeof(C)) / sizeof(C);
        if (got == 0) return Status::kBadPointer;
        size_t n = 0;
        while (n < got && chunk[n]) ++n;
        out.Append(chunk, n);
        len += n;
        if (n < got) break;  // terminator
    }
    PadField(out, start, len, field);
    return Status::kOk;
}

// A string of the other width, converted. As on Windows, the precision
// bounds the argument's own units that are read (so "%.*S" with a byte count
// reads no further); a character cut by it is left out. The width counts
// output units.
template <typename Src, typename C>
Status EmitConverted(Out<C>& out, const Src* s, const FieldFormat& field, bool trusted) {
    if (!s) return EmitSameWidth<C>(out, nullptr, field, trusted);
    const size_t limit = PrecisionLimit(field);
    const size_t start = out.pos;
    size_t len = 0;
    iconv_t cd = ConverterFrom<Src>();
    constexpr size_t kSrcUnits = kChunkBytes / sizeof(Src);
    constexpr size_t kCarry = 4 / sizeof(Src);  // an incomplete character left from the last chunk
    alignas(8) Src in[kSrcUnits + kCarry];
    size_t carry = 0;
    size_t consumed = 0;  // argument units read, carry included
    UntrustedText src(s, trusted);
    bool done = false;
    while (!done && consumed < limit && StillNeeded(out.full, len, field)) {
        size_t want = kSrcUnits;
        if (limit - consumed < want) want = limit - consumed;
        const size_t got = src.Read(in + carry, want * sizeof(Src)) / sizeof(Src);
        if (got == 0) return Status::kBadPointer;
        size_t n = 0;
        while (n < got && in[carry + n]) ++n;
        consumed += n;
        const bool terminated = n < got;
        const bool bounded = !terminated && consumed >= limit;
        const Src* ip = in;
        size_t inUnits = carry + n;
        carry = 0;
        while (inUnits > 0) {
            if (!StillNeeded(out.full, len, field)) {
                done = true;
                break;
            }
            // Pure ASCII needs no converter.
            if (static_cast<uint32_t>(static_cast<std::make_unsigned_t<Src>>(*ip)) < 0x80) {
                out.Put(static_cast<C>(*ip));
                ++ip;
                --inUnits;
                ++len;
                continue;
            }
            if (cd == kNoIconv) return Status::kBadText;
            C tmp[256];
            C* op = tmp;
            size_t outUnits = sizeof(tmp) / sizeof(C);
            const Conv r = ConvertStep(cd, ip, inUnits, op, outUnits);
            const size_t written = static_cast<size_t>(op - tmp);
            out.Append(tmp, written);
            len += written;
            if (r == Conv::kOk) break;
            if (r == Conv::kTooBig) continue;
            if (r == Conv::kIncomplete && bounded) {
                done = true;  // the precision cut the last character
                break;
            }
            if (r == Conv::kIncomplete && !terminated && inUnits <= kCarry) {
                std::memmove(in, ip, inUnits * sizeof(Src));
                carry = inUnits;
                break;
            }
            return Status::kBadText;
        }
        if (terminated || bounded) break;
    }
    PadField(out, start, len, field);
    return Status::kOk;
}

template <typename C>
void EmitChars(Out<C>& out, const C* s, size_t n, const FieldFormat& field) {
    const size_t start = out.pos;
    out.Append(s, n);
    PadField(out, start, n, field);
}

// Integer conversions, laid out as the Windows C run-time does: spaces, sign or
// prefix, zeros (flag or precision), digits, trailing spaces.
template <typename C>
void EmitInteger(Out<C>& out, uint64_t magnitude, bool negative, bool isSigned, char conv, FieldFormat field) {
    char digits[24];
    size_t nd = 0;
    const unsigned base = (conv == 'o') ? 8 : (conv == 'x' || conv == 'X') ? 16 : 10;
    const char* alphabet = (conv == 'X') ? "0123456789ABCDEF" : "0123456789abcdef";
    // Each base with its own constant divisor: the compiler turns it into a
    // multiplication (decimal) or a shift, where a variable one divides.
    if (base == 10) {
        // Two digits a step: half the chain of dependent divisions.
        static constexpr char kPairs[] =
            "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
            "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
            "8081828384858687888990919293949596979899";
        uint64_t v = magnitude;
        while (v >= 100) {
            const unsigned pair = static_cast<unsigned>(v % 100) * 2;
            v /= 100;
            digits[nd++] = kPairs[pair + 1];
            digits[nd++] = kPairs[pair];
        }
        if (v >= 10) {
            digits[nd++] = kPairs[v * 2 + 1];
            digits[nd++] = kPairs[v * 2];
        } else if (v > 0) {
            digits[nd++] = static_cast<char>('0' + v);
        }
    } else if (base == 16) {
        for (uint64_t v = magnitude; v; v >>= 4) digits[nd++] = alphabet[v & 15];
    } else {
        for (uint64_t v = magnitude; v; v >>= 3) digits[nd++] = static_cast<char>('0' + (v & 7));
    }
    size_t precision = 1;
    if (field.precision >= 0) {
        precision = static_cast<size_t>(field.precision);
        field.zero = false;
    }
    size_t zeros = precision > nd ? precision - nd : 0;
    char prefix[2];
    size_t np = 0;
    if (isSigned) {
        if (negative)
            prefix[np++] = '-';
        else if (field.plus)
            prefix[np++] = '+';
        else if (field.space)
            prefix[np++] = ' ';
    }
    if (field.alt) {
        if (base == 16 && magnitude != 0) {
            prefix[np++] = '0';
            prefix[np++] = conv;
        } else if (base == 8 && zeros == 0 && (nd == 0 || digits[nd - 1] != '0')) {
            zeros = 1;
        }
    }
    const size_t body = np + zeros + nd;
    const size_t pad = field.width > body ? field.width - body : 0;
    if (pad == 0 && np == 0 && zeros == 0 && nd <= out.cap - out.pos) {
        // The common plain number that fits: its digits straight in.
        C* at = out.buf + out.pos;
        for (size_t i = 0; i < nd; ++i) at[i] = static_cast<C>(digits[nd - 1 - i]);
        out.pos += nd;
        return;
    }
    if (!field.left && !field.zero) out.Fill(static_cast<C>(' '), pad);
    for (size_t i = 0; i < np; ++i) out.Put(static_cast<C>(prefix[i]));
    if (!field.left && field.zero) out.Fill(static_cast<C>('0'), pad);
    out.Fill(static_cast<C>('0'), zeros);
    for (size_t i = nd; i > 0; --i) out.Put(static_cast<C>(digits[i - 1]));
    if (field.left) out.Fill(static_cast<C>(' '), pad);
}

locale_t CLocale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

template <typename C>
void EmitFloat(Out<C>& out, double value, char conv, const FieldFormat& field) {
    char fmt[16];
    size_t f = 0;
    fmt[f++] = '%';
    if (field.plus) fmt[f++] = '+';
    if (field.space) fmt[f++] = ' ';
    if (field.alt) fmt[f++] = '#';
    fmt[f++] = '.';
    fmt[f++] = '*';
    fmt[f++] = conv;
    fmt[f] = 0;
    // 309 integer digits + 500 decimals fit; the Windows C run-time caps precision too.
    int precision = field.precision < 0 ? (conv == 'a' || conv == 'A' ? -1 : 6)
                                       : (field.precision > 500 ? 500 : static_cast<int>(field.precision));
    char text[1024];
    locale_t loc = CLocale();
    locale_t previous = loc ? uselocale(loc) : static_cast<locale_t>(0);
    int n = std::snprintf(text, sizeof(text), fmt, precision, value);
    if (loc) uselocale(previous);
    if (n < 0) n = 0;
    if (static_cast<size_t>(n) >= sizeof(text)) n = sizeof(text) - 1;
    const size_t len = static_cast<size_t>(n);
    size_t lead = 0;  // sign and "0x" stay in front of zero padding
    if (lead < len && (text[lead] == '-' || text[lead] == '+' || text[lead] == ' ')) ++lead;
    if ((conv == 'a' || conv == 'A') && lead + 1 < len && text[lead] == '0' &&
        (text[lead + 1] == 'x' || text[lead + 1] == 'X'))
        lead += 2;
    const size_t pad = field.width > len ? field.width - len : 0;
    const bool zeros = field.zero && !field.left && std::isfinite(value);
    if (!field.left && !zeros) out.Fill(static_cast<C>(' '), pad);
    for (size_t i = 0; i < lead; ++i) out.Put(static_cast<C>(text[i]));
    if (zeros) out.Fill(static_cast<C>('0'), pad);
    for (size_t i = lead; i < len; ++i) out.Put(static_cast<C>(text[i]));
    if (field.left) out.Fill(static_cast<C>(' '), pad);
}

// Does this s/c conversion take a wide argument?
template <typename C>
bool WideArgument(char conv, Size size) {
    if (size == Size::kShort) return false;
    if (size == Size::kLong || size == Size::kWide) return true;
    const bool wideFormat = std::is_same_v<C, char16_t>;
    return (conv == 's' || conv == 'c') ? wideFormat : !wideFormat;
}

template <typename C>
Status Run(Out<C>& out, const C* f, va_list* ap, bool trusted) {
    using Other = std::conditional_t<std::is_same_v<C, char>, char16_t, char>;
    while (*f) {
        if (out.full) return Status::kOk;
        if (*f != static_cast<C>('%')) {
            const C* run = f;
            while (*f && *f != static_cast<C>('%')) ++f;
            out.Append(run, static_cast<size_t>(f - run));
            continue;
        }
        ++f;
        FieldFormat field;
        for (;; ++f) {
            if (*f == '-')
                field.left = true;
            else if (*f == '+')
                field.plus = true;
            else if (*f == ' ')
                field.space = true;
            else if (*f == '#')
                field.alt = true;
            else if (*f == '0')
                field.zero = true;
            else
                break;
        }
        if (*f == '*') {
            ++f;
            int w = va_arg(*ap, int);
            if (w < 0) {
                field.left = true;
                field.width = static_cast<size_t>(-static_cast<int64_t>(w));
            } else {
                field.width = static_cast<size_t>(w);
            }
        } else {
            while (*f >= '0' && *f <= '9') {
                if (field.width < INT_MAX) field.width = field.width * 10 + static_cast<size_t>(*f - '0');
                ++f;
            }
            if (field.width > INT_MAX) field.width = INT_MAX;
        }
        if (*f == '.') {
            ++f;
            if (*f == '*') {
                ++f;
                int p = va_arg(*ap, int);
                field.precision = p < 0 ? -1 : p;
            } else {
                ptrdiff_t p = 0;
                while (*f >= '0' && *f <= '9') {
                    if (p < INT_MAX) p = p * 10 + (*f - '0');
                    ++f;
                }
                field.precision = p > INT_MAX ? INT_MAX : p;
            }
        }
        switch (*f) {
        case 'h':
            ++f;
            field.size = Size::kShort;
            if (*f == 'h') {
                ++f;
                field.size = Size::kChar;
            }
            break;
        case 'l':
            ++f;
            field.size = Size::kLong;
            if (*f == 'l') {
                ++f;
                field.size = Size::kLongLong;
            }
            break;
        case 'L':
            ++f;
            field.size = Size::kLongDouble;
            break;
        case 'w':
            ++f;
            field.size = Size::kWide;
            break;
        case 'j':
        case 'z':
        case 't':
            ++f;
            field.size = Size::kInt64;
            break;
        case 'I':
            ++f;
            if (f[0] == '6' && f[1] == '4') {
                f += 2;
                field.size = Size::kInt64;
            } else if (f[0] == '3' && f[1] == '2') {
                f += 2;
                field.size = Size::kInt32;
            } else {
                field.size = Size::kPtr;
            }
            break;
        default:
            break;
        }
        const C convChar = *f;
        if (!convChar) return Status::kBadFormat;
        ++f;
        const char conv = convChar < 0x80 ? static_cast<char>(convChar) : '\0';
        switch (conv) {
        case '%':
            out.Put(static_cast<C>('%'));
            break;
        case 'd':
        case 'i': {
            int64_t v;
            switch (field.size) {
            case Size::kLongLong:
            case Size::kInt64:
            case Size::kPtr:
                v = va_arg(*ap, long long);
                break;
            case Size::kShort:
                v = static_cast<short>(va_arg(*ap, int));
                break;
            case Size::kChar:
                v = static_cast<signed char>(va_arg(*ap, int));
                break;
            default:
                v = va_arg(*ap, int);
                break;
            }
            const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            EmitInteger(out, mag, v < 0, true, 'd', field);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        case 'p': {
            uint64_t v;
            char kind = conv;
            if (conv == 'p') {
                v = reinterpret_cast<uintptr_t>(va_arg(*ap, void*));
                field.precision = static_cast<ptrdiff_t>(2 * sizeof(void*));
                kind = 'X';
            } else {
                switch (field.size) {
                case Size::kLongLong:
                case Size::kInt64:
                case Size::kPtr:
                    v = va_arg(*ap, unsigned long long);
                    break;
                case Size::kShort:
                    v = static_cast<unsigned short>(va_arg(*ap, unsigned));
                    break;
                case Size::kChar:
                    v = static_cast<unsigned char>(va_arg(*ap, unsigned));
                    break;
                default:
                    v = va_arg(*ap, unsigned);
                    break;
                }
            }
            EmitInteger(out, v, false, false, kind, field);
            break;
        }
        case 'c':
        case 'C': {
            const int raw = va_arg(*ap, int);
            C text[2];
            size_t n;
            if (WideArgument<C>(conv, field.size) == std::is_same_v<C, char16_t>) {
                text[0] = static_cast<C>(raw);
                n = 1;
            } else {
                n = ConvertChar<Other, C>(static_cast<Other>(raw), text);
            }
            EmitChars(out, text, n, field);
            break;
        }
        case 's':
        case 'S': {
            Status st;
            if (WideArgument<C>(conv, field.size) == std::is_same_v<C, char16_t>)
                st = EmitSameWidth<C>(out, va_arg(*ap, const C*), field, trusted);
            else
                st = EmitConverted<Other, C>(out, va_arg(*ap, const Other*), field, trusted);
            if (st != Status::kOk) return st;
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            const double v = field.size == Size::kLongDouble ? static_cast<double>(va_arg(*ap, long double))
                                                            : va_arg(*ap, double);
            EmitFloat(out, v, conv, field);
            break;
        }
        default:
            // %n writes through an argument: refused, as the Windows C run-time refuses
            // it by default. Anything else is not a conversion at all.
            return Status::kBadFormat;
        }
    }
    return Status::kOk;
}

template <typename C>
int FormatImpl(C* buffer, size_t count, const C* format, va_list args, bool trusted) {
    if (count == 0) return kFormatTruncated;
    if (!buffer) return kFormatBadFormat;
    if (!format) {
        buffer[0] = 0;
        return kFormatBadFormat;
    }
    size_t cap = count - 1;
    if (cap > static_cast<size_t>(INT_MAX)) cap = INT_MAX;
    Out<C> out{buffer, cap};
    va_list ap;
    va_copy(ap, args);
    const Status st = Run(out, format, &ap, trusted);
    va_end(ap);
    switch (st) {
    case Status::kOk:
        buffer[out.pos] = 0;
        return out.full ? kFormatTruncated : static_cast<int>(out.pos);
    case Status::kBadPointer:
        buffer[0] = 0;
        return kFormatBadPointer;
    case Status::kBadText:
        buffer[0] = 0;
        return kFormatBadText;
    case Status::kBadFormat:
        break;
    }
    buffer[0] = 0;
    return kFormatBadFormat;
}

// Trusted text conversion with replacement characters; out may be null to count.
template <typename Src, typename Dst>
size_t ConvertText(const Src* text, ptrdiff_t len, Dst* out, size_t outCount, Dst replacement) {
    if (!text) {
        if (out && outCount) out[0] = 0;
        return 0;
    }
    size_t inUnits;
    if (len < 0) {
        inUnits = 0;
        while (text[inUnits]) ++inUnits;
    } else {
        inUnits = static_cast<size_t>(len);
    }
    const bool counting = !out || outCount == 0;
    const size_t cap = counting ? SIZE_MAX : outCount - 1;
    Dst scratch[256];
    size_t written = 0;
    const Src* ip = text;
    iconv_t cd = kNoIconv;
    bool haveCd = false;
    auto emit = [&](const Dst* s, size_t n) {
        if (!counting) std::memcpy(out + written, s, n * sizeof(Dst));
        written += n;
    };
    while (inUnits > 0 && written < cap) {
        if (static_cast<uint32_t>(static_cast<std::make_unsigned_t<Src>>(*ip)) < 0x80) {
            const Dst c = static_cast<Dst>(*ip);
            emit(&c, 1);
            ++ip;
            --inUnits;
            continue;
        }
        if (!haveCd) {
            haveCd = true;
            cd = ConverterFrom<Src>();
        }
        if (cd == kNoIconv) {
            emit(&replacement, 1);
            ++ip;
            --inUnits;
            continue;
        }
        Dst* base = counting ? scratch : out + written;
        size_t room = counting ? sizeof(scratch) / sizeof(Dst) : cap - written;
        Dst* op = base;
        size_t outUnits = room;
        const Conv r = ConvertStep(cd, ip, inUnits, op, outUnits);
        written += static_cast<size_t>(op - base);
        if (r == Conv::kOk) break;
        if (r == Conv::kTooBig) {
            if (counting) continue;
            break;  // the next character does not fit whole
        }
        // An invalid or cut character: one replacement, then go on after it.
        if (written < cap) {
            emit(&replacement, 1);
            ++ip;
            --inUnits;
        }
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    if (!counting) out[written] = 0;
    return written;
}

}  // namespace

int FormatWideV(char16_t* buffer, size_t count, const char16_t* format, va_list args) {
    return FormatImpl<char16_t>(buffer, count, format, args, false);
}

int FormatNarrowV(char* buffer, size_t count, const char* format, va_list args) {
    return FormatImpl<char>(buffer, count, format, args, false);
}

int FormatWide(char16_t* buffer, size_t count, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    const int r = FormatImpl<char16_t>(buffer, count, format, args, false);
    va_end(args);
    return r;
}

int FormatNarrow(char* buffer, size_t count, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int r = FormatImpl<char>(buffer, count, format, args, false);
    va_end(args);
    return r;
}

int FormatWideTrustedV(char16_t* buffer, size_t count, const char16_t* format, va_list args) {
    return FormatImpl<char16_t>(buffer, count, format, args, true);
}

int FormatWideTrusted(char16_t* buffer, size_t count, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    const int r = FormatImpl<char16_t>(buffer, count, format, args, true);
    va_end(args);
    return r;
}

int FormatErrorNumber(int result) {
    switch (result) {
    case kFormatTruncated:
        return 34;
    case kFormatBadFormat:
        return 22;
    case kFormatBadText:
        return 42;
    default:
        return 0;
    }
}

size_t Cp936ToWide(const char* text, ptrdiff_t len, char16_t* out, size_t outCount) {
    return ConvertText<char, char16_t>(text, len, out, outCount, u'\uFFFD');
}

size_t WideToCp936(const char16_t* text, ptrdiff_t len, char* out, size_t outCount) {
    return ConvertText<char16_t, char>(text, len, out, outCount, '?');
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
