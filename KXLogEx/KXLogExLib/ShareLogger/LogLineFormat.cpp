#include "ShareLogger/LogLineFormat.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "LogCtrl/KXLogCtrl.h"
#include "LogUtils/LogUtils.h"
#include "ShareLogFile/ShareLogFile.h"
#include "platform/Format.h"
#include "platform/Path.h"
#include "platform/System.h"
#include "platform/Time.h"

namespace KXLOGEX {

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "keys are CRCs over UTF-16LE bytes");

constexpr int kNarrowChars = 8032;
constexpr int kUtf8Capacity = kUtf8Bytes - 2;
constexpr int kHeaderWidth = 80;

const char16_t* LineLevelName(int level) {
    static const char16_t* const kNames[] = {u"DISABLE", u"FATAL", u"ERROR", u"WARN", u"INFO", u"TRACE", u"DEBUG"};
    return level >= 0 && level <= 6 ? kNames[level] : u"Unknown";
}

// Scans of the record's wide texts, eight units at a time. A block of 16
// bytes is read only when it lies within one page, so nothing past the page
// of the text's terminator is touched (the same pages a unit-by-unit scan
// reads); the bytes after the terminator in that block are not used. Not
// instrumented for that reason.
#if defined(__SSE2__)
constexpr uintptr_t kScanPage = 4096;
inline bool BlockInPage(const void* p) { return (reinterpret_cast<uintptr_t>(p) & (kScanPage - 1)) <= kScanPage - 16; }
#endif

}  // namespace

__attribute__((no_sanitize("address", "thread"))) const char16_t* AfterLastOf(const char16_t* text, char16_t a,
                                                                                char16_t b) {
    const char16_t* p = text;
    const char16_t* after = text;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i va = _mm_set1_epi16(static_cast<short>(a));
    const __m128i vb = _mm_set1_epi16(static_cast<short>(b));
    for (;;) {
        if (!BlockInPage(p)) {
            if (!*p) return after;
            if (*p == a || *p == b) after = p + 1;
            ++p;
            continue;
        }
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned end = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(v, zero)));
        unsigned hits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(v, va), _mm_cmpeq_epi16(v, vb))));
        if (end) hits &= (1u << __builtin_ctz(end)) - 1;
        if (hits) after = p + (31 - __builtin_clz(hits)) / 2 + 1;
        if (end) return after;
        p += 8;
    }
#else
    for (; *p; ++p)
        if (*p == a || *p == b) after = p + 1;
    return after;
#endif
}

namespace {

// Copies an ASCII wide text up to its terminator as bytes, at most room of
// them; the units copied. *wide gets a non-zero bit when a unit copied was
// not ASCII, *control when one was a control character (below U+0020).
__attribute__((no_sanitize("address", "thread"))) size_t NarrowAscii(char* out, const char16_t* s, size_t room,
                                                                       unsigned* wide, unsigned* control) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
    const __m128i space = _mm_set1_epi16(0x20);
    while (i + 8 <= room && BlockInPage(s + i)) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const unsigned end = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(v, zero)));
        unsigned nonAscii =
            0xFFFFu & ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, high), zero)));
        // Signed: units from U+8000 count too, which are not ASCII anyway.
        unsigned controls = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi16(v, space)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(v, v));
        if (end) {
            const unsigned n = static_cast<unsigned>(__builtin_ctz(end)) / 2;
            const unsigned before = (1u << (2 * n)) - 1;
            *wide |= nonAscii & before;
            *control |= controls & before;
            return i + n;
        }
        *wide |= nonAscii;
        *control |= controls;
        i += 8;
    }
#endif
    for (; i < room && s[i]; ++i) {
        *wide |= s[i] >> 7;
        *control |= s[i] < 0x20 ? 1u : 0u;
        out[i] = static_cast<char>(s[i]);
    }
    return i;
}

