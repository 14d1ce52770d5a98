/*
 * Checks the printf-like formatter for UTF-16 and code page 936 output: conversions, error
 * results, truncation, and string arguments that cannot be read. Most cases are table rows made by
 * the W, WR, N and NR macros; CheckWide and CheckNarrow run each row into a buffer with a marker
 * behind the allowed count and compare result, text and terminator. The checks on unreadable
 * pointers are gathered in one function that returns its failures as text. It runs in the test
 * process and again in two child processes, one with a system call refused and one with the fault
 * signals blocked, which report through their exit code.
 */
#include "platform/Format.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/CrashGuard.h"
#include "platform/Text.h"

using namespace std::string_literals;
using plat::FormatNarrow;
using plat::FormatWide;

namespace {

// Cannot be mistaken for a length, as lengths are not negative; a row that expects an error or a
// cut gives its own result instead.
constexpr int kLen = INT_MIN;  // "the length of the expected text"
// The check functions allocate one element more than this for the marker, so a count passed to
// them must not exceed 256.
constexpr size_t kBuf = 256;

std::string Show(const std::u16string& s) { return plat::Utf16ToUtf8(s); }

// Makes bytes that are not valid UTF-8 readable in a failure message: "\xC4\xE3" gives "C4 E3 ".
// The loop variable is unsigned, since a negative char would be widened and print as FFFFFFC4. The
// buffer holds two digits, the space and the terminator.
std::string Hex(const std::string& s) {
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
}

// The call is a plain function pointer, so the macro's lambda cannot capture: row arguments must
// be constants or objects at namespace scope, not a test's local variables.
struct WideRow {
    int line;
    int (*call)(char16_t*, size_t);
    std::u16string expected;
    int result;
};

// Here the expected text is in code page 936, and its size counts bytes, not characters.
struct NarrowRow {
    int line;
    int (*call)(char*, size_t);
    std::string expected;
    int result;
};

// Expects success with the text's length as the result. __VA_OPT__ drops the comma when a format
// has no arguments, and __LINE__ lets a failure name its row, as the checks themselves all sit in
// one loop.
#define W(expected, fmt, ...)                                                                          \
    WideRow {                                                                                          \
        __LINE__, [](char16_t* b, size_t n) { return FormatWide(b, n, fmt __VA_OPT__(, ) __VA_ARGS__); }, \
            expected, kLen                                                                             \
    }
// For rows whose result is not the length of the text left in the buffer: error codes and cut
// output.
#define WR(result, expected, fmt, ...)                                                                 \
    WideRow {                                                                                          \
        __LINE__, [](char16_t* b, size_t n) { return FormatWide(b, n, fmt __VA_OPT__(, ) __VA_ARGS__); }, \
            expected, result                                                                           \
    }
#define N(expected, fmt, ...)                                                                          \
    NarrowRow {                                                                                        \
        __LINE__, [](char* b, size_t n) { return FormatNarrow(b, n, fmt __VA_OPT__(, ) __VA_ARGS__); }, \
            expected, kLen                                                                             \
    }
#define NR(result, expected, fmt, ...)                                                                 \
    NarrowRow {                                                                                        \
        __LINE__, [](char* b, size_t n) { return FormatNarrow(b, n, fmt __VA_OPT__(, ) __VA_ARGS__); }, \
            expected, result                                                                           \
    }

void CheckWide(const std::vector<WideRow>& rows, size_t count = kBuf) {
    for (const WideRow& row : rows) {
        // Filled with a marker unit, so that both a missing terminator and a write beyond the
        // count show up.
        std::vector<char16_t> buf(kBuf + 1, u'\xAAAA');
        const int got = row.call(buf.data(), count);
        const int want = row.result == kLen ? static_cast<int>(row.expected.size()) : row.result;
        // On success the text is taken by the returned length, so a zero inside it is compared
        // too, as with "a\0b". On failure the result is no length, and the text runs up to the
        // terminator.
        const size_t shown = got >= 0 ? static_cast<size_t>(got) : plat::WStrLen(buf.data());
        const std::u16string text(buf.data(), shown);
        EXPECT_EQ(got, want) << "row at line " << row.line << ": \"" << Show(text) << "\"";
        EXPECT_EQ(text, row.expected) << "row at line " << row.line << ": got \"" << Show(text) << "\" want \""
                                      << Show(row.expected) << "\"";
        EXPECT_EQ(buf[shown], 0) << "row at line " << row.line << ": no terminator";
        // The count includes the terminator, so index count is the first unit the formatter must
        // leave alone.
        EXPECT_EQ(buf[count], u'\xAAAA') << "row at line " << row.line << ": wrote past the count";
    }
}

// Works as CheckWide does, but counts bytes and prints mismatches in hex, since the text need not
// be valid UTF-8.
void CheckNarrow(const std::vector<NarrowRow>& rows, size_t count = kBuf) {
    for (const NarrowRow& row : rows) {
        std::vector<char> buf(kBuf + 1, '\x55');
        const int got = row.call(buf.data(), count);
        const int want = row.result == kLen ? static_cast<int>(row.expected.size()) : row.result;
        const size_t shown = got >= 0 ? static_cast<size_t>(got) : std::strlen(buf.data());
        const std::string text(buf.data(), shown);
        EXPECT_EQ(got, want) << "row at line " << row.line << ": " << Hex(text);
        EXPECT_EQ(text, row.expected) << "row at line " << row.line << ": got " << Hex(text) << " want "
                                      << Hex(row.expected);
        EXPECT_EQ(buf[shown], 0) << "row at line " << row.line << ": no terminator";
        EXPECT_EQ(buf[count], '\x55') << "row at line " << row.line << ": wrote past the count";
    }
}

// "你好" in code page 936 and in UTF-16.
const char kNiHaoGbk[] = "\xC4\xE3\xBA\xC3";
// Two units here against four bytes in the narrow form, so a width, precision or result counted in
// the wrong unit gives a different number.
const char16_t kNiHao[] = u"\u4F60\u597D";

// The sizes follow the Windows rules and not those of 64-bit Linux: %ld and %lu take 32 bits,
// %I64d and %lld take 64, and %p prints 16 upper-case digits without a prefix. Short forms cut the
// value first: %hd of 65535 is -1, and %hhu of 257 is 1.
TEST(FormatWide, IntegersFlagsWidthPrecision) {
    // A precision switches the zero flag off, so %05.3d of 5 is "  005", and %.0d of 0 prints
    // nothing. A negative '*' width means left-aligned: width -5 with -7 gives "-7   ".
    CheckWide({
        W(u"plain text", u"plain text"),
        W(u"100%", u"100%%"),
        W(u"0 -42 -2147483648 7", u"%d %d %d %i", 0, -42, INT_MIN, 7),
        W(u"4294967295", u"%u", 4294967295u),
        W(u"   42|42   |00042|05|007|123", u"%5u|%-5u|%05u|%02u|%03u|%02u", 42u, 42u, 42u, 5u, 7u, 123u),
        W(u"+5| 5|5|-5", u"%+d|% d|%+u|% d", 5, 5, 5u, -5),
        W(u"005|  005|||+3    |-0042", u"%.3d|%05.3d|%.0d|%.0u|%-+6d|%05d", 5, 5, 0, 0u, 3, -42),
        W(u"ff|FF|0000BEEF|deadbeef|0xff|0XFF|0|0x000000ff", u"%x|%X|%08X|%08x|%#x|%#X|%#x|%#010x", 255u,
          255u, 0xBEEFu, 0xDEADBEEFu, 255u, 255u, 0u, 255u),
        W(u"10|010|0|0", u"%o|%#o|%#o|%#.0o", 8u, 8u, 0u, 0u),
        // 64-bit forms, and the 32-bit ones beside them.
        W(u"-9223372036854775808|18446744073709551615|123456789abcdef0|-1|-5|4294967295",
          u"%I64d|%I64u|%I64x|%lld|%I32d|%lu", INT64_MIN, UINT64_MAX, 0x123456789ABCDEF0ULL, -1LL, -5,
          0xFFFFFFFFu),
        W(u"-7|18446744073709551615|-3|12345678901", u"%ld|%llu|%Id|%zu", -7, ~0ULL, static_cast<ptrdiff_t>(-3),
          static_cast<size_t>(12345678901ULL)),
        W(u"-1|1|-1|1", u"%hd|%hu|%hhd|%hhu", 65535, 65537, 255, 257),
        W(u"   -7|-7   |     ab", u"%*d|%-*d|%*s", 5, -7, -5, -7, 7, u"ab"),
        W(u"0000000000001234|0000000000000000|0000000000ABCDEF|  0X00000000000000FF",
          u"%p|%p|%p|%#20p", reinterpret_cast<void*>(0x1234), nullptr, reinterpret_cast<void*>(0xABCDEF),
          reinterpret_cast<void*>(0xFF)),
    });
}

// In a wide format %s takes wide text and %S narrow text; %ls, %ws and %hs name the kind outright.
// Passing the other kind would make the formatter read the argument with the wrong unit size.
TEST(FormatWide, StringsAndCharacters) {
    // A negative '*' precision counts as none, so -1 prints all of "abc". The replacement for a
    // null string obeys the precision as well: %.2s gives "(n". For %C the value 0xC4 is a lead
    // byte without its trail byte and prints nothing. The literal with the zero inside needs its s
    // suffix, or the expected text would end after "a".
    CheckWide({
        W(u"wide|wide|wide|narrow|narrow", u"%s|%ls|%ws|%S|%hs", u"wide", u"wide", u"wide", "narrow", "narrow"),
        W(u" WARN|Unknown|ab   |abc|   ab|000ab", u"%5s|%5s|%-5s|%.3s|%5.2s|%05s", u"WARN", u"Unknown", u"ab",
          u"abcdef", u"abc", u"ab"),
        W(u"ab|abc|a  |", u"%.*s|%.*s|%*s|", 2, u"abc", -1, u"abc", -3, u"a"),
        W(u"(null)|(null)|(n", u"%s|%S|%.2s", static_cast<const char16_t*>(nullptr),
          static_cast<const char*>(nullptr), static_cast<const char16_t*>(nullptr)),
        // Narrow arguments are code page 936; the width counts UTF-16 units, the
        // precision the argument's bytes (a cut character is left out).
        W(u"\u4F60\u597D|\u4F60|\u4F60||  \u4F60|\u20AC", u"%S|%.2S|%.3S|%.1S|%3S|%hs", kNiHaoGbk, kNiHaoGbk,
          kNiHaoGbk, kNiHaoGbk, "\xC4\xE3", "\x80"),
        W(u"\u4F60\u597D1", u"\u4F60\u597D%d", 1),
        W(u"A|\u4F60|a|b|\u597D|\u20AC||  x|x  |", u"%c|%c|%C|%hc|%lc|%C|%C|%3c|%-3c|", u'A', 0x4F60, 'a', 'b',
          0x597D, 0x80, 0xC4, u'x', u'x'),
        W(u"a\0b"s, u"a%cb", 0),
        // A line header as the library builds it.
        W(u"[TRACE][09:05:03.007][KXHost.exe  1234.88   ][KXSafeChk->RSAUtils.cpp@41@Init]: ",
          u"[%5s][%02u:%02u:%02u.%03u][%s %5u.%-5u][%s->%s@%d@%s]: ", u"TRACE", 9u, 5u, 3u, 7u, u"KXHost.exe",
          1234u, 88u, u"KXSafeChk", u"RSAUtils.cpp", 41, u"Init"),
        W(u"[ WARN.0000abcd.3][00:00:00.000]", u"[%5s.%08x.%u][%02u:%02u:%02u.%03u]", u"WARN", 0xABCDu, 3u, 0u,
          0u, 0u, 0u),
    });
}

// Zero padding goes between sign and digits: -1.5 with %08.3f is "-001.500", eight characters.
// Infinity is padded with spaces even under the zero flag.
TEST(FormatWide, FloatingPoint) {
    CheckWide({
        W(u"1.500000|3.14|-001.500|1.234568e+04|0.0001|1E-10", u"%f|%.2f|%08.3f|%e|%g|%G", 1.5, 3.14159, -1.5,
          12345.678, 0.0001, 1e-10),
        W(u"2.0     |+1.000000|2.500000|  inf|  inf|0x1p+0", u"%-8.1f|%+f|%Lf|%5f|%05f|%a", 2.0, 1.0, 2.5L,
          HUGE_VAL, HUGE_VAL, 1.0),
    });
}

// The roles are swapped against the wide form: %s is narrow, and %S is wide text converted to code
// page 936. One converted character takes two bytes, so %5S puts three spaces before it. A
// precision of 1 cuts the surrogate pair in half; the half is left out and the call still
// succeeds.
TEST(FormatNarrow, ConversionsAndCodePage936) {
    CheckNarrow({
        N("abc|wide|wide|narrow", "%s|%S|%ls|%hs", "abc", u"wide", u"wide", "narrow"),
        N("\xC4\xE3\xBA\xC3|\xC4\xE3\xBA\xC3", "%S|%ws", kNiHao, kNiHao),
        // The width counts bytes, the precision the argument's UTF-16 units.
        N("\xC4\xE3\xBA\xC3|\xC4\xE3|   \xC4\xE3|\xC4\xE3\xBA\xC3", "%.2S|%.1S|%5S|%.9S", kNiHao, kNiHao,
          u"\u4F60", kNiHao),
        N("|", "%.1S|", u"\U0001F600"),
        N("z|\xC4\xE3|\xBA\xC3||\x80", "%c|%C|%lc|%C|%C", 'z', 0x4F60, 0x597D, 0xD800, 0x20AC),
        N("\xC4\xE3" "5", "\xC4\xE3%d", 5),
        N("(null)|(null)", "%s|%S", static_cast<const char*>(nullptr), static_cast<const char16_t*>(nullptr)),
        N("   42|-9223372036854775808|0000BEEF|+7|00000000DEADBEEF", "%5u|%I64d|%08X|%+d|%p", 42u, INT64_MIN,
          0xBEEFu, 7, reinterpret_cast<void*>(0xDEADBEEF)),
        N(" 0.50", "%5.2f", 0.5),
    });
}

// An error empties the buffer, so the "ok " or "abc" in front of the fault is not left behind.
// Text in a string that cannot be converted fails the whole call, whereas a single %C without a
// counterpart just prints nothing.
TEST(Format, InvalidFormatsAndTexts) {
    int sink = 0;
    CheckWide({
        WR(plat::kFormatBadFormat, u"", u"%"),
        WR(plat::kFormatBadFormat, u"", u"abc%"),
        WR(plat::kFormatBadFormat, u"", u"abc%5"),
        WR(plat::kFormatBadFormat, u"", u"%.l"),
        WR(plat::kFormatBadFormat, u"", u"%y"),
        WR(plat::kFormatBadFormat, u"", u"%1$d", 1),
        WR(plat::kFormatBadFormat, u"", u"%I6d", 1),
        WR(plat::kFormatBadFormat, u"", u"%Z", nullptr),
        WR(plat::kFormatBadFormat, u"", u"%\u4F60", 1),
        // Narrow arguments that are not code page 936 text.
        WR(plat::kFormatBadText, u"", u"ok %S", "\xFF"),
        WR(plat::kFormatBadText, u"", u"ok %S", "a\xC4"),
    });
    // Written out by hand because a row's lambda could not capture sink. The buffer starts full of
    // 'x', so a zero in front proves that it was cleared.
    std::vector<char16_t> buf(16, u'x');
    EXPECT_EQ(FormatWide(buf.data(), buf.size(), u"%d%n", 5, &sink), plat::kFormatBadFormat);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(sink, 0) << "%n must never write through its argument";

    CheckNarrow({
        NR(plat::kFormatBadFormat, "", "x%"),
        NR(plat::kFormatBadFormat, "", "%q", 1),
        // Wide arguments with characters that code page 936 lacks.
        NR(plat::kFormatBadText, "", "%S", u"\U0001F600"),
        NR(plat::kFormatBadText, "", "%S", u"\u0E01"),
        NR(plat::kFormatBadText, "", "%S", u"a\xD800"),
    });

    // A bad pointer maps to 0 just as the successful result 17 does, so this number alone does not
    // tell the two apart.
    struct {
        int result, number;
    } numbers[] = {{plat::kFormatTruncated, 34}, {plat::kFormatBadFormat, 22}, {plat::kFormatBadText, 42},
                   {plat::kFormatBadPointer, 0}, {17, 0}};
    for (const auto& n : numbers) EXPECT_EQ(plat::FormatErrorNumber(n.result), n.number) << n.result;
}

TEST(Format, BoundedOutputAndTruncation) {
    // "ab" + "   xyz" = 8 characters.
    struct {
        // Includes the terminator: the 8 characters need a count of 9, and with 8 the last one is
        // lost.
        size_t count;
        std::u16string expected;
        int result;
    } cuts[] = {
        {9, u"ab   xyz", 8}, {8, u"ab   xy", -1}, {6, u"ab   ", -1}, {4, u"ab ", -1}, {2, u"a", -1}, {1, u"", -1},
    };
    // With a count of 4, "ab" and one of the three padding spaces fit before the terminator, which
    // gives "ab " and -1.
    for (const auto& c : cuts) {
        std::vector<char16_t> buf(16, u'\xAAAA');
        EXPECT_EQ(FormatWide(buf.data(), c.count, u"ab%6s", u"xyz"), c.result) << c.count;
        EXPECT_EQ(std::u16string(buf.data()), c.expected) << c.count;
        EXPECT_EQ(buf[c.count], u'\xAAAA') << c.count;
    }
    // Padding in front of a field that is itself cut.
    CheckWide({WR(-1, u"   ", u"%8s", u"abc"), WR(-1, u"000", u"%05d", 42), WR(-1, u"+00", u"%+05d", 42)}, 4);
    // Arguments after the cut are not read: an unreadable one does not matter.
    CheckWide({WR(-1, u"ab", u"abc%s", reinterpret_cast<const char16_t*>(0x10))}, 3);
    // Narrow output is cut by bytes, as on Windows.
    CheckNarrow({NR(4, "\xC4\xE3\xBA\xC3", "%s", kNiHaoGbk), NR(4, "\xC4\xE3\xBA\xC3", "%S", kNiHao)}, 5);
    // Three bytes fit before the terminator, so the second character keeps its lead byte BA and
    // loses its trail byte. WideToCp936 differs: it drops such a character whole.
    CheckNarrow({NR(-1, "\xC4\xE3\xBA", "%s", kNiHaoGbk), NR(-1, "\xC4\xE3\xBA", "%S", kNiHao)}, 4);

    char16_t untouched[2] = {u'q', u'q'};
    // A count of 0 leaves no room even for a terminator, so the buffer must stay as it was.
    EXPECT_EQ(FormatWide(untouched, 0, u"abc"), plat::kFormatTruncated);
    EXPECT_EQ(untouched[0], u'q');
    EXPECT_EQ(FormatWide(nullptr, 5, u"abc"), plat::kFormatBadFormat);
    // With a usable buffer a null format still clears the text, which the check on untouched[0]
    // below relies on.
    EXPECT_EQ(FormatWide(untouched, 2, nullptr), plat::kFormatBadFormat);
    EXPECT_EQ(untouched[0], 0);

    // A long message in a line-sized buffer.
    std::u16string longText(5000, u'm');
    std::vector<char16_t> line(4094, 0);
    EXPECT_EQ(FormatWide(line.data(), line.size(), u"%s", longText.c_str()), plat::kFormatTruncated);
    // 4094 units hold 4093 characters and the terminator.
    EXPECT_EQ(plat::WStrLen(line.data()), 4093u);
    // The precision limits the text to exactly what fits, so the same buffer now gives success and
    // the length.
    EXPECT_EQ(FormatWide(line.data(), line.size(), u"%.4093s", longText.c_str()), 4093);
}

TEST(Format, CodePage936Conversions) {
    struct {
        std::string narrow;
        // Counted in input bytes; -1 means up to the terminator, and 2 takes "ab" out of "abc".
        ptrdiff_t len;
        size_t count;
        std::u16string wide;
    } toWide[] = {
        {kNiHaoGbk, -1, 16, kNiHao},
        {"abc", 2, 16, u"ab"},
        {"\x80", -1, 16, u"\u20AC"},
        {"a\xFF" "b", -1, 16, u"a\uFFFD" "b"},
        {"a\xC4", -1, 16, u"a\uFFFD"},
        {"\xC4\xE3\xBA\xC3x", -1, 3, kNiHao},
        {"\xC4\xE3\xBA\xC3x", -1, 2, u"\u4F60"},
        {"xyz", -1, 1, u""},
    };
    // The result is the number of units stored, without the terminator: with a count of 3 the
    // third character is cut and 2 comes back. A bad or incomplete byte becomes U+FFFD and the
    // conversion goes on, where the formatter would report bad text.
    for (const auto& c : toWide) {
        std::vector<char16_t> out(c.count + 1, u'\xAAAA');
        EXPECT_EQ(plat::Cp936ToWide(c.narrow.c_str(), c.len, out.data(), c.count), c.wide.size()) << Hex(c.narrow);
        EXPECT_EQ(std::u16string(out.data()), c.wide) << Hex(c.narrow);
        EXPECT_EQ(out[c.count], u'\xAAAA') << Hex(c.narrow);
    }
    // A null output with count 0 measures: the result is the length needed, and the caller has to
    // add one for the terminator.
    EXPECT_EQ(plat::Cp936ToWide(kNiHaoGbk, -1, nullptr, 0), 2u);
    std::string big;
    for (int i = 0; i < 1000; ++i) big += kNiHaoGbk;
    EXPECT_EQ(plat::Cp936ToWide(big.c_str(), -1, nullptr, 0), 2000u);

    struct {
        std::u16string wide;
        size_t count;
        std::string narrow;
    } toNarrow[] = {
        {kNiHao, 16, kNiHaoGbk},
        {u"\U0001F600!", 16, "??" "!"},
        {kNiHao, 4, "\xC4\xE3"},
        {u"a\u20AC", 16, "a\x80"},
    };
    for (const auto& c : toNarrow) {
        std::vector<char> out(c.count + 1, '\x55');
        EXPECT_EQ(plat::WideToCp936(c.wide.c_str(), -1, out.data(), c.count), c.narrow.size()) << Show(c.wide);
        EXPECT_EQ(std::string(out.data()), c.narrow) << Show(c.wide);
        EXPECT_EQ(out[c.count], '\x55');
    }
    EXPECT_EQ(plat::WideToCp936(kNiHao, -1, nullptr, 0), 4u);
}

// Memory with a readable part followed by a page that is gone.
class PageFixture {
public:
    // Maps three pages in one go and then takes two away, which fixes what follows the readable
    // page. If mmap fails, m_base stays null and ok() reports it.
    PageFixture() {
        m_page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, 3 * m_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        m_base = static_cast<char*>(p);
        munmap(m_base + m_page, m_page);                // the middle page is unmapped
        mprotect(m_base + 2 * m_page, m_page, PROT_NONE);  // the last one unreadable
    }
    // Releases the outer pages one by one; the middle one was given back in the constructor, and
    // its addresses may since belong to another mapping.
    ~PageFixture() {
        if (m_base) {
            munmap(m_base, m_page);
            munmap(m_base + 2 * m_page, m_page);
        }
    }
    // Must be checked before the other methods, which compute from m_base without a test.
    bool ok() const { return m_base != nullptr; }
    char* readableEnd() const { return m_base + m_page; }
    // The 16 bytes keep the address inside the page and aligned for char16_t.
    char* unmapped() const { return m_base + m_page + 16; }
    char* noAccess() const { return m_base + 2 * m_page + 16; }
    // Puts text so that it ends exactly at the end of the readable page.
    template <typename C>
    const C* AtEnd(const C* text, size_t units) const {
        // The units include the terminator if one is wanted: "tail" with 5 ends in a zero at the
        // last readable byte, "open" with 4 has none. Each call writes to the same end of the
        // page, so a pointer from an earlier call must be used before the next one.
        C* at = reinterpret_cast<C*>(readableEnd()) - units;
        std::memcpy(at, text, units * sizeof(C));
        return at;
    }

private:
    size_t m_page = 0;
    char* m_base = nullptr;
};

// The checks on unreadable arguments, returned as a failure text so that a
// child process can run them too.
std::string BadPointerFailures() {
    // Names of the checks that failed, joined by "; "; empty means that all passed. A gtest
    // assertion inside a child would not reach the parent process.
    std::string failures;
    auto expect = [&](bool ok, const char* what) {
        if (!ok) failures += std::string(what) + "; ";
    };
    PageFixture pages;
    if (!pages.ok()) return "no mapping";
    char16_t w[64];
    char n[64];
    // Asks for the error and an empty buffer, so the "x" written before a bad argument must be
    // gone as well. The format call is evaluated first, as the lambda's argument, so w already
    // holds its output here.
    auto wide = [&](int r) { return r == plat::kFormatBadPointer && w[0] == 0; };
    auto narrow = [&](int r) { return r == plat::kFormatBadPointer && n[0] == 0; };
    // A small address that is not null, so it must be reported and not printed as "(null)".
    const auto* small16 = reinterpret_cast<const char16_t*>(0x10);
    const auto* small8 = reinterpret_cast<const char*>(0x10);

    expect(wide(FormatWide(w, 64, u"x%s", small16)), "wide %s 0x10");
    expect(wide(FormatWide(w, 64, u"x%S", small8)), "wide %S 0x10");
    expect(narrow(FormatNarrow(n, 64, "x%s", small8)), "narrow %s 0x10");
    expect(narrow(FormatNarrow(n, 64, "x%S", small16)), "narrow %S 0x10");
    expect(wide(FormatWide(w, 64, u"%s", reinterpret_cast<const char16_t*>(pages.unmapped()))), "wide unmapped");
    expect(wide(FormatWide(w, 64, u"%S", pages.unmapped())), "wide %S unmapped");
    expect(narrow(FormatNarrow(n, 64, "%s", pages.unmapped())), "narrow unmapped");
    expect(narrow(FormatNarrow(n, 64, "%s", pages.noAccess())), "narrow PROT_NONE");
    // A precision bounds the read but does not avoid it: the first unit is already unreadable.
    expect(wide(FormatWide(w, 64, u"%5.3s", reinterpret_cast<const char16_t*>(pages.noAccess()))),
           "wide PROT_NONE");
    // Close to the top of the address space, where stepping on by a page or a chunk would wrap
    // around to low addresses.
    expect(wide(FormatWide(w, 64, u"%s", reinterpret_cast<const char16_t*>(~uintptr_t(0) - 64))), "wide top");

    // Text that ends at the last readable byte: terminated is fine, a missing
    // terminator runs into the unmapped page, a precision stops before it.
    const char16_t* wideTerminated = pages.AtEnd(u"tail", 5);
    expect(FormatWide(w, 64, u"%s", wideTerminated) == 4 && std::u16string(w) == u"tail", "wide text at page end");
    expect(FormatNarrow(n, 64, "%S", wideTerminated) == 4 && std::string(n) == "tail", "narrow %S at page end");
    const char* endTerminated = pages.AtEnd("tail", 5);
    expect(FormatNarrow(n, 64, "%s", endTerminated) == 4 && std::string(n) == "tail", "narrow text at page end");
    expect(FormatWide(w, 64, u"%S", endTerminated) == 4 && std::u16string(w) == u"tail", "converted at page end");
    const char* open8 = pages.AtEnd("open", 4);
    expect(narrow(FormatNarrow(n, 64, "%s", open8)), "narrow unterminated");
    expect(wide(FormatWide(w, 64, u"%S", open8)), "converted unterminated");
    // The precision of 4 ends the read at the last readable byte; the same text without it has
    // just failed.
    expect(FormatNarrow(n, 64, "%.4s", open8) == 4 && std::string(n) == "open", "narrow precision at page end");
    expect(FormatWide(w, 64, u"%.4S", open8) == 4 && std::u16string(w) == u"open", "converted precision");
    const char16_t* open16 = pages.AtEnd(u"wxyz", 4);
    expect(wide(FormatWide(w, 64, u"%s", open16)), "wide unterminated");
    expect(narrow(FormatNarrow(n, 64, "%S", open16)), "narrow %S unterminated");
    expect(FormatWide(w, 64, u"%.4s", open16) == 4 && std::u16string(w) == u"wxyz", "wide precision at page end");
    // Points at the first byte after the readable page, so reading even one unit would fail. The
    // result is six spaces of padding and the bar, 7 in all.
    expect(FormatWide(w, 64, u"%-6.0s|", open16 + 4) == 7, "precision 0 reads nothing");

    // Readability probe.
    int local = 1;
    expect(plat::IsReadableMemory(&local, sizeof local), "probe stack");
    // Ranges are start and length: 100 bytes end exactly at the page's end, and 101 reach one byte
    // into the unmapped page.
    expect(plat::IsReadableMemory(pages.readableEnd() - 100, 100), "probe up to page end");
    // An empty range counts as readable although its address is not.
    expect(plat::IsReadableMemory(pages.readableEnd(), 0), "probe empty range");
    expect(!plat::IsReadableMemory(pages.readableEnd() - 100, 101), "probe into unmapped page");
    expect(!plat::IsReadableMemory(pages.unmapped(), 1), "probe unmapped");
    expect(!plat::IsReadableMemory(pages.noAccess(), 1), "probe PROT_NONE");
    expect(!plat::IsReadableMemory(nullptr, 1), "probe null");
    expect(!plat::IsReadableMemory(small8, 1), "probe 0x10");
    return failures;
}

// Runs in the test process, where the fault guard is in force; the two child-process tests below
// repeat the same list under other conditions.
TEST(Format, UnreadableStringArgumentsAreReported) { EXPECT_EQ(BadPointerFailures(), ""); }

[[noreturn]] void CheckWithoutCrossProcessRead() {
    // Loads the system call number and compares it: process_vm_readv goes on to the next
    // instruction and fails with EPERM, while other calls skip one instruction and are allowed.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_process_vm_readv, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    // Without privileges the kernel accepts a filter only after PR_SET_NO_NEW_PRIVS, so that call
    // comes first. Neither step can be undone, which is why this runs in a child process.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) {
        std::fprintf(stderr, "no seccomp filter available\n");
        // Where no filter can be installed the child still exits with 0, so the test passes
        // without having run the checks.
        _exit(0);
    }
    std::string failures = BadPointerFailures();
    char16_t w[32];
    // Readable strings must still work under the filter: "ok", the bar and two characters make 5.
    if (FormatWide(w, 32, u"%s|%S", u"ok", kNiHaoGbk) != 5) failures += "ordinary strings; ";
    std::fprintf(stderr, "%s\n", failures.c_str());
    // Leaves at once, without the exit handlers or the rest of the test program; the exit code
    // carries the verdict and standard error the details.
    _exit(failures.empty() ? 0 : 1);
}

