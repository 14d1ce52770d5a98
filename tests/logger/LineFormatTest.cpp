// The line header's six forms, the message with its error texts, and the
// statement key, straight from the formatter.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "LogCtrl/KXLogCtrl.h"
#include "LogUtils/LogUtils.h"
#include "ShareLogger/LogLineFormat.h"
#include "platform/Text.h"
#include "platform/Time.h"

using namespace KXLOGEX;

namespace {

struct Formatted {
    std::string text;   // UTF-8, time replaced by "hh:mm:ss.mmm"
    int length = 0;
    int32_t error = 0;
};

// Formats one record with an unmapped control block (no output flag).
Formatted Format(int level, uint32_t key, uint32_t param, const char16_t* file, int line, const char16_t* function,
                 uint32_t bits, const char16_t* wideFormat, const char* narrowFormat, ...) {
    va_list args;
    va_start(args, narrowFormat);
    LogRecord r = MakeLogRecord(nullptr, level, param, u"mod", file, line, function, narrowFormat, wideFormat, &args);
    LogContext ctx{key, &r};
    CKXLogCtrl ctrl;
    char16_t buf[kLineBufferChars];
    Formatted f;
    f.length = FormatLine(ctx, bits, ctrl, buf, kLineCapacity, f.error);
    va_end(args);
    f.text = plat::Utf16ToUtf8(plat::WStringView(buf, static_cast<size_t>(f.length)));
    f.text = std::regex_replace(f.text, std::regex("\\]\\[\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\]\\["), "][hh:mm:ss.mmm][");
    return f;
}

std::string Ids() {
    char buf[64];
    snprintf(buf, sizeof(buf), "%5u.%-5u", plat::GetCurrentProcessId(), plat::GetCurrentThreadId());
    return buf;
}

std::string Exe() { return plat::Utf16ToUtf8(ExeFileName()); }

std::string Pad80(std::string header) {
    if (header.size() < 80) header.resize(80, ' ');
    return header;
}

TEST(LineFormat, SixHeaderForms) {
    const std::string ids = Ids();
    const std::string exe = Exe();
    const struct {
        uint32_t key, bits;
        int level, line;
        const char16_t* function;
        std::string header;
    } cases[] = {
        {0, 0, 5, 41, u"RSACrypto::InitPrivateRSA", "[TRACE][hh:mm:ss.mmm][" + exe + " " + ids + "][mod->f.cpp@41@InitPrivateRSA]: "},
        {0, 0, 3, 7, nullptr, "[ WARN][hh:mm:ss.mmm][" + exe + " " + ids + "][mod->f.cpp@7]: "},
        {0, 0, 7, 0, nullptr, "[Unknown][hh:mm:ss.mmm][" + exe + " " + ids + "][mod->f.cpp]: "},
        {0, 0, -1, -3, u"Fn:", "[Unknown][hh:mm:ss.mmm][" + exe + " " + ids + "][mod->f.cpp]: "},
        {0xAB, 1, 1, 9, u"a::b::c", "[FATAL.000000ab.7][hh:mm:ss.mmm][" + exe + " " + ids + "][mod->f.cpp@9@c]: "},
        {0xAB, 2, 2, 9, nullptr, "[ERROR.000000ab.7][hh:mm:ss.mmm][" + exe + " " + ids + "][mod->f.cpp@9]: "},
        {0xAB, 1, 4, 0, nullptr, "[ INFO.000000ab.7][hh:mm:ss.mmm][" + exe + " " + ids + "][mod->f.cpp]: "},
        {0, 1, 4, 0, nullptr, "[ INFO][hh:mm:ss.mmm][" + exe + " " + ids + "][mod->f.cpp]: "},  // no key: short
    };
    for (const auto& c : cases) {
        const Formatted f = Format(c.level, c.key, 7, u"f.cpp", c.line, c.function, c.bits, nullptr, "msg");
        EXPECT_EQ(f.text, Pad80(c.header) + "msg");
        EXPECT_EQ(f.error, 0);
    }
}

TEST(LineFormat, LongFunctionNamesKeepTheirLast32Characters) {
    const Formatted f = Format(4, 0, 0, u"f", 1, u"N::ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 0, nullptr, "");
    EXPECT_NE(f.text.find("@1@EFGHIJKLMNOPQRSTUVWXYZ0123456789]: "), std::string::npos) << f.text;
}

TEST(LineFormat, MessagesArgumentsAndCuts) {
    const Formatted narrow = Format(4, 0, 0, u"f", 1, nullptr, 0, nullptr, "n=%d s=%s %S", 42, "\xC4\xE3", u"wide");
    EXPECT_EQ(narrow.text.substr(80), "n=42 s=\xE4\xBD\xA0 wide");  // the narrow text is code page 936
    const Formatted wide = Format(4, 0, 0, u"f", 1, nullptr, 0, u"n=%u s=%s %S", nullptr, 7u, u"w", "n");
    EXPECT_EQ(wide.text.substr(80), "n=7 s=w n");

    const std::string big(5000, 'x');
    const Formatted cut = Format(4, 0, 0, u"f", 1, nullptr, 0, nullptr, "%s", big.c_str());
    EXPECT_EQ(cut.length, 4093);
    EXPECT_EQ(cut.error, 0) << "a cut message is not an error";

    const Formatted none = Format(4, 0, 0, u"f", 1, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(none.length, 80);
}

// The line formatted straight into UTF-8 is byte for byte the wide line
// written as the shared buffer takes it (or is left to the wide way).
std::string NoTime(const std::string& text) {
    return std::regex_replace(text, std::regex("\\]\\[\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\]\\["), "][hh:mm:ss.mmm][");
}

// {wide way's bytes, straight bytes (empty: left to the wide way)}
std::pair<std::string, std::string> BothWays(const char16_t* module, const char16_t* file, const char16_t* function,
                                             const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogRecord r = MakeLogRecord(nullptr, 4, 0, module, file, 7, function, format, nullptr, &args);
    LogContext ctx{0, &r};
    CKXLogCtrl ctrl;
    char16_t buf[kLineBufferChars];
    int32_t error = 0;
    const int length = FormatLine(ctx, 0, ctrl, buf, kLineCapacity, error);
    std::string wide;
    if (error == 0) {
        static char bytes[kUtf8Bytes];
        int n = ToUtf8(buf, length, bytes, kUtf8Bytes - 2);
        while (n > 0 && (bytes[n - 1] == '\r' || bytes[n - 1] == '\n')) --n;
        n = MarkLineBreaks(bytes, n, kUtf8Bytes - 2);
        wide.assign(bytes, static_cast<size_t>(n));
        wide += "\r\n";
    }
    static char straight[kUtf8Bytes];
    const int n = FormatLineUtf8(ctx, ctrl, straight);
    va_end(args);
    return {NoTime(wide), n < 0 ? std::string() : NoTime(std::string(straight, static_cast<size_t>(n)))};
}

TEST(LineFormat, TheStraightUtf8LineIsTheWideLineInUtf8) {
    const std::string big(5000, 'x');
    struct Case {
        const char* name;
        std::pair<std::string, std::string> both;
        bool straight;  // formatted straight; else left to the wide way
    };
    const Case cases[] = {
        {"ASCII", BothWays(u"mod", u"f.cpp", u"C::Run", "n=%d s=%s", 42, "payload"), true},
        {"code page 936", BothWays(u"mod", u"f.cpp", u"Run", "s=%s %S", "\xC4\xE3\xBA\xC3", u"\u4f60"), true},
        {"cut at 4093", BothWays(u"mod", u"f.cpp", nullptr, "%s", big.c_str()), true},
        {"cut, code page 936", BothWays(u"mod", u"f.cpp", nullptr, "%s%s", big.c_str(), "\xC4\xE3"), true},
        {"breaks and a zero", BothWays(u"mod", u"f.cpp", u"Run", "a\r\nb\nc%cd\r\n", 0), true},
        {"no function, no line", BothWays(u"mod", u"f.cpp", nullptr, "plain"), true},
        {"breaks in the header's names", BothWays(u"m\r\nod", u"f\0.cpp", u"R\nun", "plain"), true},
        {"a break at 16 bytes and at the end", BothWays(u"mod", u"f.cpp", u"Run", "0123456789abcdef\n%s\r\n", "x"), true},
        {"header not ASCII", BothWays(u"m\u00f6d", u"f.cpp", u"Run", "plain"), false},
        {"bad argument", BothWays(u"mod", u"f.cpp", u"Run", "%s", reinterpret_cast<const char*>(8)), false},
    };
    for (const Case& c : cases) {
        if (c.straight) {
            EXPECT_EQ(c.both.second, c.both.first) << c.name;
            EXPECT_FALSE(c.both.second.empty()) << c.name;
        } else {
            EXPECT_TRUE(c.both.second.empty()) << c.name;
        }
    }
}

TEST(LineFormat, AHeaderTooLongIsCutAndLeavesNoRoomForTheMessage) {
    const std::u16string file(5000, u'f');
    const Formatted f = Format(4, 0, 0, file.c_str(), 1, nullptr, 0, nullptr, "message");
    EXPECT_EQ(f.length, 4093);
    EXPECT_EQ(f.text.find("message"), std::string::npos);
    EXPECT_EQ(f.text.back(), 'f');
}

TEST(LineFormat, UnreadableArgumentGivesTheCrashText) {
    const Formatted wide = Format(5, 0, 0, u"f", 1, nullptr, 0, u"%s", nullptr, reinterpret_cast<const char16_t*>(0x10));
    EXPECT_EQ(wide.error, kFormatFaultCode);
    EXPECT_EQ(wide.text.substr(80), "LOG error: crash!!! format: %s");
    const Formatted narrow = Format(5, 0, 0, u"f", 1, nullptr, 0, nullptr, "%s", reinterpret_cast<const char*>(0x10));
    EXPECT_EQ(narrow.error, kFormatFaultCode);
    EXPECT_EQ(narrow.text.substr(80), "LOG error: crash!!! format: %s");
}

// Unmapped, PROT_NONE, a string that runs into a hole, and an integer for a
// pointer: the crash text and 0x8000FFFF, in the wide and the narrow format.
TEST(LineFormat, EveryKindOfBadStringArgumentGivesTheCrashText) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    char* base = static_cast<char*>(mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    ASSERT_EQ(munmap(base + 2 * page, page), 0);
    std::memset(base, 'a', page);  // no terminator before the PROT_NONE page
    char* hole = base + 2 * page;
    const struct {
        const char* name;
        const void* arg;
    } cases[] = {
        {"unmapped", hole},
        {"PROT_NONE", base + page},
        {"runs into a hole", base + page - 6},
        {"integer", reinterpret_cast<const void*>(uintptr_t{12345})},
        {"non-canonical", reinterpret_cast<const void*>(~uintptr_t{0} - 4096)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Formatted wide = Format(5, 0, 0, u"f", 1, nullptr, 0, u"a %s b", nullptr, c.arg);
        EXPECT_EQ(wide.error, kFormatFaultCode);
        EXPECT_EQ(wide.text.substr(80), "LOG error: crash!!! format: a %s b");
        const Formatted narrow = Format(5, 0, 0, u"f", 1, nullptr, 0, nullptr, "a %d %s b", 7, c.arg);
        EXPECT_EQ(narrow.error, kFormatFaultCode);
        EXPECT_EQ(narrow.text.substr(80), "LOG error: crash!!! format: a %d %s b");
    }
    // A good string after all that: the thread's guard still works.
    EXPECT_EQ(Format(5, 0, 0, u"f", 1, nullptr, 0, nullptr, "%s", "fine").text.substr(80), "fine");
    munmap(base, 2 * page);
}

// The header's time and process parts are kept per thread: a line after the
// second changed, and a line of a forked child in the same second, show their
// own time and ids.
TEST(LineFormat, HeaderPartsFollowTheSecondAndAFork) {
    const auto header = [] {
        return Pad80("[ INFO][hh:mm:ss.mmm][" + Exe() + " " + Ids() + "][mod->f.cpp@3]: ");
    };
    plat::SYSTEMTIME t0{}, t1{};
    plat::GetLocalTime(&t0);
    Formatted first = Format(4, 0, 0, u"f.cpp", 3, nullptr, 0, nullptr, "one");
    EXPECT_EQ(first.text, header() + "one");
    for (int i = 0; i < 300; ++i) {  // up to 3 s for the second to change
        plat::GetLocalTime(&t1);
        if (t1.wSecond != t0.wSecond) break;
        usleep(10 * 1000);
    }
    EXPECT_NE(t1.wSecond, t0.wSecond);
    EXPECT_EQ(Format(4, 0, 0, u"f.cpp", 3, nullptr, 0, nullptr, "two").text, header() + "two");

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const Formatted f = Format(4, 0, 0, u"f.cpp", 3, nullptr, 0, nullptr, "child");
        const std::string want = header() + "child";
        const char verdict = f.text == want ? 'y' : 'n';
        (void)!write(pipeFds[1], &verdict, 1);
        _exit(0);
    }
    close(pipeFds[1]);
    char verdict = 0;
    EXPECT_EQ(read(pipeFds[0], &verdict, 1), 1);
    close(pipeFds[0]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(verdict, 'y') << "the child's line shows the child's ids";
}

TEST(StatementKey, FileNameCaseAndFormat) {
    LogRecord r{};
    r.pszFile = u"abc";
    EXPECT_EQ(StatementKey(r), 0xAD957AB0u);
    r.pszFile = u"ABC";
    EXPECT_EQ(StatementKey(r), 0xAD957AB0u);
    r.pszFormatA = "Value %d";
    const uint32_t narrowKey = StatementKey(r);
    r.pszFormatA = "value %d";
    EXPECT_NE(StatementKey(r), narrowKey) << "the format keeps its case";
    r.pszFormatA = nullptr;
    r.pszFormatW = u"Value %d";
    EXPECT_EQ(StatementKey(r), narrowKey) << "a narrow format is keyed as wide text";

    // A narrow format is keyed on its first 512 bytes as wide text, only its
    // first 256 characters count, and a double-byte character cut at byte
    // 512 is left out.
    std::string longFormat(511, 'a');
    longFormat += "\xC4\xE3tail";
    r.pszFormatW = nullptr;
    r.pszFormatA = longFormat.c_str();
    const uint32_t cutKey = StatementKey(r);
    const std::u16string wide(256, u'a');
    r.pszFormatA = nullptr;
    r.pszFormatW = wide.c_str();
    EXPECT_EQ(cutKey, StatementKey(r));
}

}  // namespace
