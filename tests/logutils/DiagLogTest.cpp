// The diagnostic log: line header, level names, the UTF-16LE file with its
// byte-order mark, the wrap to offset 2, the callback latch, the switch-off
// when the file cannot be made, and the operator's settings (in a child).
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DiagLog.h"
#include "platform/Text.h"
#include "support/Files.h"
#include "support/RunChild.h"
#include "support/TempDir.h"

namespace {

using plat::WString;

// UTF-16LE bytes (from offset) to text.
WString FromLe(const std::string& bytes, size_t offset = 2) {
    // Each byte goes through unsigned char first; a sign-extended byte of 0x80 or more would spill
    // into the other half. The bytes 60 4F give 0x4F60. The default offset of 2 skips the
    // byte-order mark, and an odd last byte is dropped.
    WString out;
    for (size_t i = offset; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    return out;
}

// Text after the last CR LF is not returned: "a", CR LF, "b" gives only "a". Tests that count
// lines therefore count finished ones.
std::vector<std::string> Lines(const WString& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t pos; (pos = text.find(u"\r\n", start)) != WString::npos; start = pos + 2)
        lines.push_back(plat::Utf16ToUtf8(text.substr(start, pos - start)));
    return lines;
}

// The mutex is needed because the callback runs on whichever thread logs the message.
struct Captured {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> messages;
};
// The callback is a plain function and cannot capture the fixture, so it finds the current test's
// store here. It must be set for as long as Capture is installed.
Captured* g_captured = nullptr;

void Capture(int level, void* context, const char16_t*, const char16_t* text) {
    EXPECT_NE(context, nullptr);
    std::lock_guard<std::mutex> lock(g_captured->mutex);
    g_captured->messages.emplace_back(level, plat::Utf16ToUtf8(text));
}

class DiagLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_temp.Make("/tmp/diaglog_"));
        m_dir = m_temp.path();
        g_captured = &m_captured;
    }
    // The log's settings belong to the process, so they are undone after each test. The order
    // matters: the gate closes first, the callback goes before g_captured is cleared, and the file
    // is let go before its folder is removed.
    void TearDown() override {
        KXLOGEX::DiagLogSetLevel(0);
        KXLOGEX::DiagLogSetCallback(nullptr);
        KXLOGEX::DiagLogSetFile(nullptr);
        KXLOGEX::DiagLogSetWrapSize(0);
        g_captured = nullptr;
        m_temp.Remove();
    }
    kxtest::TempDir m_temp;
    std::string m_dir;
    Captured m_captured;
};

TEST_F(DiagLogTest, HeaderLevelNamesAndGate) {
    KXLOGEX::DiagLogSetCallback(&Capture);
    KXLOGEX::DiagLogSetLevel(7);
    // The gate stands at 7, so all nine rows pass it, including the out-of-range levels -1 and 7,
    // which share the name DISABLE with 0. Four-letter names are padded on the left to five
    // characters.
    const struct {
        int level;
        const char* shown;
    } cases[] = {{-1, "DISABLE"}, {0, "DISABLE"}, {1, "FATAL"}, {2, "ERROR"}, {3, " WARN"},
                 {4, " INFO"},    {5, "TRACE"},   {6, "DEBUG"}, {7, "DISABLE"}};
    for (const auto& c : cases) KXDIAG(c.level, u"CKXLogMonitor::Run Start %d %s", c.level, u"\u4F60");
    ASSERT_EQ(m_captured.messages.size(), std::size(cases));
    // The groups are the level name, a space-padded number, the message's own number and its text.
    // The second group is matched for shape only, since its value differs from run to run.
    const std::regex header(R"(\[([ A-Z]{5,7})\]\[ *(\d+)\]\[\d\d:\d\d:\d\d\.\d\d\d\]: CKXLogMonitor::Run Start (-?\d+) (.*))");
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::smatch m;
        const std::string& text = m_captured.messages[i].second;
        ASSERT_TRUE(std::regex_match(text, m, header)) << text;
        EXPECT_EQ(m[1].str(), cases[i].shown);
        EXPECT_EQ(m[3].str(), std::to_string(cases[i].level));
        EXPECT_EQ(m[4].str(), "\xE4\xBD\xA0");
        EXPECT_EQ(m_captured.messages[i].first, cases[i].level);
    }

    // The gate: a message above it evaluates nothing, not even its arguments.
    KXLOGEX::DiagLogSetLevel(2);
    int evaluated = 0;
    KXDIAG(3, u"x %d", ++evaluated);
    KXDIAG(2, u"y %d", ++evaluated);
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(m_captured.messages.size(), std::size(cases) + 1);
}

