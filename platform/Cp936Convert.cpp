/*
 * Converts text between CP936 and UTF-16, replacing what cannot be converted instead of failing.
 * Both public directions end in one template, which copies ASCII units itself and hands the rest
 * to iconv through ConvertStep. The descriptors belong to the calling thread, so no locking is
 * needed, and they are reset each time they are fetched.
 */
#include "platform/Cp936Convert.h"

#include <cstring>

#include "platform/Format.h"

namespace plat {
namespace cp936 {
namespace {

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// With the byte order named, iconv neither writes nor expects a byte order mark.
constexpr const char* kUtf16 = "UTF-16LE";
#else
constexpr const char* kUtf16 = "UTF-16BE";
#endif

struct ThreadConverters {
    iconv_t toWide = kNoIconv;
    iconv_t toNarrow = kNoIconv;
    // Set before the first open, so a failed iconv_open is not repeated on every conversion.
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

// A negative len means text ends at a zero unit. The result leaves out the terminator, so a buffer
// for the whole text needs the counted length plus one.
template <typename Src, typename Dst>
size_t ConvertTextImpl(const Src* text, ptrdiff_t len, Dst* out, size_t outCount, Dst replacement) {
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
    // One unit is kept back for the terminator: outCount 5 gives cap 4, and out[4] is the last
    // place the zero can go.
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
        // Fetched at the first non-ASCII unit, so pure ASCII text never opens a descriptor.
        if (!haveCd) {
            haveCd = true;
            cd = ConverterFrom<Src>();
        }
        // Without a converter each unit is replaced singly, so a two-byte character yields two
        // replacements.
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
        // ConvertStep moves op even when it stops early, so the units converted before an error
        // count too.
        written += static_cast<size_t>(op - base);
        if (r == Conv::kOk) break;
        if (r == Conv::kTooBig) {
            // When counting, only the scratch is full: ip has advanced, and the next round
            // overwrites the scratch.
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

iconv_t ThreadToWide() { return t_conv.ToWide(); }
iconv_t ThreadToNarrow() { return t_conv.ToNarrow(); }

size_t ConvertText(const char* text, ptrdiff_t len, char16_t* out, size_t outCount, char16_t replacement) {
    return ConvertTextImpl<char, char16_t>(text, len, out, outCount, replacement);
}

size_t ConvertText(const char16_t* text, ptrdiff_t len, char* out, size_t outCount, char replacement) {
    return ConvertTextImpl<char16_t, char>(text, len, out, outCount, replacement);
}

}  // namespace cp936

size_t Cp936ToWide(const char* text, ptrdiff_t len, char16_t* out, size_t outCount) {
    return cp936::ConvertText(text, len, out, outCount, u'\uFFFD');
}

size_t WideToCp936(const char16_t* text, ptrdiff_t len, char* out, size_t outCount) {
    return cp936::ConvertText(text, len, out, outCount, '?');
}

}  // namespace plat