// Where a sandbox forbids reading our own memory through the kernel, the pipe
// fallback must give the same answers (checked in a child process that
// installs such a sandbox).
TEST(Format, UnreadableStringArgumentsWithoutCrossProcessRead) {
    // The threadsafe style starts the test program afresh for the child instead of going on in a
    // plain fork, so other threads of this process cannot leave it with a held lock.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CheckWithoutCrossProcessRead(), testing::ExitedWithCode(0), "");
}

// A thread that blocks SIGSEGV and SIGBUS would be killed by a fault rather
// than see the guard's handler: there string arguments are validated through
// the kernel instead, with the same answers (checked in a child process).
[[noreturn]] void CheckWithFaultsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGSEGV);
    sigaddset(&set, SIGBUS);
    // Changes the mask of the calling thread alone, the one that then runs the checks.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // If the guard still counted as in force, the checks would go through the handler and prove
    // nothing about the other way, so that is a failure in itself.
    std::string failures = plat::GuardInForce() ? "guard in force; " : "";
    failures += BadPointerFailures();
    std::fprintf(stderr, "%s\n", failures.c_str());
    _exit(failures.empty() ? 0 : 1);
}

TEST(Format, UnreadableStringArgumentsWhereFaultsAreBlocked) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CheckWithFaultsBlocked(), testing::ExitedWithCode(0), "");
    // The signals were blocked in the child, so the guard must still hold in this process.
    EXPECT_TRUE(plat::GuardInForce());
}