// The part after the last colon, at most its last 32 characters, in one
// pass; null when empty.
const char16_t* ShortFunctionName(const char16_t* function, size_t* length) {
    if (!function) return nullptr;
    const char16_t* start = AfterLastOf(function, u':', u':');
    size_t n = plat::WStrLen(start);
    if (n == 0) return nullptr;
    if (n > 32) {
        start += n - 32;
        n = 32;
    }
    *length = n;
    return start;
}

// Writes the header forms
//   long:  "[%5s.%08x.%u][%02u:%02u:%02u.%03u][%s %5u.%-5u][%s->%s" + tail
//   short: "[%5s][%02u:%02u:%02u.%03u][%s %5u.%-5u][%s->%s" + tail
// with tail "@%d@%s]: ", "@%d]: " or "]: ", exactly as the bounded formatter
// would, cut the same way; written by hand because it runs for every line.
// Its texts are the library's own or the record's module, file and function
// names, which statement sites pass as literals (a fault reading them still
// ends in the client's crash guard). C is char16_t for the line itself, or
// char for its UTF-8 bytes straight away: then every text must be ASCII
// (one byte per unit), else the writer says so and the caller takes the
// wide way.
template <typename C>
class HeaderWriter {
public:
    HeaderWriter(C* buffer, int capacity) : m_p(buffer), m_cap(static_cast<size_t>(capacity)) {}

    void Char(char16_t c) {
        if (m_n + 1 < m_cap) m_p[m_n++] = Unit(c);
    }
    // Up to the terminator, cut the same way as Char: one pass.
    void Text(const char16_t* s) {
        const size_t room = m_n + 1 < m_cap ? m_cap - 1 - m_n : 0;
        C* at = m_p + m_n;
        size_t i = 0;
        if constexpr (sizeof(C) == 1) {
            i = NarrowAscii(at, s, room, &m_wide, &m_control);
        } else {
            for (; i < room && s[i]; ++i) at[i] = s[i];
        }
        m_n += i;
    }
    // n units at once, cut the same way as n calls of Char.
    void Units(const char16_t* s, size_t n) {
        const size_t room = m_n + 1 < m_cap ? m_cap - 1 - m_n : 0;
        if (n > room) n = room;
        if (sizeof(C) == sizeof(char16_t) && n > 16) {
            std::memcpy(m_p + m_n, s, n * sizeof(char16_t));
        } else {
            for (size_t i = 0; i < n; ++i) m_p[m_n + i] = Unit(s[i]);  // short parts without a call
        }
        m_n += n;
    }
    // A part kept both ways: its units, or its bytes (ascii: all of them
    // are; clean: none is a control character).
    void Part(const char16_t* units, const char* bytes, size_t n, bool ascii, bool clean) {
        if constexpr (sizeof(C) == 1) {
            const size_t room = m_n + 1 < m_cap ? m_cap - 1 - m_n : 0;
            if (n > room) n = room;
            std::memcpy(m_p + m_n, bytes, n);
            m_n += n;
            if (!ascii) m_wide |= 1;
            if (!clean) m_control |= 1;
        } else {
            (void)bytes;
            (void)ascii;
            (void)clean;
            Units(units, n);
        }
    }
    // Bytes already known to be ASCII.
    void AsciiBytes(const char* s, size_t n) {
        const size_t room = m_n + 1 < m_cap ? m_cap - 1 - m_n : 0;
        if (n > room) n = room;
        for (size_t i = 0; i < n; ++i) m_p[m_n + i] = static_cast<C>(s[i]);
        m_n += n;
    }
    template <size_t N>
    void Ascii(const char16_t (&s)[N]) {
        Units(s, N - 1);
    }
    void RightAligned(const char16_t* s, size_t width) {
        for (size_t len = plat::WStrLen(s); len < width; ++len) Char(u' ');
        Text(s);
    }
    // Decimal digits of v, at least minDigits of them (zero-filled), padded
    // with spaces to width on the right when leftAlign, else on the left.
    void Unsigned(uint64_t v, int minDigits = 1, int width = 0, bool leftAlign = false, bool negative = false) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n < minDigits) digits[n++] = '0';
        const int len = n + (negative ? 1 : 0);
        if (!leftAlign)
            for (int i = len; i < width; ++i) Char(u' ');
        if (negative) Char(u'-');
        while (n) Char(static_cast<char16_t>(digits[--n]));
        if (leftAlign)
            for (int i = len; i < width; ++i) Char(u' ');
    }
    void Signed(int32_t v) {
        const bool negative = v < 0;
        Unsigned(negative ? 0u - static_cast<uint64_t>(static_cast<int64_t>(v)) : static_cast<uint64_t>(v), 1, 0,
                 false, negative);
    }
    void Hex8(uint32_t v) {
        static const char kHex[] = "0123456789abcdef";
        for (int shift = 28; shift >= 0; shift -= 4) Char(static_cast<char16_t>(kHex[(v >> shift) & 0xF]));
    }
    // The length, as the bounded formatter reports it (cut: capacity - 1).
    int Finish() {
        if (m_cap) m_p[m_n] = 0;
        return static_cast<int>(m_n);
    }
    // For char: a text was not ASCII, so these bytes are not the line's.
    bool NotAscii() const { return m_wide != 0; }
    // For char: a text held a control character (a break or a zero among them).
    bool HasControl() const { return m_control != 0; }