TEST_F(DiagLogTest, FileIsUtf16LeWithByteOrderMarkAndLongMessagesAreCut) {
    const std::string path = m_dir + "/diag.log";
    const WString wpath = plat::Utf8ToUtf16(path);
    KXLOGEX::DiagLogSetFile(wpath.c_str());
    KXLOGEX::DiagLogSetCallback(&Capture);
    KXLOGEX::DiagLogSetLevel(6);
    KXDIAG(2, u"CShareLogger::GetUpdateConfigEvent Error : %u", 5u);
    const WString longText(3000, u'x');
    KXDIAG(4, u"%s", longText.c_str());
    KXDIAG(4, u"after");

    // The file is read while the log is still using it, so each line must have reached it by the
    // time KXDIAG returned.
    const std::string bytes = kxtest::ReadFile(path);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE"));
    const std::vector<std::string> lines = Lines(FromLe(bytes));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("[ERROR]"), std::string::npos);
    EXPECT_NE(lines[0].find("]: CShareLogger::GetUpdateConfigEvent Error : 5"), std::string::npos) << lines[0];
    // A cut message fills the line to 1021 characters; CR LF follow.
    EXPECT_EQ(lines[1].size(), 1021u);
    EXPECT_EQ(lines[1].back(), 'x');
    EXPECT_NE(lines[2].find("]: after"), std::string::npos);
    ASSERT_EQ(m_captured.messages.size(), 3u);
    EXPECT_EQ(m_captured.messages[1].second.size(), 1021u) << "the callback sees the line without CR LF";
    // Two bytes for the mark, then two per character; the 6 is three CR LF pairs. The sizes of the
    // UTF-8 lines can stand for character counts because these lines are pure ASCII.
    EXPECT_EQ(bytes.size(), 2 + 2 * (lines[0].size() + 1021 + lines[2].size() + 6));
}

TEST_F(DiagLogTest, WrapsToJustAfterTheByteOrderMark) {
    const std::string path = m_dir + "/wrap.log";
    const WString wpath = plat::Utf8ToUtf16(path);
    KXLOGEX::DiagLogSetFile(wpath.c_str());
    KXLOGEX::DiagLogSetLevel(6);
    // The real limit of 10 MiB: lines of about 2 KiB until the file has grown past it.
    const WString filler(1000, u'f');
    int i = 0;
    size_t size = 0;
    // The size is taken after each line, so the loop ends with the first line that takes the file
    // past the limit, after some five thousand passes. By then i has been raised once more, hence
    // the i - 1 below.
    for (; size <= 0xA00000 + 2; ++i) {
        KXDIAG(4, u"line %05d %s", i, filler.c_str());
        size = std::filesystem::file_size(path);
    }
    // The line that crossed the limit went to the end and again to offset 2.
    const int crossing = i - 1;
    KXDIAG(4, u"next");
    const std::string bytes = kxtest::ReadFile(path);
    EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE"));
    const std::vector<std::string> lines = Lines(FromLe(bytes));
    ASSERT_GE(lines.size(), 3u);
    char expect[32];
    std::snprintf(expect, sizeof(expect), "]: line %05d ", crossing);
    EXPECT_NE(lines[0].find(expect), std::string::npos) << lines[0].substr(0, 60);
    EXPECT_NE(lines[1].find("]: next"), std::string::npos);
    // Older lines beyond the new write position remain.
    // ("next" overwrote the start of line 1, whose tail is lines[2].)
    ASSERT_GE(lines.size(), 4u);
    std::snprintf(expect, sizeof(expect), "]: line %05d ", 2);
    EXPECT_NE(lines[3].find(expect), std::string::npos) << lines[3].substr(0, 60);
    std::snprintf(expect, sizeof(expect), "]: line %05d ", crossing);
    EXPECT_NE(lines.back().find(expect), std::string::npos) << "and it is still at the end";
    EXPECT_EQ(bytes.size(), size) << "the file did not grow after the wrap";
}

