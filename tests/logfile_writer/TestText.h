// Text for the log writer tests that shows where each byte came from; also
// used by the helper process.
#ifndef TESTS_LOGFILE_WRITER_TESTTEXT_H
#define TESTS_LOGFILE_WRITER_TESTTEXT_H

#include <cstdio>
#include <string>

namespace lfwtest {

// Log-like text whose every line carries its own start position, so a shifted,
// repeated or missing piece shows in a comparison. Lines end in CR LF.
inline std::string MakeText(size_t bytes, unsigned seed = 0) {
    std::string out;
    out.reserve(bytes + 128);
    unsigned line = 0;
    while (out.size() < bytes) {
        char head[48];
        std::snprintf(head, sizeof(head), "[%u:%08zu] ", seed, out.size());
        out += head;
        const size_t body = (line * 37u + seed * 11u) % 150u + 5u;
        for (size_t i = 0; i < body; ++i) out += static_cast<char>('a' + (line + i) % 26u);
        out += "\r\n";
        ++line;
    }
    out.resize(bytes);
    return out;
}

}  // namespace lfwtest

#endif
