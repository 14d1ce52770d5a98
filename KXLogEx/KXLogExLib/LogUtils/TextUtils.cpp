/*
 * Builds file paths, converts text between UTF-16, UTF-8 and code page 936, and computes CRC-32,
 * writing results only to the caller's buffers. ToUtf8 first settles how many units fit, by a
 * three-bytes-per-unit bound or by Utf8Size, and then lets Encode write without bounds checks. The
 * CRC tables are built at compile time, so Crc32Update shares only constant data.
 */
#include "LogUtils/TextUtils.h"

#include <array>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>

#include "platform/Format.h"
#include "platform/Path.h"
#include "platform/System.h"
#include "platform/Text.h"

namespace KXLogUtils {

int JoinDirFile(char16_t* out, const char16_t* pszDir, const char16_t* pszFile) {
    if (!out || !pszFile || !*pszFile) return 0;
    const size_t fileLen = plat::WStrLen(pszFile);
    if (fileLen >= kMaxPath) return 0;

    if (pszDir && *pszDir) {
        const size_t dirLen = plat::WStrLen(pszDir);
        // Checked before the first copy, so a failure leaves out untouched. With a separator to
        // add, lengths 200 and 58 make 259 characters and pass; 200 and 59 leave no room for the
        // terminator.
        if (dirLen + fileLen + 1 >= kMaxPath) return 0;
        std::memcpy(out, pszDir, dirLen * sizeof(char16_t));
        size_t n = dirLen;
        if (!plat::IsPathSep(out[n - 1])) out[n++] = plat::kPathSep;
        std::memcpy(out + n, pszFile, (fileLen + 1) * sizeof(char16_t));
        return 1;
    }

    // The executable's directory, read into a buffer of kMaxPath characters
    // as the Windows module-file-name call does (a longer path is cut).
    plat::WString exe = plat::GetExecutablePath();
    if (exe.size() >= kMaxPath) exe.resize(kMaxPath - 1);
    size_t sep = plat::WString::npos;
    for (size_t i = exe.size(); i-- > 0;) {
        if (plat::IsPathSep(exe[i])) {
            sep = i;
            break;
        }
    }
    if (sep == plat::WString::npos) return 0;
    // Keeps the separator itself, so none has to be added before the file name.
    const size_t dirLen = sep + 1;
    if (dirLen + fileLen >= kMaxPath) return 0;
    std::memcpy(out, exe.data(), dirLen * sizeof(char16_t));
    std::memcpy(out + dirLen, pszFile, (fileLen + 1) * sizeof(char16_t));
    return 1;
}

namespace {

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// UTF-8 size of text[0, n).
int64_t Utf8Size(const char16_t* text, int n) {
    // Must choose the same byte count per character as Encode: ToUtf8 relies on this sum as the
    // only guard against writing past the output.
    int64_t bytes = 0;
    for (int i = 0; i < n; ++i) {
        const char16_t c = text[i];
        if (c < 0x80) bytes += 1;
        else if (c < 0x800) bytes += 2;
        else if (IsHigh(c) && i + 1 < n && IsLow(text[i + 1])) {
            bytes += 4;
            ++i;
        } else bytes += 3;  // BMP character, or an unpaired surrogate as U+FFFD
    }
    return bytes;
}

int Encode(const char16_t* text, int n, char* out) {
    unsigned char* p = reinterpret_cast<unsigned char*>(out);
    for (int i = 0; i < n; ++i) {
        // Runs of ASCII: each unit is its own byte. Eight units at a time
        // where SSE2 is there, then four.
#if defined(__SSE2__)
        while (i + 8 <= n) {
            const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
            // A lane compares equal to zero only if its unit is below 0x80, so 0xFFFF means that
            // all eight are ASCII. Otherwise the block is left to the narrower steps below.
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFF80))),
                                                  _mm_setzero_si128())) != 0xFFFF)
                break;
            // Packing saturates larger values, so it is exact only after the test above. Just the
            // low eight bytes are stored, which keeps the write within the eight bytes counted for
            // these units.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(units, units));
            p += 8;
            i += 8;
        }