private:
    C Unit(char16_t c) {
        if constexpr (sizeof(C) == 1) {
            m_wide |= c >> 7;
            m_control |= c < 0x20 ? 1u : 0u;
        }
        return static_cast<C>(c);
    }
    C* m_p;
    size_t m_cap;
    size_t m_n = 0;
    unsigned m_wide = 0;
    unsigned m_control = 0;
};

// The parts that change at most once a second on a thread, kept as text:
// "][HH:MM:SS.", and "][<exe> <pid>.<tid>][" (fixed for the thread).
// Each also as its bytes, for the header written straight in UTF-8.
struct FixedParts {
    uint16_t hour = 0xFFFF, minute = 0, second = 0;
    uint32_t pid = 0, tid = 0;
    char16_t time[12];
    char time8[12];
    size_t timeLen = 0;
    char16_t process[310];
    char process8[310];
    size_t processLen = 0;
    bool processAscii = false;
    bool processClean = false;
};

FixedParts& ThreadFixedParts(const plat::SYSTEMTIME& t) {
    thread_local FixedParts t_fixed;
    FixedParts& fixed = t_fixed;
    if (fixed.hour != t.wHour || fixed.minute != t.wMinute || fixed.second != t.wSecond) {
        HeaderWriter<char16_t> tw(fixed.time, 12);
        tw.Ascii(u"][");
        tw.Unsigned(t.wHour, 2);
        tw.Char(u':');
        tw.Unsigned(t.wMinute, 2);
        tw.Char(u':');
        tw.Unsigned(t.wSecond, 2);
        tw.Char(u'.');
        fixed.timeLen = static_cast<size_t>(tw.Finish());
        for (size_t i = 0; i < fixed.timeLen; ++i) fixed.time8[i] = static_cast<char>(fixed.time[i]);
        fixed.hour = t.wHour;
        fixed.minute = t.wMinute;
        fixed.second = t.wSecond;
    }
    // Both ids are cached loads; a forked child has other ones.
    const uint32_t pid = plat::GetCurrentProcessId();
    const uint32_t tid = plat::GetCurrentThreadId();
    if (fixed.processLen == 0 || pid != fixed.pid || tid != fixed.tid) {
        HeaderWriter<char16_t> pw(fixed.process, static_cast<int>(sizeof(fixed.process) / sizeof(char16_t)));
        pw.Ascii(u"][");
        pw.Text(ExeFileName());
        pw.Char(u' ');
        pw.Unsigned(pid, 1, 5);
        pw.Char(u'.');
        pw.Unsigned(tid, 1, 5, true);
        pw.Ascii(u"][");
        fixed.processLen = static_cast<size_t>(pw.Finish());
        unsigned wide = 0, control = 0;
        for (size_t i = 0; i < fixed.processLen; ++i) {
            wide |= fixed.process[i] >> 7;
            control |= fixed.process[i] < 0x20 ? 1u : 0u;
            fixed.process8[i] = static_cast<char>(fixed.process[i]);
        }
        fixed.processAscii = wide == 0;
        fixed.processClean = control == 0;
        fixed.pid = pid;
        fixed.tid = tid;
    }
    return fixed;
}