// Strings on the caller's stack are read in place; a precision must stop the
// read at the array's end (the sanitizer build checks that), as must the
// terminator.
TEST(Format, StackStringsAndTrustedArguments) {
    // Neither this array nor openNarrow has a terminator; the precision in the format is what ends
    // the read.
    const char16_t open[4] = {u'w', u'x', u'y', u'z'};
    const char openNarrow[4] = {'\xC4', '\xE3', 'o', 'k'};
    char16_t terminated[3] = {u'a', u'b', 0};
    char16_t w[64];
    char n[64];
    // 4 + 1 + 2 + 1 + 3 + 1 + 5 = 17: the four narrow bytes become three units, and the last field
    // pads one character to five.
    EXPECT_EQ(FormatWide(w, 64, u"%.4s|%s|%.4S|%5.1s", open, terminated, openNarrow, terminated), 17);
    EXPECT_EQ(std::u16string(w), u"wxyz|ab|\u4F60ok|    a");
    // Three bytes give one double-byte character and "o"; with a precision of 1 the lead byte is
    // left out, so with the bar the result is 3.
    EXPECT_EQ(FormatWide(w, 64, u"%.3S|%.1S", openNarrow, openNarrow), 3);
    EXPECT_EQ(std::u16string(w), u"\u4F60o|");
    EXPECT_EQ(FormatNarrow(n, 64, "%.4s|%.4S", openNarrow, open), 9);
    EXPECT_EQ(std::string(n), "\xC4\xE3ok|wxyz");

    // Null strings and cuts behave as in FormatWide. The length is 4 + 1 + 2 + 1 + 1 + 1 + 6 + 1 +
    // 5 = 22.
    EXPECT_EQ(plat::FormatWideTrusted(w, 64, u"%.4s|%s|%.2S|%s|%5u", open, terminated, openNarrow,
                                      static_cast<const char16_t*>(nullptr), 7u),
              22);
    EXPECT_EQ(std::u16string(w), u"wxyz|ab|\u4F60|(null)|    7");
    EXPECT_EQ(plat::FormatWideTrusted(w, 4, u"%s", u"abcdef"), plat::kFormatTruncated);
    EXPECT_EQ(std::u16string(w), u"abc");
}

