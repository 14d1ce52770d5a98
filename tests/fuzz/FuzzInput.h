// Helpers the fuzz targets share: turning fuzzer bytes into the texts the
// parsers take.
#ifndef KX_TESTS_FUZZ_FUZZINPUT_H
#define KX_TESTS_FUZZ_FUZZINPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace kxfuzz {

// Wide text from bytes: every byte one character (ASCII-like texts, which
// most mutations keep), or little-endian pairs (any UTF-16 unit).
inline std::u16string WidenBytes(const uint8_t* data, size_t size) {
    std::u16string out;
    out.reserve(size);
    for (size_t i = 0; i < size; ++i) out.push_back(static_cast<char16_t>(data[i]));
    return out;
}

inline std::u16string Utf16Pairs(const uint8_t* data, size_t size) {
    std::u16string out;
    out.reserve(size / 2);
    for (size_t i = 0; i + 1 < size; i += 2) out.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    return out;
}

// A property the target checks: a failure is a finding, reported as a crash.
inline void Expect(bool ok) {
    if (!ok) std::abort();
}

}  // namespace kxfuzz

#endif