// Three digits of a millisecond, from a table: no division per line.
const char* MillisecondDigits(unsigned ms) {
    static const struct Table {
        char d[1000][3];
        Table() {
            for (unsigned i = 0; i < 1000; ++i) {
                d[i][0] = static_cast<char>('0' + i / 100);
                d[i][1] = static_cast<char>('0' + i / 10 % 10);
                d[i][2] = static_cast<char>('0' + i % 10);
            }
        }
    } table;
    return table.d[ms < 1000 ? ms : 999];
}

template <typename C>
int FormatHeaderAs(const LogContext& ctx, uint32_t triggerBits, const CKXLogCtrl& ctrl, C* buffer, int capacity,
                   bool* notAscii, bool* hasControl = nullptr) {
    const LogRecord& r = *ctx.pRecord;
    plat::SYSTEMTIME t{};
    plat::GetLocalTimeCoarse(&t);
    size_t fnLength = 0;
    const char16_t* fn = ShortFunctionName(r.pszFunction, &fnLength);
    const LogParamBlock* block = ctrl.GetParamBlock();
    const bool longForm = ctx.dwCrcKey != 0 && (triggerBits != 0 || (block && (BlockLoad(block->dwOutputFlag) & 1u)));
    const FixedParts& fixed = ThreadFixedParts(t);

    HeaderWriter<C> w(buffer, capacity);
    w.Char(u'[');
    w.RightAligned(LineLevelName(r.nLevel), 5);
    if (longForm) {
        w.Char(u'.');
        w.Hex8(ctx.dwCrcKey);
        w.Char(u'.');
        w.Unsigned(r.dwParam);
    }
    w.Part(fixed.time, fixed.time8, fixed.timeLen, true, true);
    w.AsciiBytes(MillisecondDigits(t.wMilliseconds), 3);
    w.Part(fixed.process, fixed.process8, fixed.processLen, fixed.processAscii, fixed.processClean);
    w.Text(r.pszModule ? r.pszModule : u"");
    w.Ascii(u"->");
    w.Text(r.pszFile ? r.pszFile : u"");
    if (fn || r.nLine > 0) {
        w.Char(u'@');
        w.Signed(r.nLine);
    }
    if (fn) {
        w.Char(u'@');
        w.Units(fn, fnLength);
    }
    w.Ascii(u"]: ");
    int n = w.Finish();
    if (n < kHeaderWidth && capacity > kHeaderWidth) {
        for (int i = n; i < kHeaderWidth; ++i) buffer[i] = static_cast<C>(' ');
        n = kHeaderWidth;
        buffer[n] = 0;
    }
    if (notAscii) *notAscii = w.NotAscii();
    if (hasControl) *hasControl = w.HasControl();
    return n;
}

int FormatHeader(const LogContext& ctx, uint32_t triggerBits, const CKXLogCtrl& ctrl, char16_t* buffer, int capacity) {
    return FormatHeaderAs<char16_t>(ctx, triggerBits, ctrl, buffer, capacity, nullptr);
}

// The length of the ASCII run at the start of text[0, n).
size_t AsciiPrefix(const char* text, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, text + i, 8);
        if (word & 0x8080808080808080ull) break;
    }
    while (i < n && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    return i;
}

// Whether text[0, n) is all ASCII; *special: whether it holds a zero, CR
// or LF byte (set only when it is ASCII). One pass, sixteen bytes at a time.
bool ScanAscii(const char* text, size_t n, bool* special) {
    size_t i = 0;
    unsigned high = 0, hits = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        high |= static_cast<unsigned>(_mm_movemask_epi8(v));
        hits |= static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, zero), _mm_cmpeq_epi8(v, cr)), _mm_cmpeq_epi8(v, lf))));
    }
#endif
    for (; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        high |= c >> 7;
        hits |= (c == 0 || c == '\r' || c == '\n') ? 1u : 0u;
    }
    *special = hits != 0;
    return high == 0;
}

