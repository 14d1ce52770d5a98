#include "DiagCommand.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/File.h"

namespace kxlog {

namespace {

// The file wraps at 10 MiB; one line more may stand beyond that.
constexpr size_t kMaxDiagBytes = 0xA00000 + 4096;

void AppendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

std::string DiagTextToUtf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    const size_t units = in.size() / 2;
    auto unit = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<unsigned char>(in[2 * i])) |
               (static_cast<uint32_t>(static_cast<unsigned char>(in[2 * i + 1])) << 8);
    };
    for (size_t i = 0; i < units; ++i) {
        uint32_t c = unit(i);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c == 0) continue;
        if (c == '\r' && i + 1 < units && unit(i + 1) == '\n') continue;
        AppendUtf8(out, c);
    }
    return out;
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
