// Whole files as bytes.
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

}  // namespace kxtest

#endif
