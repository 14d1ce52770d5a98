// Path join, UTF-8 conversion with its cut rule, CRC-32, the spin lock guard,
// level names and the fixed shapes of the record and interfaces.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogTypes/IKXLogEx.h"
#include "LogUtils/LogUtils.h"
#include "platform/KernelObjects.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "platform/Time.h"

namespace {

using plat::WString;

WString Repeat(char16_t c, size_t n) { return WString(n, c); }

TEST(JoinDirFile, Cases) {
    // exeDir keeps its final slash, so the expected paths below append the file name directly.
    const WString exe = plat::GetExecutablePath();
    const WString exeDir = exe.substr(0, exe.rfind(u'/') + 1);
    // The leading slash counts: 1 + 249 = 250 and 1 + 241 = 242 characters. The file name has 13 +
    // 4 = 17.
    const WString dir250 = u"/" + Repeat(u'd', 249);
    const WString dir242 = u"/" + Repeat(u'd', 241);
    const WString file17 = Repeat(u'f', 13) + u".ini";
    // The longest path accepted has 259 characters, which leaves one of 260 places for the
    // terminator. The row that fits skips the leading slash with c_str() + 1 to get a directory of
    // 241 characters.
    const struct {
        const char* name;
        const char16_t* dir;
        const char16_t* file;
        int result;
        WString path;
    } cases[] = {
        {"separator added", u"/opt/log", u"KXLogEx.ini", 1, u"/opt/log/KXLogEx.ini"},
        {"no second separator", u"/opt/log/", u"KXLogEx.ini", 1, u"/opt/log/KXLogEx.ini"},
        {"a backslash ending counts as a separator", u"C:\\log\\", u"a.ini", 1, u"C:\\log\\a.ini"},
        {"null file", u"/opt", nullptr, 0, u""},
        {"empty file", u"/opt", u"", 0, u""},
        {"250 + 17 characters do not fit", dir250.c_str(), file17.c_str(), 0, u""},
        {"242 + 1 + 17 = 260 do not fit", dir242.c_str(), file17.c_str(), 0, u""},
        {"241 + 1 + 17 = 259 fit", dir242.c_str() + 1, file17.c_str(), 1, dir242.substr(1) + u"/" + file17},
        {"empty directory: the executable's", u"", u"LastException.dat", 1, exeDir + u"LastException.dat"},
        {"null directory: the executable's", nullptr, u"KXLogEx.ini", 1, exeDir + u"KXLogEx.ini"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char16_t out[KXLogUtils::kMaxPath];
        // The filler makes a write on a failing path visible, even if it were only a terminator.
        std::fill(std::begin(out), std::end(out), u'#');
        EXPECT_EQ(KXLogUtils::JoinDirFile(out, c.dir, c.file), c.result);
        if (c.result) {
            EXPECT_EQ(WString(out), c.path);
        } else {
            EXPECT_EQ(out[0], u'#') << "the output stays untouched";
        }
    }
    // A file name of 260 characters never fits, not even with the executable's directory.
    char16_t out[KXLogUtils::kMaxPath];
    EXPECT_EQ(KXLogUtils::JoinDirFile(out, u"", Repeat(u'f', 260).c_str()), 0);
    // exeDir already includes the separator, so the two lengths make paths of exactly 260 and 259
    // characters. With a directory of 20 characters, a name of 240 is refused and one of 239 is
    // taken.
    EXPECT_EQ(KXLogUtils::JoinDirFile(out, u"", Repeat(u'f', 260 - exeDir.size()).c_str()), 0);
    EXPECT_EQ(KXLogUtils::JoinDirFile(out, u"", Repeat(u'f', 259 - exeDir.size()).c_str()), 1);
}

TEST(ToUtf8, CapacityAndCutRule) {
    const char16_t* three = u"\u4F60\u597D\u5417";  // 3 bytes each in UTF-8
    // The cut rows fit a rule that drops one UTF-16 unit for each byte too many, which can keep
    // less than would fit. Three characters need 9 bytes: at capacity 7 two are dropped and one
    // stays, and at capacity 5 four would go, so nothing stays. For the pair, 4 bytes against 3
    // drops one unit and leaves half a pair, which becomes U+FFFD.
    const struct {
        const char* name;
        const char16_t* text;
        int chars;
        int capacity;
        std::string expect;  // for capacity 0: the size is compared instead
        int result;
    } cases[] = {
        {"no capacity: the whole size", three, -1, 0, "", 9},
        {"exact fit", three, -1, 9, "\xE4\xBD\xA0\xE5\xA5\xBD\xE5\x90\x97", 9},
        {"capacity 7 keeps the first character", three, -1, 7, "\xE4\xBD\xA0", 3},
        {"capacity 5: the first cut leaves nothing", three, -1, 5, "", 0},
        {"length instead of terminator", u"hello", 2, 16, "he", 2},
        {"ASCII cut", u"hello", -1, 3, "hel", 3},
        {"empty text", u"", -1, 8, "", 0},
        {"a pair stays a pair", u"a\U0001F600", -1, 8, "a\xF0\x9F\x98\x80", 5},
        {"a cut inside a pair leaves U+FFFD", u"\U0001F600", -1, 3, "\xEF\xBF\xBD", 3},
        {"unpaired surrogate", u"\xDC00x", -1, 8, "\xEF\xBF\xBDx", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char out[32];
        std::memset(out, '#', sizeof(out));
        if (c.capacity == 0) {
            // A capacity of 0 asks for the size only, with or without a buffer, and must not write
            // to the buffer.
            EXPECT_EQ(KXLogUtils::ToUtf8(c.text, c.chars, nullptr, 0), c.result);
            EXPECT_EQ(KXLogUtils::ToUtf8(c.text, c.chars, out, 0), c.result);
            EXPECT_EQ(out[0], '#');
            continue;
        }
        const int n = KXLogUtils::ToUtf8(c.text, c.chars, out, c.capacity);
        EXPECT_EQ(n, c.result);
        // The guard keeps a negative result from turning into a huge string length, so the test
        // fails on the comparison instead.
        EXPECT_EQ(std::string(out, n > 0 ? n : 0), c.expect);
        EXPECT_EQ(out[n > 0 ? n : 0], '#') << "no terminator, nothing beyond";
    }
    EXPECT_EQ(KXLogUtils::ToUtf8(nullptr, -1, nullptr, 0), 0);
}

// The plain bit-at-a-time definition, to check the table-driven one against.
uint32_t ReferenceCrc(uint32_t crc, const unsigned char* p, size_t n) {
    // Inverting on entry and on exit cancels out between runs, so the result of one run can be
    // passed in as the start of the next.
    crc = ~crc;
    while (n--) {
        crc ^= *p++;
        // Bits leave at the low end, and the polynomial is applied only when the bit shifted out
        // was 1.
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

TEST(Crc32Update, KnownValuesContinuationAndEmptyRuns) {
    const std::string digits = "123456789";
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(KXLogUtils::Crc32Update(0, digits.data(), 9), 0xCBF43926u);
    EXPECT_EQ(KXLogUtils::Crc32Update(0, fox.data(), static_cast<int>(fox.size())), 0x414FA339u);
    // Splitting the digits into runs of 4 and 5 bytes must give the same value as the single run
    // above.
    EXPECT_EQ(KXLogUtils::Crc32Update(KXLogUtils::Crc32Update(0, "1234", 4), "56789", 5), 0xCBF43926u);

    const uint32_t prev = KXLogUtils::Crc32Update(0, digits.data(), 9);
    // The count is signed, so zero and negative values have to return the previous value instead
    // of being taken as a large length.
    for (int count : {0, -1, -100}) EXPECT_EQ(KXLogUtils::Crc32Update(prev, digits.data(), count), prev) << count;
    EXPECT_EQ(KXLogUtils::Crc32Update(prev, nullptr, 9), prev);

    // Every length and start offset around the eight-byte steps.
    std::vector<unsigned char> buf(300);
    // The pattern starts 7, 138, 13 (269 cut to a byte), so neighbouring bytes differ and a byte
    // read from the wrong place changes the sum.
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 131 + 7);
    // Offsets 0 to 7 cover each alignment within eight bytes, and lengths 0 to 69 cover runs with
    // and without a remainder. The highest index used is 7 + 68 = 75, well inside the buffer.
    for (size_t off = 0; off < 8; ++off)
        for (size_t len = 0; len < 70; ++len)
            ASSERT_EQ(KXLogUtils::Crc32Update(0x12345678u, buf.data() + off, static_cast<int>(len)),
                      ReferenceCrc(0x12345678u, buf.data() + off, len))
                << off << " " << len;
}

TEST(SpinLockGuard, TakesAFreeWordAndReleasesOnlyWhatItHolds) {
    volatile int32_t word = 0;
    {
        // The constructor already takes a free word, so the Lock call below finds it held by this
        // same guard and must succeed at once instead of waiting for itself.
        KXLogUtils::SpinLockGuard guard(&word);
        EXPECT_TRUE(guard.IsLocked());
        EXPECT_TRUE(guard.Lock());
        EXPECT_EQ(word, 1);
        // Declared later, this guard is destroyed first, while the word still belongs to the other
        // one.
        KXLogUtils::SpinLockGuard second(&word);
        EXPECT_FALSE(second.IsLocked());
    }  // the second guard leaves the word alone; the first frees it
    EXPECT_EQ(word, 0);
}

TEST(SpinLockGuard, GivesUpOnAHeldWordAndSucceedsWhenItIsFreedSoon) {
    // The holder keeps the word for 20 ms, or (standing in for 150 ms) until
    // the guard has given up, so the outcome does not depend on scheduling.
    const struct {
        const char* name;
        bool releaseAfter20ms;
        bool expectLocked;
    } cases[] = {{"freed after 20 ms", true, true}, {"held past the limit", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        volatile int32_t word = 1;  // held by the other thread
        volatile int32_t done = 0;
        // The compare-exchange of 0 with 0 changes nothing and serves as an atomic read of done.
        std::thread holder([&] {
            if (c.releaseAfter20ms) {
                plat::Sleep(20);
            } else {
                while (!plat::InterlockedCompareExchange(&done, 0, 0)) plat::Sleep(1);
            }
            plat::InterlockedExchange(&word, 0);
        });
        bool locked;
        {
            KXLogUtils::SpinLockGuard guard(&word);
            locked = guard.Lock();
            // Set only after Lock has returned, so in the second case the word stays held for the
            // guard's whole wait. In the first case the holder never looks at it.
            plat::InterlockedExchange(&done, 1);
            EXPECT_EQ(guard.IsLocked(), locked);
            // Joining before the word is read makes sure that the holder's release is over. If the
            // guard has the lock, that release came before it, so the word is still 1.
            holder.join();
            // Held by this guard: still 1. Given up: the holder freed it.
            EXPECT_EQ(word, locked ? 1 : 0);
        }
        EXPECT_EQ(locked, c.expectLocked);
        // Checked after the guard's scope: either its destructor freed the word, or the holder had
        // done so and the guard left it alone.
        EXPECT_EQ(word, 0);
    }
}

TEST(LogTypes, LevelNamesAndFixedShapes) {
    const struct {
        int level;
        const char16_t* name;
    } names[] = {{-1, u"DISABLE"}, {0, u"DISABLE"}, {1, u"FATAL"}, {2, u"ERROR"}, {3, u"WARN"},
                 {4, u"INFO"},     {5, u"TRACE"},   {6, u"DEBUG"}, {7, u"DISABLE"}};
    for (const auto& n : names) EXPECT_EQ(WString(KXLOGEX::GetLevelName(n.level)), n.name) << n.level;

    // Field order of the record.
    using KXLOGEX::LogRecord;
    // Comparing the order instead of exact offsets keeps these checks independent of pointer size
    // and padding.
    EXPECT_LT(offsetof(LogRecord, cbSize), offsetof(LogRecord, pdwCrcKey));
    EXPECT_LT(offsetof(LogRecord, pdwCrcKey), offsetof(LogRecord, nLevel));
    EXPECT_LT(offsetof(LogRecord, nLevel), offsetof(LogRecord, dwParam));
    EXPECT_LT(offsetof(LogRecord, dwParam), offsetof(LogRecord, pszModule));
    EXPECT_LT(offsetof(LogRecord, pszModule), offsetof(LogRecord, pszFile));
    EXPECT_LT(offsetof(LogRecord, pszFile), offsetof(LogRecord, nLine));
    EXPECT_LT(offsetof(LogRecord, nLine), offsetof(LogRecord, pszFunction));
    EXPECT_LT(offsetof(LogRecord, pszFunction), offsetof(LogRecord, pszFormatW));
    EXPECT_LT(offsetof(LogRecord, pszFormatW), offsetof(LogRecord, pszFormatA));
    EXPECT_LT(offsetof(LogRecord, pszFormatA), offsetof(LogRecord, pArgs));
    EXPECT_EQ(KXLOGEX::kLogRecordSize, sizeof(LogRecord));

    const unsigned char iid[16] = {0x4C, 0x7A, 0xA2, 0x53, 0x42, 0x42, 0xC8, 0x4A,
                                   0x88, 0x04, 0x3D, 0x4E, 0x9A, 0x7D, 0xCF, 0x8D};
    EXPECT_EQ(std::memcmp(&KXLOGEX::IID_IKXLogEx, iid, 16), 0);
}

// A logger that records which operation a slot reached, called through the
// raw slot table the way another module's code does.
struct SlotProbe : KXLOGEX::IKXLogEx {
    // No slot sets -1, so a call that reached none of them cannot pass for one. Each method stores
    // its slot number first and then returns the value after the comma.
    int last = -1;
    HRESULT QueryInterface(const IID&, void**) override { return last = 0, S_OK; }
    ULONG AddRef() override { return last = 1, 1; }
    ULONG Release() override { return last = 2, 1; }
    int32_t Init(const char16_t*, const char16_t*) override { return last = 3, 1; }
    int32_t StartMonitor(uint32_t) override { return last = 4, 0; }
    int32_t StopMonitor(uint32_t) override { return last = 5, 0; }
    int32_t NotifyConfigUpdate() override { return last = 6, 0; }
    int32_t IsNeedDispose(int32_t) override { return last = 7, 0; }
    int32_t Log(KXLOGEX::LogRecord*) override { return last = 8, 0; }
    int32_t AddExtend(KXLOGEX::ILogExtend*) override { return last = 9, 0; }
    int32_t RemoveExtend(KXLOGEX::ILogExtend*) override { return last = 10, 0; }
};

TEST(LogTypes, InterfaceSlotOrder) {
    SlotProbe probe;
    // The first word of the object points to its table of virtual functions. Calling through it
    // passes the object as an ordinary first argument, so a method that is added, removed or moved
    // in the interface shows up as a wrong number.
    void** table = *reinterpret_cast<void***>(&probe);
    using Fn0 = int32_t (*)(void*);
    using Fn1 = int32_t (*)(void*, void*);
    using Fn2 = int32_t (*)(void*, void*, void*);
    const IID iid = IID_IUnknown;
    void* out = nullptr;
    // The reference parameter travels as a pointer, so the address of iid is passed.
    reinterpret_cast<Fn2>(table[0])(&probe, const_cast<IID*>(&iid), &out);
    EXPECT_EQ(probe.last, 0);
    for (int slot : {1, 2, 6}) {
        reinterpret_cast<Fn0>(table[slot])(&probe);
        EXPECT_EQ(probe.last, slot);
    }
    reinterpret_cast<Fn2>(table[3])(&probe, nullptr, nullptr);
    EXPECT_EQ(probe.last, 3);
    // Some of these methods take an integer, not a pointer. The null argument only fills the
    // place, since the probe ignores its parameters.
    for (int slot : {4, 5, 7, 8, 9, 10}) {
        reinterpret_cast<Fn1>(table[slot])(&probe, nullptr);
        EXPECT_EQ(probe.last, slot);
    }
}

}  // namespace
