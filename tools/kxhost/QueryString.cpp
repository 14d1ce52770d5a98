/*
 * Cuts a request target into path and query and decodes the parts. PathOf and QueryOf return views
 * into the caller's text, so that text must outlive them, while the decoders and ParseQuery return
 * copies. ParseQuery splits first and decodes afterwards, so an escaped "&" or "=" stays part of a
 * name or value.
 */
#include "QueryString.h"

namespace kxhost {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string DecodeQueryComponent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            // "%2F" gives 2 * 16 + 15 = 47, a slash. The result is not decoded again, so "%252F"
            // becomes "%2F".
            out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string DecodePath(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // The length test keeps both digit reads inside the text, so a "%4" at the end is copied
        // unchanged.
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

std::string_view QueryOf(std::string_view target) {
    const size_t q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view query = target.substr(q + 1);
    const size_t hash = query.find('#');
    return hash == std::string_view::npos ? query : query.substr(0, hash);
}

QueryParams ParseQuery(std::string_view query) {
    QueryParams params;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        // "a=1&&b" yields "a=1", an empty part that is dropped, then "b"; with no "&" left, the
        // empty view ends the loop.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (part.empty()) continue;
        const size_t eq = part.find('=');
        if (eq == std::string_view::npos)
            params.emplace_back(DecodeQueryComponent(part), std::string());
        else
            params.emplace_back(DecodeQueryComponent(part.substr(0, eq)), DecodeQueryComponent(part.substr(eq + 1)));
    }
    return params;
}

// The pointer leads into params and is good only while that list is neither changed nor destroyed.
const std::string* FindFirst(const QueryParams& params, std::string_view name) {
    for (const auto& [key, value] : params)
        if (key == name) return &value;
    return nullptr;
}

}  // namespace kxhost
