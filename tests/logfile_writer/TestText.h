// Text for the log writer tests that shows where each byte came from; also
// used by the helper process.
#ifndef TESTS_LOGFILE_WRITER_TESTTEXT_H
#define TESTS_LOGFILE_WRITER_TESTTEXT_H

#include <cstdio>
#include <cstring>
#include <string>

namespace lfwtest {

// Log-like text whose every line carries its own start position, so a shifted,
// repeated or missing piece shows in a comparison. Lines start with a line
// header of the loggers' short form (the drain keeps only such lines) and
// end in CR LF.
inline std::string MakeText(size_t bytes, unsigned seed = 0) {
    std::string out;
    out.reserve(bytes + 256);
    unsigned line = 0;
    while (out.size() < bytes) {
        char head[64];
        std::snprintf(head, sizeof(head), "[ INFO][00:00:00.000][%u:%08zu] ", seed, out.size());
        const size_t body = (line * 37u + seed * 11u) % 150u + 5u;
        const size_t left = bytes - out.size();
        if (left < std::strlen(head) + body + 2 + 48 && out.size() != 0) {
            // The last line takes the rest, so the text ends with a line end.
            out.resize(out.size() - 2);
            for (size_t i = 0; i < left; ++i) out += static_cast<char>('a' + i % 26u);
            out += "\r\n";
            break;
        }
        out += head;
        for (size_t i = 0; i < body; ++i) out += static_cast<char>('a' + (line + i) % 26u);
        out += "\r\n";
        ++line;
    }
    out.resize(bytes);
    return out;
}

}  // namespace lfwtest

#endif
