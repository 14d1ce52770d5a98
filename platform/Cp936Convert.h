// Code page 936 (GBK) and UTF-16 through iconv, for the formatter and the
// text conversions of platform/Format.h: one pair of descriptors per thread,
// opened on the thread's first conversion and closed when it ends.
#ifndef PLATFORM_CP936CONVERT_H
#define PLATFORM_CP936CONVERT_H

#include <iconv.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace plat {
namespace cp936 {

inline const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);

// The calling thread's descriptors, in their initial state, or kNoIconv.
iconv_t ThreadToWide();
iconv_t ThreadToNarrow();

template <typename Src>
iconv_t ConverterFrom() {
    if constexpr (std::is_same_v<Src, char>) {
        return ThreadToWide();
    } else {
        return ThreadToNarrow();
    }
}

enum class Conv { kOk, kTooBig, kIncomplete, kInvalid };

// One iconv step; sizes in units of the respective types.
template <typename Src, typename Dst>
inline Conv ConvertStep(iconv_t cd, const Src*& in, size_t& inUnits, Dst*& out, size_t& outUnits) {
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
inline size_t ConvertChar(Src c, Dst* out) {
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

// Trusted text conversion with replacement characters; out may be null to
// count (the conversions behind Cp936ToWide and WideToCp936).
size_t ConvertText(const char* text, ptrdiff_t len, char16_t* out, size_t outCount, char16_t replacement);
size_t ConvertText(const char16_t* text, ptrdiff_t len, char* out, size_t outCount, char replacement);

}  // namespace cp936
}  // namespace plat

#endif