#endif
        while (i + 4 <= n) {
            uint64_t units;
            std::memcpy(&units, text + i, 8);
            if (units & 0xFF80FF80FF80FF80ull) break;
            p[0] = static_cast<unsigned char>(units);
            p[1] = static_cast<unsigned char>(units >> 16);
            p[2] = static_cast<unsigned char>(units >> 32);
            p[3] = static_cast<unsigned char>(units >> 48);
            p += 4;
            i += 4;
        }
        // The block loops can consume the rest of the text, and reading text[i] would then pass
        // its end.
        if (i >= n) break;
        uint32_t c = text[i];
        if (c < 0x80) {
            *p++ = static_cast<unsigned char>(c);
            continue;
        }
        if (c < 0x800) {
            *p++ = static_cast<unsigned char>(0xC0 | (c >> 6));
            *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
            continue;
        }
        if (IsHigh(static_cast<char16_t>(c)) && i + 1 < n && IsLow(text[i + 1])) {
            // Joins the pair and steps over its low half. For D83D DE00: 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600, written as F0 9F 98 80.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00u);
            *p++ = static_cast<unsigned char>(0xF0 | (c >> 18));
            *p++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
            *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
            continue;
        }
        // Only unpaired surrogates get here, because pairs have already continued. The replacement
        // also takes three bytes, as Utf8Size counted.
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        *p++ = static_cast<unsigned char>(0xE0 | (c >> 12));
        *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    }
    return static_cast<int>(p - reinterpret_cast<unsigned char*>(out));
}

}  // namespace

int ToUtf8(const char16_t* pszText, int nChars, char* out, int cbOut) {
    if (!pszText) return 0;
    int n = nChars;
    if (n < 0) {
        const size_t len = plat::WStrLen(pszText);
        n = len > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(len);
    }
    // No UTF-16 unit takes more than three bytes: with that much room the
    // text fits whole and its size need not be asked for first.
    if (out && cbOut > 0 && static_cast<int64_t>(n) * 3 <= cbOut) return n > 0 ? Encode(pszText, n, out) : 0;
    int64_t size = Utf8Size(pszText, n);
    // A size beyond the int range is reported as 0, not as a truncated number.
    if (!out || cbOut <= 0) return size > 0x7FFFFFFF ? 0 : static_cast<int>(size);
    while (size > cbOut) {
        // Drops about half the excess bytes in units, at least one, then measures again, so the
        // loop must end. Ten ASCII units into 4 bytes: cut 4 leaves 6, cut 2 leaves 4, which fits.
        const int64_t cut = (size - cbOut) / 2 + 1;
        if (cut >= n) return 0;  // nothing left: the size of an empty text is 0
        n -= static_cast<int>(cut);
        size = Utf8Size(pszText, n);
    }
    if (size <= 0) return 0;
    return Encode(pszText, n, out);
}

size_t Cp936PrefixToWide(const char* text, size_t maxBytes, char16_t* out) {
    if (!out) return 0;
    // The bounded scan lets text lack a terminator, provided maxBytes bytes are readable.
    const size_t len = text ? ::strnlen(text, maxBytes) : 0;
    const size_t w = plat::Cp936ToWide(text ? text : "", static_cast<ptrdiff_t>(len), out, maxBytes + 1);
    // The index is clamped to maxBytes, the last element of out, so the terminator stays inside
    // the buffer whatever length the conversion reports.
    out[w < maxBytes ? w : maxBytes] = 0;
    return w < maxBytes ? w : maxBytes;
}

namespace {

// The standard table of the reflected polynomial 0xEDB88320, extended to
// eight tables so that eight bytes are folded per step (slicing-by-8); the
// result is the same as the byte-at-a-time loop.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeTables() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    // Entry t[s][i] carries byte i past s further zero bytes. It is derived from table s - 1 and
    // the finished t[0], so the first loop has to complete before this one.
    for (uint32_t i = 0; i < 256; ++i)
        for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    return t;
}

constexpr std::array<std::array<uint32_t, 256>, 8> kCrcTables = MakeTables();
static_assert(kCrcTables[0][1] == 0x77073096u, "standard CRC-32 table");

}  // namespace

uint32_t Crc32Update(uint32_t crc, const void* pData, int nCount) {
    // Rejecting counts below 1 here also keeps a negative one from becoming a huge size_t.
    if (!pData || nCount < 1) return crc;
    const unsigned char* p = static_cast<const unsigned char*>(pData);
    size_t n = static_cast<size_t>(nCount);
    // Undoes the inversion of the previous call's return, so feeding one result into the next call
    // gives the same CRC as a single call over the joined data.
    uint32_t c = ~crc;
    const auto& t = kCrcTables;
    while (n >= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        // Little-endian loads: the first byte is the low byte of lo.
        lo ^= c;
        // The byte at p has seven more after it in this step and so uses t[7]; the byte at p + 7
        // uses t[0]. All 32 bits of the old c are already folded into lo, so hi is used as loaded.
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return ~c;
}

// Encode's four-unit step needs this too: it takes the first character from the low 16 bits of its
// 64-bit load.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the CRC loads assume a little-endian host");

}  // namespace KXLogUtils
