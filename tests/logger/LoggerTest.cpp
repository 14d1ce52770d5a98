// The logger of this process, end to end into the shared ring: level gates,
// the statement key cell, FATAL on a failed format, CR LF handling, the
// trigger's capture line and requests, and the extension holder.
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "LogCtrl/KXLogCtrl.h"
#include "ShareLogFile/ShareLogFile.h"
#include "ShareLogger/LogLineFormat.h"
#include "ShareLogger/ShareLogger.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "tests/logger/LoggerTestSupport.h"

using namespace KXLOGEX;

namespace {

constexpr const char16_t* kName = u"Global\\LoggerTest{1}";

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class Extension : public ILogExtend {
public:
    HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    int32_t OnStats(LogRecord*, const char16_t* text) override {
        ++stats;
        lastStats = plat::Utf16ToUtf8(text);
        return 0;
    }
    int32_t OnLogLine(LogRecord*, const char16_t* line) override {
        ++lines;
        return keepOut && plat::Utf16ToUtf8(line).find("keep-out") != std::string::npos ? 1 : 0;
    }
    int32_t OnFileReady(int32_t, const char16_t*, uint32_t, uint32_t, uint32_t) override { return 0; }
    std::atomic<int> refs{0}, stats{0}, lines{0};
    bool keepOut = false;
    std::string lastStats;
};

class Logger : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_root = new std::string(loggertest::MakeIsolatedRoot());
        loggertest::WriteIni(*s_root + "/product", "[Local]\nLogLevel=4\nStatsLevel=2\n");
        s_logger = CShareLogger::Instance();
        ASSERT_EQ(s_logger->Init(kName, plat::FromSysPath(*s_root + "/product").c_str()), 1);
        ASSERT_EQ(s_logger->Init(u"Global\\Other", u"/nonexistent"), 1);
    }
    LogParamBlock* Block() { return s_logger->Ctrl().GetParamBlock(); }
    // The ring's text written after this point.
    void SetUp() override { m_mark = loggertest::RingText(kName).size(); }
    std::string NewText() { return loggertest::RingText(kName).substr(m_mark); }

    static inline std::string* s_root = nullptr;
    static inline CShareLogger* s_logger = nullptr;
    size_t m_mark = 0;
};

TEST_F(Logger, LevelsAndTheFirstNameStick) {
    ASSERT_NE(Block(), nullptr) << "the control block was created from KXLogEx.ini";
    EXPECT_EQ(Block()->nLogLevel, 4);
    for (int level : {0, -1, 5, 6}) EXPECT_EQ(s_logger->IsNeedDispose(level), 0) << level;
    for (int level : {1, 4}) EXPECT_NE(s_logger->IsNeedDispose(level), 0) << level;

    loggertest::LogNarrow(s_logger, nullptr, 5, 0, u"/src/a.cpp", 1, nullptr, "unwanted-trace");
    loggertest::LogNarrow(s_logger, nullptr, 4, 0, u"C:\\src\\dir/b.cpp", 2, nullptr, "wanted %s %d", "info", 9);
    const std::string text = NewText();
    EXPECT_EQ(text.find("unwanted-trace"), std::string::npos);
    EXPECT_NE(text.find("][testmodule->b.cpp@2]: "), std::string::npos) << text;
    EXPECT_NE(text.find("wanted info 9\r\n"), std::string::npos) << text;
    EXPECT_EQ(loggertest::RingText(u"Global\\Other").find("wanted info"), std::string::npos)
        << "a second Init with another name changes nothing";
}

TEST_F(Logger, SmallRecordsAreIgnoredAndLinesEndInOneCrLf) {
    LogRecord small{};
    small.cbSize = kLogRecordSize - 4;
    small.nLevel = 1;
    small.pszFormatA = "too-small";
    s_logger->Log(&small);
    loggertest::LogNarrow(s_logger, nullptr, 4, 0, u"f", 0, nullptr, "ends-with-crlf\r\n\r\n");
    const std::string text = NewText();
    EXPECT_EQ(text.find("too-small"), std::string::npos);
    EXPECT_NE(text.find("ends-with-crlf\r\n"), std::string::npos);
    EXPECT_EQ(text.find("ends-with-crlf\r\n\r"), std::string::npos);
}

