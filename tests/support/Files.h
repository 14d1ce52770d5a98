// Whole files as bytes, and the small text looks the tests make in them.
#ifndef KX_TESTS_SUPPORT_FILES_H
#define KX_TESTS_SUPPORT_FILES_H

#include <fstream>
#include <iterator>
#include <string>

namespace kxtest {

// The file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's content with the bytes.
inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The ASCII characters of UTF-16LE text (the diagnostic log file's form);
// other characters are left out.
inline std::string AsciiOfUtf16le(const std::string& utf16le) {
    std::string out;
    for (size_t i = 0; i + 1 < utf16le.size(); i += 2)
        if (utf16le[i + 1] == 0) out.push_back(utf16le[i]);
    return out;
}

// How often what occurs in text (overlapping occurrences count).
inline size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace kxtest

#endif
