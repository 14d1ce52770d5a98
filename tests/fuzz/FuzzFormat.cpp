// The formatter on any format text, narrow and wide, and the code page 936
// conversions on any bytes. Log statements pass their format through
// unchecked, so a format must never make the formatter fault.
//
// Every argument slot holds the address of a terminated text (valid as a
// narrow and as a wide string, and harmless as a number); a format may use at
// most as many slots as are passed, so inputs with more conversions than
// that are skipped.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzInput.h"
#include "platform/Format.h"

namespace {

alignas(8) const char16_t kText[] = u"fuzz \u4e2d text";

// A conversion takes at most three slots (width "*", precision "*", and a
// long double, which takes two); 40 slots cover that many.
constexpr size_t kSlots = 40;

bool FitsTheArguments(const uint8_t* data, size_t size, size_t unit) {
    size_t slots = 0;
    for (size_t i = 0; i + unit <= size; i += unit) {
        if (data[i] == '%') slots += 3;
        if (data[i] == '*') slots += 1;
        if (slots > kSlots - 4) return false;
    }
    return true;
}

#define KX_ARGS10 a, a, a, a, a, a, a, a, a, a
#define KX_ARGS40 KX_ARGS10, KX_ARGS10, KX_ARGS10, KX_ARGS10

void Check(int result, size_t count, const char16_t* out) {
    // A count is below the buffer, and the text is terminated there.
    if (result >= 0) kxfuzz::Expect(static_cast<size_t>(result) < count && out[result] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t mode = data[0] % 4;
    const size_t count = data[1] % 200;  // 0 included: nothing may be written then
    data += 2;
    size -= 2;
    const void* a = kText;
    char16_t wide[256];
    char narrow[256];

    if (mode == 0 || mode == 1) {
        if (!FitsTheArguments(data, size, 1)) return 0;
        const std::string format(reinterpret_cast<const char*>(data), size);
        const int r = plat::FormatNarrow(narrow, count, format.c_str(), KX_ARGS40);
        if (r >= 0) kxfuzz::Expect(static_cast<size_t>(r) < count && narrow[r] == 0);
        if (mode == 1) {
            plat::Cp936ToWide(format.data(), static_cast<ptrdiff_t>(format.size()), wide, count);
            plat::Cp936ToWide(format.c_str(), -1, nullptr, 0);
        }
    } else {
        std::u16string format = kxfuzz::Utf16Pairs(data, size);
        // The wide check counts units; do it on the units the format has.
        if (!FitsTheArguments(reinterpret_cast<const uint8_t*>(format.data()), format.size() * 2, 2)) return 0;
        const int r = mode == 2 ? plat::FormatWide(wide, count, format.c_str(), KX_ARGS40)
                                : plat::FormatWideTrusted(wide, count, format.c_str(), KX_ARGS40);
        Check(r, count, wide);
        plat::WideToCp936(format.data(), static_cast<ptrdiff_t>(format.size()), narrow, count);
    }
    return 0;
}