// A message's own line breaks cannot start a line that looks like a header:
// each is followed by a TAB. A zero character is written as U+2400, so the
// ring holds no zero inside a line.
TEST_F(Logger, LineBreaksAndZerosInsideAMessageStayInsideItsLine) {
    struct Case {
        const char* name;
        std::string message;   // through "%s"
        std::string expected;  // the line's text after the header
    };
    const Case cases[] = {
        {"forged header after CR LF", "real\r\n[ INFO][09:00:00.000][kxhost  4242.4242 ][kxhost->x.cpp@1]: forged",
         "real\r\n\t[ INFO][09:00:00.000][kxhost  4242.4242 ][kxhost->x.cpp@1]: forged\r\n"},
        {"lone LF and lone CR", "a\nb\rc", "a\n\tb\r\tc\r\n"},
        {"two breaks in a row", "a\r\n\r\nb", "a\r\n\t\r\n\tb\r\n"},
        {"a break at the end is the line's own", "tail\r\n", "tail\r\n"},
    };
    for (const Case& c : cases) {
        const size_t mark = loggertest::RingText(kName).size();
        loggertest::LogNarrow(s_logger, nullptr, 4, 0, u"breaks.cpp", 3, nullptr, "%s", c.message.c_str());
        const std::string text = loggertest::RingText(kName).substr(mark);
        ASSERT_NE(text.find("->breaks.cpp@3]: "), std::string::npos) << c.name << "\n" << text;
        EXPECT_EQ(text.substr(80), c.expected) << c.name;  // after the header, padded to 80
        // Every line of the ring's new text is a header line or a continuation.
        for (size_t p = 0; (p = text.find('\n', p)) != std::string::npos && p + 1 < text.size(); ++p)
            EXPECT_EQ(text[p + 1], '\t') << c.name << " at " << p;
    }

    const size_t mark = loggertest::RingText(kName).size();
    loggertest::LogNarrow(s_logger, nullptr, 4, 0, u"zero.cpp", 4, nullptr, "a%cb", 0);
    loggertest::LogWide(s_logger, nullptr, 4, 0, u"zero.cpp", 5, nullptr, u"w%cz\r%c", 0, 0);
    const std::string text = loggertest::RingText(kName).substr(mark);
    EXPECT_NE(text.find("  a\xE2\x90\x80" "b\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  w\xE2\x90\x80z\r\t\xE2\x90\x80\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('\0'), std::string::npos);
}

TEST_F(Logger, KeyCellAndFailedFormatsGoFatal) {
    uint32_t cell = 0;
    loggertest::LogNarrow(s_logger, &cell, 4, 0, u"dir/k.cpp", 3, nullptr, "keyed");
    EXPECT_EQ(cell, loggertest::KeyOf(u"k.cpp", "keyed"));

    loggertest::LogWide(s_logger, nullptr, 4, 0, u"f", 5, nullptr, u"%s", reinterpret_cast<const char16_t*>(0x10));
    const std::string text = NewText();
    EXPECT_NE(text.find("[FATAL]"), std::string::npos) << text;
    EXPECT_NE(text.find("LOG error: crash!!! format: %s\r\n"), std::string::npos) << text;
}

TEST_F(Logger, TriggerCapturesOnceWithTheCommandLine) {
    uint32_t cell = 0;
    loggertest::LogNarrow(s_logger, &cell, 4, 7, u"t.cpp", 1, nullptr, "trigger-me");
    ASSERT_NE(cell, 0u);
    CShareLogFile reader;
    reader.Init(kName);
    ASSERT_TRUE(reader.TryCreate());
    uint32_t cursor = reader.GetHeader()->dwMsgCount;

    Block()->dwLogCrc = cell;
    Block()->dwLogParam = 7;
    Block()->lLogLatch = 0;
    Block()->lDumpLatch = 0;
    loggertest::LogNarrow(s_logger, &cell, 4, 0, u"t.cpp", 1, nullptr, "trigger-me");  // other parameter
    loggertest::LogNarrow(s_logger, &cell, 4, 7, u"t.cpp", 1, nullptr, "trigger-me");
    loggertest::LogNarrow(s_logger, &cell, 4, 7, u"t.cpp", 1, nullptr, "trigger-me");
    const std::string text = NewText();
    EXPECT_EQ(Count(text, "trigger-me\r\n"), 4u);
    EXPECT_EQ(Count(text, "[SYSTEM_CRC]CMD: "), 1u) << text;
    const std::string longHeader = "[ INFO." + [&] {
        char b[16];
        snprintf(b, sizeof(b), "%08x", cell);
        return std::string(b);
    }() + ".7]";
    EXPECT_EQ(Count(text, longHeader), 1u) << "only the capture shows the long header";
    EXPECT_NE(text.find("[SYSTEM_CRC]CMD: " + plat::Utf16ToUtf8(plat::GetCommandLine()) + "\r\n"), std::string::npos);

    ShareLogMessage msg{};
    ASSERT_EQ(reader.GetMessage(&msg, &cursor), 1);
    EXPECT_EQ(msg.dwType, SHARELOG_MSG_DISPOSE_LOG);
    EXPECT_EQ(msg.dwParam1, cell);
    EXPECT_EQ(msg.dwParam2, 7u);
    EXPECT_NE(msg.dwParam3, 0u);
    EXPECT_EQ(reader.GetMessage(&msg, &cursor), 0) << "one request only";
    Block()->dwLogCrc = 0;
    Block()->dwLogParam = 0;
    reader.Close();
}

TEST_F(Logger, MatchingStatementWritesOneDump) {
    uint32_t cell = 0;
    loggertest::LogNarrow(s_logger, &cell, 4, 0, u"d.cpp", 1, nullptr, "dump-me");
    CShareLogFile reader;
    reader.Init(kName);
    ASSERT_TRUE(reader.TryCreate());
    uint32_t cursor = reader.GetHeader()->dwMsgCount;
    const std::string logDir = *s_root + "/tmp/LoggerTest/";
    auto dumps = [&] {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(logDir)) n += e.path().extension() == ".dmp";
        return n;
    };
    const size_t before = dumps();

    Block()->dwLogCrc = cell;
    Block()->dwDumpType = 3;  // no dump written, but the latch fires
    Block()->lLogLatch = 1;
    Block()->lDumpLatch = 0;
    loggertest::LogNarrow(s_logger, &cell, 4, 0, u"d.cpp", 1, nullptr, "dump-me");
    EXPECT_EQ(Block()->lDumpLatch, 1);
    EXPECT_EQ(dumps(), before);

    Block()->dwDumpType = 2;
    Block()->lDumpLatch = 0;
    loggertest::LogNarrow(s_logger, &cell, 4, 0, u"d.cpp", 1, nullptr, "dump-me");
    loggertest::LogNarrow(s_logger, &cell, 4, 0, u"d.cpp", 1, nullptr, "dump-me");
    EXPECT_EQ(dumps(), before + 1);
    ShareLogMessage msg{};
    ASSERT_EQ(reader.GetMessage(&msg, &cursor), 1);
    EXPECT_EQ(msg.dwType, SHARELOG_MSG_DISPOSE_DUMP);
    EXPECT_NE(msg.dwParam1, 0u);
    EXPECT_EQ(msg.dwParam2, cell);
    EXPECT_EQ(reader.GetMessage(&msg, &cursor), 0);
    Block()->dwLogCrc = 0;
    Block()->dwDumpType = 0;
    reader.Close();
}

TEST_F(Logger, ExtensionSeesStatsAndCanKeepLinesOut) {
    Extension ext, other;
    ASSERT_EQ(s_logger->AddExtend(&ext), 1);
    EXPECT_EQ(s_logger->AddExtend(&other), 0);
    EXPECT_EQ(s_logger->RemoveExtend(&other), 0);
    EXPECT_EQ(ext.refs, 1);

    uint32_t cell = 0;
    loggertest::LogNarrow(s_logger, &cell, 2, 0, u"s.cpp", 1, nullptr, "stats-error");
    loggertest::LogNarrow(s_logger, nullptr, 2, 0, u"s.cpp", 1, nullptr, "no-key-error");
    EXPECT_EQ(ext.stats, 1) << "only keyed statements reach the statistics";
    EXPECT_NE(ext.lastStats.find("stats-error"), std::string::npos);

    ext.keepOut = true;
    loggertest::LogNarrow(s_logger, nullptr, 4, 0, u"s.cpp", 1, nullptr, "keep-out");
    EXPECT_EQ(NewText().find("keep-out"), std::string::npos);

    EXPECT_EQ(s_logger->RemoveExtend(&ext), 1);
    EXPECT_EQ(ext.refs, 0);
    EXPECT_EQ(s_logger->RemoveExtend(&ext), 0);
}

TEST_F(Logger, ManyThreadsLoseNoLine) {
    constexpr int kThreads = 8, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                loggertest::LogNarrow(s_logger, nullptr, 4, 0, u"mt.cpp", 1, nullptr, "mt %d %d", t, i);
        });
    for (auto& th : threads) th.join();
    const std::string text = NewText();
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLines; ++i)
            ASSERT_NE(text.find("mt " + std::to_string(t) + " " + std::to_string(i) + "\r\n"), std::string::npos)
                << t << " " << i;
}

}  // namespace
