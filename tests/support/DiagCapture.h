// A capture of the library's diagnostic log: the messages of the running
// test, without their time header, and a fixture that turns it on at the
// highest level on top of a private object root.
#ifndef KX_TESTS_SUPPORT_DIAGCAPTURE_H
#define KX_TESTS_SUPPORT_DIAGCAPTURE_H

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "DiagLog.h"
#include "platform/Text.h"
#include "support/ObjectRootTest.h"

namespace kxtest {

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
    // Messages of that level and exact text.
    int Count(int level, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (auto& m : messages)
            if (m.first == level && m.second == text) ++n;
        return n;
    }
    // Messages that start with the text, any level.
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

// A private object root and a fresh capture of every diagnostic message.
class DiagObjectRootTest : public ObjectRootTest {
protected:
    using ObjectRootTest::ObjectRootTest;

    void SetUp() override {
        ObjectRootTest::SetUp();
        if (HasFatalFailure()) return;
        DiagCapture::Get().Clear();
        KXLOGEX::DiagLogSetCallback(&DiagCapture::Callback);
        KXLOGEX::DiagLogSetLevel(6);
    }
    void TearDown() override {
        KXLOGEX::DiagLogSetLevel(0);
        KXLOGEX::DiagLogSetCallback(nullptr);
        ObjectRootTest::TearDown();
    }
    static DiagCapture& Diag() { return DiagCapture::Get(); }
};

}  // namespace kxtest

#endif