TEST_F(DiagLogTest, CountRestartsAfterTheWrap) {
    const std::string path = m_dir + "/small.log";
    const WString wpath = plat::Utf8ToUtf16(path);
    KXLOGEX::DiagLogSetFile(wpath.c_str());
    KXLOGEX::DiagLogSetLevel(6);
    // Lines of one length L; the limit is 3.5 L, so every fourth line since
    // the file was opened or last wrapped crosses it.
    KXDIAG(4, u"%018d", 0);
    // L is in bytes, without the two of the mark. The zero-padded number keeps the lines equally
    // long.
    const size_t L = std::filesystem::file_size(path) - 2;
    KXLOGEX::DiagLogSetWrapSize(static_cast<uint32_t>(3 * L + L / 2));
    for (int i = 1; i < 8; ++i) KXDIAG(4, u"%018d", i);
    const std::vector<std::string> lines = Lines(FromLe(kxtest::ReadFile(path)));
    // 0 1 2 3 -> wrap: 3 1 2 3; then 4 5 6 over them; 7 at the end -> wrap: 7 4 5 6 7.
    std::string digits;
    for (const std::string& l : lines) digits.push_back(l.back());
    EXPECT_EQ(digits, "74567");
}

TEST_F(DiagLogTest, CallbackRunsOnOneThreadAtATimeAndOthersSkipIt) {
    // These are static so that the lambda below captures nothing and converts to a plain function
    // pointer. They outlive the test body, so they are reset here in case the test is repeated in
    // one process.
    static std::mutex s_mutex;
    static std::condition_variable s_cv;
    static bool s_inside = false, s_release = false;
    static std::atomic<int> s_calls{0};
    s_inside = s_release = false;
    s_calls = 0;
    KXLOGEX::DiagLogSetCallback([](int, void*, const char16_t*, const char16_t*) {
        ++s_calls;
        std::unique_lock<std::mutex> lock(s_mutex);
        s_inside = true;
        s_cv.notify_all();
        s_cv.wait(lock, [] { return s_release; });
    });
    KXLOGEX::DiagLogSetLevel(6);
    std::thread first([] { KXDIAG(4, u"first"); });
    {
        std::unique_lock<std::mutex> lock(s_mutex);
        // Waiting until the first thread is inside the callback makes sure that the second message
        // meets a busy latch. If that message waited for the latch, the test would hang, because
        // s_release is set only afterwards.
        s_cv.wait(lock, [] { return s_inside; });
    }
    KXDIAG(4, u"second");  // returns at once: the latch is busy
    EXPECT_EQ(s_calls.load(), 1);
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_release = true;
    }
    s_cv.notify_all();
    first.join();
    // s_release is still true, so this call does not block. A total of 2 also shows that the
    // second message was dropped for the callback, not queued.
    KXDIAG(4, u"third");  // the latch is free again
    EXPECT_EQ(s_calls.load(), 2);
}

TEST_F(DiagLogTest, AFileThatCannotBeMadeSwitchesTheLogOff) {
    // The folder "missing" is never created, so the file cannot be opened.
    const WString wpath = plat::Utf8ToUtf16(m_dir + "/missing/diag.log");
    KXLOGEX::DiagLogSetFile(wpath.c_str());
    KXLOGEX::DiagLogSetLevel(6);
    KXDIAG(1, u"lost");
    // The level was set to 6 after the file was named, so a 0 here can only come from the attempt
    // to write the message.
    EXPECT_EQ(__atomic_load_n(&KXLOGEX::g_nDiagLevel, __ATOMIC_RELAXED), 0);
}

TEST_F(DiagLogTest, SettingsSwitchItOnForAnOperator) {
    const std::string path = m_dir + "/operator.log";
    // The child starts with a fresh log that has only the environment to go by. Level 3 stops its
    // info message and lets the warning and the fatal one through, hence two lines.
    const kxtest::ChildResult r = kxtest::RunChild(
        {DIAG_SETTINGS_CHILD}, kxtest::RunOptions::Plain({"KXLOG_DIAG_LEVEL=3", "KXLOG_DIAG_FILE=" + path}));
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    ASSERT_EQ(WEXITSTATUS(r.status), 0);
    const std::vector<std::string> lines = Lines(FromLe(kxtest::ReadFile(path)));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[ WARN]"), std::string::npos);
    EXPECT_NE(lines[0].find("]: child warn"), std::string::npos);
    EXPECT_NE(lines[1].find("[FATAL]"), std::string::npos);
}

}  // namespace