// Long arguments cross pages and chunks; a double-byte character may straddle both.
TEST(Format, LongArgumentsAcrossPages) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<char> narrow(3 * page + 1, 'a');
    narrow.back() = 0;
    const size_t straddle = page - 1;  // lead byte at the end of a page-sized step
    std::vector<char> aligned(4 * page);
    // Rounds up to the next page boundary: with 4096-byte pages, 0x5010 becomes 0x6000. That can
    // cost nearly one page, so four are allocated for the two pages of text and the terminator.
    char* base = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(aligned.data()) + page - 1) & ~(page - 1));
    std::memset(base, 'b', 2 * page);
    std::memcpy(base + straddle, kNiHaoGbk, 2);  // 0xC4 | 0xE3 across the page boundary
    std::memcpy(base + 511, kNiHaoGbk + 2, 2);   // and one across the first chunk boundary
    base[2 * page] = 0;

    std::vector<char16_t> out(4 * page);
    // Two pages of bytes in which two pairs become one unit each: 8190 units with 4096-byte pages.
    ASSERT_EQ(FormatWide(out.data(), out.size(), u"%S", base), static_cast<int>(2 * page - 2));
    // The 511 single bytes before it give one unit each, so this character lands at the index of
    // its lead byte; from there on units lag one behind bytes.
    EXPECT_EQ(out[511], u'\u597D');
    EXPECT_EQ(out[512], u'b');
    // One unit earlier than its byte position, because the character at byte 511 has already taken
    // two bytes for one unit.
    EXPECT_EQ(out[straddle - 1], u'\u4F60');
    EXPECT_EQ(out[straddle], u'b');
    // The two extra units are the bar and the "z", which shows that the arguments after a long one
    // are still read correctly.
    ASSERT_EQ(FormatWide(out.data(), out.size(), u"%S|%hs", narrow.data(), "z"), static_cast<int>(3 * page + 2));
    std::vector<char> back(4 * page);
    ASSERT_EQ(FormatNarrow(back.data(), back.size(), "%s", narrow.data()), static_cast<int>(3 * page));
    std::u16string wideLong(3 * page, u'\u4F60');
    // The precision counts UTF-16 units and the result bytes: 2048 characters of two bytes each
    // make 4096.
    ASSERT_EQ(FormatNarrow(back.data(), back.size(), "%.2048S", wideLong.c_str()), 4096);
    EXPECT_EQ(std::string(back.data(), 4), "\xC4\xE3\xC4\xE3");
    ASSERT_EQ(FormatWide(out.data(), out.size(), u"%s", wideLong.c_str()), static_cast<int>(3 * page));
    EXPECT_EQ(std::u16string(out.data()), wideLong);
}

}  // namespace
