/*
 * Reads a UTF-16LE diagnostic file whole into memory and prints it as UTF-8 on standard output.
 * RunDiag turns each kind of read failure into its own message and exit code 1, checks the byte
 * order mark, and hands the bytes behind it to DiagTextToUtf8. That function works on memory alone
 * and touches no file.
 */
#include "DiagCommand.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/File.h"
#include "platform/Text.h"

namespace kxlog {

namespace {

// The file wraps at 10 MiB; one line more may stand beyond that.
constexpr size_t kMaxDiagBytes = 0xA00000 + 4096;

}  // namespace

// The halving drops a last odd byte: 5 bytes give 2 units.
std::string DiagTextToUtf8(std::string_view in) {
    // UTF-16LE units without NULs, CR LF as LF; the conversion (a lone
    // surrogate becomes U+FFFD) is the platform's.
    const size_t units = in.size() / 2;
    auto unit = [&](size_t i) {
        // The bytes go through unsigned char because a plain char may be signed: 0xE9 0x00 must
        // give 0x00E9, not 0xFFE9.
        return static_cast<char16_t>(static_cast<unsigned char>(in[2 * i]) |
                                     (static_cast<unsigned char>(in[2 * i + 1]) << 8));
    };
    plat::WString text;
    text.reserve(units);
    for (size_t i = 0; i < units; ++i) {
        const char16_t c = unit(i);
        if (c == 0) continue;
        // Only a CR directly before an LF is left out; a lone CR stays in the text.
        if (c == u'\r' && i + 1 < units && unit(i + 1) == u'\n') continue;
        text.push_back(c);
    }
    return plat::Utf16ToUtf8(text);
}

int RunDiag(const Options& o) {
    const std::string& path = o.args[0];
    std::string bytes;
    const plat::SmallFileRead read = plat::ReadSmallFile(path, kMaxDiagBytes, &bytes);
    switch (read.status) {
        case plat::SmallFileStatus::kRead: break;
        case plat::SmallFileStatus::kOpenFailed:
            std::fprintf(stderr, "kxlog diag: cannot open %s: %s\n", path.c_str(), std::strerror(read.err));
            return 1;
        case plat::SmallFileStatus::kReadFailed:
            std::fprintf(stderr, "kxlog diag: cannot read %s: %s\n", path.c_str(), std::strerror(read.err));
            return 1;
        case plat::SmallFileStatus::kTooLarge:
            std::fprintf(stderr, "kxlog diag: %s is larger than a diagnostic file can be (%zu bytes)\n", path.c_str(),
                         kMaxDiagBytes);
            return 1;
        default:  // fstat failed or not a regular file
            std::fprintf(stderr, "kxlog diag: %s is not a regular file\n", path.c_str());
            return 1;
    }
    // The size test comes first so that both bytes exist; an empty file ends here too.
    if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
        static_cast<unsigned char>(bytes[1]) != 0xFE) {
        std::fprintf(stderr, "kxlog diag: %s is not a diagnostic file (no UTF-16LE byte order mark)\n", path.c_str());
        return 1;
    }
    const std::string text = DiagTextToUtf8(std::string_view(bytes).substr(2));
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace kxlog
