#include "KXSafeCheck/TextConvert.h"

#include <sstream>

namespace {

template <class T>
void Extract(const char* text, T& value) {
    if (!text) return;
    std::istringstream in{std::string(text)};
    T parsed{};
    // A failed extraction of an out-of-range number stores the limit, like
    // the stream does; one that finds no number leaves the variable alone.
    in >> parsed;
    if (!in.fail() || parsed != T{}) value = parsed;
}

}  // namespace

void StrToUInt32(const char* text, uint32_t& value) { Extract(text, value); }
void StrToInt64(const char* text, int64_t& value) { Extract(text, value); }

std::string ToNarrowText(const char16_t* text) {
    if (!text) return std::string();
    return plat::WideToThreadNarrow(plat::WStringView(text));
}