// The result of one bounded format: the text length, or -1 when it failed
// (errorCell then holds the reason).
int CheckedLength(int result, int capacity, int32_t& errorCell) {
    if (result >= 0) return result;
    if (result == plat::kFormatTruncated && errno == ERANGE) return capacity - 1;
    if (result == plat::kFormatBadPointer) {
        errorCell = kFormatFaultCode;
    } else {
        const int e = plat::FormatErrorNumber(result);
        errorCell = e != 0 ? e : kFormatFaultCode;
    }
    return -1;
}

int WideErrorText(char16_t* out, int capacity, int32_t errorCell, const char16_t* format) {
    int n = errorCell == kFormatFaultCode
                ? plat::FormatWide(out, static_cast<size_t>(capacity), u"LOG error: crash!!! format: %s", format)
                : plat::FormatWide(out, static_cast<size_t>(capacity), u"LOG error: %d! format: %s", errorCell, format);
    return n >= 0 ? n : static_cast<int>(plat::WStrLen(out));
}

int NarrowErrorText(char* out, int capacity, int32_t errorCell, const char* format) {
    int n = errorCell == kFormatFaultCode
                ? plat::FormatNarrow(out, static_cast<size_t>(capacity), "LOG error: crash!!! format: %s", format)
                : plat::FormatNarrow(out, static_cast<size_t>(capacity), "LOG error: %d! format: %s", errorCell, format);
    return n >= 0 ? n : static_cast<int>(std::strlen(out));
}

int FormatMessage(const LogRecord& r, char16_t* out, int capacity, int32_t& errorCell) {
    if (capacity <= 1) {
        if (capacity == 1) out[0] = 0;
        return 0;
    }
    if (r.pszFormatW) {
        if (errorCell != 0) return WideErrorText(out, capacity, errorCell, r.pszFormatW);
        errno = ERANGE;
        int n = plat::kFormatBadFormat;
        if (r.pArgs) {
            va_list args;
            va_copy(args, *r.pArgs);
            n = plat::FormatWideV(out, static_cast<size_t>(capacity), r.pszFormatW, args);
            va_end(args);
        } else {
            n = plat::FormatWide(out, static_cast<size_t>(capacity), r.pszFormatW);
        }
        n = CheckedLength(n, capacity, errorCell);
        return n >= 0 ? n : WideErrorText(out, capacity, errorCell, r.pszFormatW);
    }
    if (r.pszFormatA) {
        char narrow[kNarrowChars];
        int n;
        if (errorCell != 0) {
            n = NarrowErrorText(narrow, kNarrowChars, errorCell, r.pszFormatA);
        } else {
            errno = ERANGE;
            if (r.pArgs) {
                va_list args;
                va_copy(args, *r.pArgs);
                n = plat::FormatNarrowV(narrow, kNarrowChars, r.pszFormatA, args);
                va_end(args);
            } else {
                n = plat::FormatNarrow(narrow, kNarrowChars, r.pszFormatA);
            }
            n = CheckedLength(n, kNarrowChars, errorCell);
            if (n < 0) n = NarrowErrorText(narrow, kNarrowChars, errorCell, r.pszFormatA);
        }
        // ASCII text is the same in code page 936 and UTF-16: widened as it
        // is, without the converter.
        const size_t ascii = AsciiPrefix(narrow, static_cast<size_t>(n));
        if (ascii == static_cast<size_t>(n)) {
            size_t w = ascii < static_cast<size_t>(capacity) ? ascii : static_cast<size_t>(capacity) - 1;
            size_t i = 0;
#if defined(__SSE2__)
            for (; i + 16 <= w; i += 16) {
                const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(narrow + i));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(bytes, _mm_setzero_si128()));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(bytes, _mm_setzero_si128()));
            }
