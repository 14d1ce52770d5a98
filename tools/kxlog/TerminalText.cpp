/*
 * Copies log text to an output string and replaces whatever a terminal could act on with a visible
 * escape. AppendForTerminal walks the input byte by byte, asks Utf8Length about bytes from 0x80
 * up, and escapes a single byte when no valid sequence starts there.
 */
#include "TerminalText.h"

#include <cstdio>

namespace kxlog {

namespace {

void Hex(unsigned char c, std::string& out) {
    // Four characters and the terminating zero: 0x1B becomes \x1b.
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
}

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
size_t Utf8Length(std::string_view s, size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned min;
    if (c >= 0xC2 && c <= 0xDF) n = 2, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, min = 0x10000;
    else return 0;
    if (i + n > s.size()) return 0;
    // Keeps the lead byte's payload bits. For E2 82 AC, n is 3 and the mask 0x0F, giving 2, then
    // 0x82, then 0x20AC.
    unsigned cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        const unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects overlong forms, values past Unicode's end and surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

void AppendForTerminal(std::string_view s, bool keepLineBreaks, std::string& out) {
    out.reserve(out.size() + s.size());
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else if (c == '\t' || (keepLineBreaks && (c == '\n' || (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n')))) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else if (c < 0x80) {
            Hex(c, out);
            ++i;
        } else if (const size_t n = Utf8Length(s, i)) {
            // U+0080..U+009F are the C1 controls (CSI among them).
            if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(s[i + 1]));
                out += buf;
            } else {
                out.append(s.data() + i, n);
            }
            i += n;
        } else {
            // Advances one byte, so E2 41 gives \xe2 followed by A.
            Hex(c, out);
            ++i;
        }
    }
}

}  // namespace kxlog
