// The printf engine behind platform/Format.h: the format text is parsed one
// field at a time and each conversion kind has its emitter; string arguments
// are read through UntrustedText, other widths converted through cp936.
#include "platform/Format.h"

#include <locale.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "platform/Cp936Convert.h"
#include "platform/UntrustedText.h"

namespace plat {
namespace {

using cp936::Conv;
using cp936::ConvertChar;
using cp936::ConverterFrom;
using cp936::ConvertStep;
using cp936::kNoIconv;

// ---------------------------------------------------------------------------
// Output with a hard bound; counts what it drops.

// A call of its own, so that the compiler does not weigh a long copy against
// the size of a short source it can see (EmitChars' two characters).
__attribute__((noinline)) void BlockCopy(void* dst, const void* src, size_t bytes) { std::memcpy(dst, src, bytes); }

// The length of the text in s[0, n) up to its first zero unit (n if none).
inline size_t UnitsBeforeZero(const char* s, size_t n) {
    if (n <= 32) {
        // Short arguments without the call.
        size_t i = 0;
        while (i < n && s[i]) ++i;
        return i;
    }
    const void* zero = std::memchr(s, 0, n);
    return zero ? static_cast<size_t>(static_cast<const char*>(zero) - s) : n;
}
inline size_t UnitsBeforeZero(const char16_t* s, size_t n) {
    size_t i = 0;
    while (i < n && s[i]) ++i;
    return i;
}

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
        if (n <= 16) {
            // Most runs (literal parts, short arguments) without a call.
            for (size_t i = 0; i < n; ++i) buf[pos + i] = s[i];
        } else {
            BlockCopy(buf + pos, s, n * sizeof(C));
        }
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
        const size_t n = UnitsBeforeZero(chunk, got);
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

// Parses the field after its '%': flags, width, precision and size, taking
// "*" values from the arguments. f is left on the conversion character.
template <typename C>
void ParseField(const C*& f, va_list* ap, FieldFormat& field) {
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
}

// d, i
template <typename C>
void EmitSignedArg(Out<C>& out, va_list* ap, const FieldFormat& field) {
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
}

// u, o, x, X, p
template <typename C>
void EmitUnsignedArg(Out<C>& out, char conv, va_list* ap, FieldFormat field) {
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
}

// c, C
template <typename C>
void EmitCharArg(Out<C>& out, char conv, va_list* ap, const FieldFormat& field) {
    using Other = std::conditional_t<std::is_same_v<C, char>, char16_t, char>;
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
}

// s, S
template <typename C>
Status EmitStringArg(Out<C>& out, char conv, va_list* ap, const FieldFormat& field, bool trusted) {
    using Other = std::conditional_t<std::is_same_v<C, char>, char16_t, char>;
    if (WideArgument<C>(conv, field.size) == std::is_same_v<C, char16_t>)
        return EmitSameWidth<C>(out, va_arg(*ap, const C*), field, trusted);
    return EmitConverted<Other, C>(out, va_arg(*ap, const Other*), field, trusted);
}

// e, E, f, F, g, G, a, A
template <typename C>
void EmitFloatArg(Out<C>& out, char conv, va_list* ap, const FieldFormat& field) {
    const double v =
        field.size == Size::kLongDouble ? static_cast<double>(va_arg(*ap, long double)) : va_arg(*ap, double);
    EmitFloat(out, v, conv, field);
}

template <typename C>
Status Run(Out<C>& out, const C* f, va_list* ap, bool trusted) {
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
        ParseField(f, ap, field);
        const C convChar = *f;
        if (!convChar) return Status::kBadFormat;
        ++f;
        const char conv = convChar < 0x80 ? static_cast<char>(convChar) : '\0';
        switch (conv) {
        case '%':
            out.Put(static_cast<C>('%'));
            break;
        case 'd':
        case 'i':
            EmitSignedArg(out, ap, field);
            break;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        case 'p':
            EmitUnsignedArg(out, conv, ap, field);
            break;
        case 'c':
        case 'C':
            EmitCharArg(out, conv, ap, field);
            break;
        case 's':
        case 'S': {
            const Status st = EmitStringArg(out, conv, ap, field, trusted);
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
        case 'A':
            EmitFloatArg(out, conv, ap, field);
            break;
        default:
            // %n writes through an argument: refused, as the Windows C
            // run-time refuses it by default. Anything else is not a
            // conversion at all.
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
    // The Windows C run-time's errno numbers, which callers store and log:
    // ERANGE, EINVAL and EILSEQ there (EILSEQ is 84 on Linux, 42 on Windows).
    constexpr int kWinErange = 34;
    constexpr int kWinEinval = 22;
    constexpr int kWinEilseq = 42;
    switch (result) {
    case kFormatTruncated:
        return kWinErange;
    case kFormatBadFormat:
        return kWinEinval;
    case kFormatBadText:
        return kWinEilseq;
    default:
        return 0;
    }
}

}  // namespace plat