#endif
            for (; i < w; ++i) out[i] = static_cast<unsigned char>(narrow[i]);
            out[w] = 0;
            return static_cast<int>(w);
        }
        char16_t wide[kNarrowChars];
        size_t w = plat::Cp936ToWide(narrow, n, wide, kNarrowChars);
        if (w >= static_cast<size_t>(capacity)) w = static_cast<size_t>(capacity) - 1;
        std::memcpy(out, wide, w * sizeof(char16_t));
        out[w] = 0;
        return static_cast<int>(w);
    }
    out[0] = 0;
    return 0;
}

}  // namespace

const char16_t* ExeFileName() {
    // Filled once and published with release: a thread that finds it
    // published reads the whole text. Threads that come while the first one
    // fills it wait for it (only ever on a process's first lines).
    static char16_t s_path[260];
    static const char16_t* s_name = nullptr;
    static int s_filling = 0;
    if (const char16_t* name = __atomic_load_n(&s_name, __ATOMIC_ACQUIRE)) return name;
    if (__atomic_exchange_n(&s_filling, 1, __ATOMIC_ACQ_REL) == 0) {
        plat::CopyWString(s_path, 260, plat::GetExecutablePath());
        const char16_t* name = s_path;
        for (const char16_t* p = s_path; *p; ++p)
            if (plat::IsPathSep(*p)) name = p + 1;
        __atomic_store_n(&s_name, name, __ATOMIC_RELEASE);
        return name;
    }
    const char16_t* name;
    while (!(name = __atomic_load_n(&s_name, __ATOMIC_ACQUIRE))) plat::SwitchToThread();
    return name;
}

int FormatLine(const LogContext& ctx, uint32_t triggerBits, const CKXLogCtrl& ctrl, char16_t* buffer, int capacity,
               int32_t& errorCell) {
    if (!ctx.pRecord || capacity <= 0) return 0;
    const int header = FormatHeader(ctx, triggerBits, ctrl, buffer, capacity);
    return header + FormatMessage(*ctx.pRecord, buffer + header, capacity - header, errorCell);
}

namespace {

// Whether bytes[0, n) holds a zero, CR or LF byte: sixteen at a time.
bool HasBreakOrZero(const char* bytes, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, zero), _mm_cmpeq_epi8(v, cr)),
                                         _mm_cmpeq_epi8(v, lf));
        if (_mm_movemask_epi8(hit)) return true;
    }
#endif
    for (; i < n; ++i)
        if (bytes[i] == 0 || bytes[i] == '\r' || bytes[i] == '\n') return true;
    return false;
}

}  // namespace

int MarkLineBreaks(char* bytes, int length, int capacity) {
    if (length <= 0) return 0;
    const size_t n = static_cast<size_t>(length);
    if (!HasBreakOrZero(bytes, n)) return length;
    // The size afterwards: a TAB after each LF and after each CR that no LF
    // follows; three bytes for each zero. Cut at the capacity (never needed
    // for a text of at most capacity / 3 units): whole bytes from the end.
    size_t keep = n;
    size_t total;
    for (;;) {
        total = keep;
        for (size_t i = 0; i < keep; ++i) {
            const char c = bytes[i];
            if (c == '\n' || (c == '\r' && (i + 1 == keep || bytes[i + 1] != '\n')))
                total += 1;
            else if (c == 0)
                total += 2;
        }
        if (total <= static_cast<size_t>(capacity)) break;
        const size_t over = (total - static_cast<size_t>(capacity) + 2) / 3;
        keep = keep > over ? keep - over : 0;
        while (keep > 0 && (static_cast<unsigned char>(bytes[keep]) & 0xC0) == 0x80) --keep;  // whole characters
    }
    const size_t end = keep;
    // From the end backwards, in place.
    size_t out = total;
    for (size_t i = end; i-- > 0;) {
        const char c = bytes[i];
        if (c == 0) {
            bytes[--out] = static_cast<char>(0x80);
            bytes[--out] = static_cast<char>(0x90);
            bytes[--out] = static_cast<char>(0xE2);
            continue;
        }
        const bool lastOfBreak = c == '\n' || (c == '\r' && (i + 1 == end || bytes[i + 1] != '\n'));
        if (lastOfBreak) bytes[--out] = '\t';
        bytes[--out] = c;
    }
    return static_cast<int>(total);
}

