// Shared pieces of the log writer tests: a private directory and object root
// per test, a capture of the diagnostic log, file helpers and text that
// shows where each byte came from.
#ifndef TESTS_LOGFILE_WRITER_WRITERTESTSUPPORT_H
#define TESTS_LOGFILE_WRITER_WRITERTESTSUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "DiagLog.h"
#include "TestText.h"
#include "platform/Text.h"

namespace lfwtest {

struct DiagCapture {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> messages;

    static DiagCapture& Get() {
        static DiagCapture capture;
        return capture;
    }
    static void Callback(int level, void*, const char16_t*, const char16_t* text) {
        std::string utf8 = plat::Utf16ToUtf8(text);
        const size_t at = utf8.find("]: ");
        if (at != std::string::npos) utf8.erase(0, at + 3);
        DiagCapture& c = Get();
        std::lock_guard<std::mutex> lock(c.mutex);
        c.messages.emplace_back(level, utf8);
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex);
        messages.clear();
    }
    int Count(int level, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (auto& m : messages)
            if (m.first == level && m.second == text) ++n;
        return n;
    }
    int CountPrefix(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (auto& m : messages)
            if (m.second.compare(0, text.size(), text) == 0) ++n;
        return n;
    }
    // The messages that start with the text, in order.
    std::vector<std::string> WithPrefix(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (auto& m : messages)
            if (m.second.compare(0, text.size(), text) == 0) out.push_back(m.second);
        return out;
    }
};

// Every test gets its own directory and KXLOG_OBJECT_ROOT, and a fresh
// diagnostic capture at the highest level.
class WriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "kxlfw-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        m_dir = templ + "/";
        ::setenv("KXLOG_OBJECT_ROOT", (m_dir + "objects").c_str(), 1);
        Diag().Clear();
        KXLOGEX::DiagLogSetCallback(&DiagCapture::Callback);
        KXLOGEX::DiagLogSetLevel(6);
    }
    void TearDown() override {
        KXLOGEX::DiagLogSetLevel(0);
        KXLOGEX::DiagLogSetCallback(nullptr);
        ::unsetenv("KXLOG_OBJECT_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    static DiagCapture& Diag() { return DiagCapture::Get(); }
    std::string Path(const std::string& name) const { return m_dir + name; }
    plat::WString WPath(const std::string& name) const { return plat::Utf8ToUtf16(Path(name)); }

    std::string m_dir;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

const std::string kBom = "\xEF\xBB\xBF";

}  // namespace lfwtest

#endif