int FormatLineUtf8(const LogContext& ctx, const CKXLogCtrl& ctrl, char* bytes) {
    if (!ctx.pRecord) return -1;
    const LogRecord& r = *ctx.pRecord;
    if (!r.pszFormatA || r.pszFormatW) return -1;
    bool notAscii = false;
    bool headerControl = false;
    const int header = FormatHeaderAs<char>(ctx, 0, ctrl, bytes, kLineCapacity, &notAscii, &headerControl);
    // A header that is not ASCII, or one that was cut: the wide way.
    if (notAscii || header >= kLineCapacity - 1) return -1;
    // The message space in UTF-16 units, as the wide line would have it.
    const int capacity = kLineCapacity - header;
    // The narrow message right after the header (kNarrowChars bytes fit:
    // the header is under kLineCapacity bytes).
    static_assert(kUtf8Bytes - kLineCapacity >= kNarrowChars, "the narrow message fits behind any header");
    char* message = bytes + header;
    errno = ERANGE;
    int n;
    if (r.pArgs) {
        va_list args;
        va_copy(args, *r.pArgs);
        n = plat::FormatNarrowV(message, kNarrowChars, r.pszFormatA, args);
        va_end(args);
    } else {
        n = plat::FormatNarrow(message, kNarrowChars, r.pszFormatA);
    }
    int32_t error = 0;
    n = CheckedLength(n, kNarrowChars, error);
    if (n < 0) return -1;  // the wide way writes the error text and raises the level
    bool special = true;  // a break or a zero may be in the message
    if (ScanAscii(message, static_cast<size_t>(n), &special)) {
        // ASCII is the same bytes in code page 936, UTF-16 and UTF-8.
        if (n > capacity - 1) n = capacity - 1;
    } else {
        special = true;
        char16_t wide[kNarrowChars];
        size_t w = plat::Cp936ToWide(message, n, wide, kNarrowChars);
        if (w >= static_cast<size_t>(capacity)) w = static_cast<size_t>(capacity) - 1;
        n = ToUtf8(wide, static_cast<int>(w), message, kUtf8Capacity - header);
        if (n < 0) n = 0;
    }
    n += header;
    if (headerControl || special) {
        while (n > 0 && (bytes[n - 1] == '\r' || bytes[n - 1] == '\n')) --n;
        n = MarkLineBreaks(bytes, n, kUtf8Capacity);
    }
    bytes[n++] = '\r';
    bytes[n++] = '\n';
    return n;
}

uint32_t WriteLine(CShareLogFile& shareFile, const char16_t* line, int length) {
    char bytes[kUtf8Bytes];
    int n = ToUtf8(line, length, bytes, kUtf8Capacity);
    if (n < 0) n = 0;
    while (n > 0 && (bytes[n - 1] == '\r' || bytes[n - 1] == '\n')) --n;
    n = MarkLineBreaks(bytes, n, kUtf8Capacity);
    bytes[n++] = '\r';
    bytes[n++] = '\n';
    return shareFile.Write(bytes, static_cast<uint32_t>(n));
}

uint32_t StatementKey(const LogRecord& record) {
    uint32_t crc = 0;
    if (record.pszFile) {
        char16_t name[256];
        size_t n = 0;
        for (; n < 256 && record.pszFile[n]; ++n) {
            const char16_t c = record.pszFile[n];
            name[n] = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
        }
        if (n == 256) n = 255;
        crc = Crc32Update(crc, name, static_cast<int>(n * sizeof(char16_t)));
    }
    const char16_t* format = record.pszFormatW;
    char16_t converted[513];
    if (!format && record.pszFormatA) {
        KXLogUtils::Cp936PrefixToWide(record.pszFormatA, 512, converted);
        format = converted;
    }
    if (format) {
        size_t n = plat::WStrLen(format);
        if (n > 256) n = 256;
        crc = Crc32Update(crc, format, static_cast<int>(n * sizeof(char16_t)));
    }
    return crc;
}

}  // namespace KXLOGEX
