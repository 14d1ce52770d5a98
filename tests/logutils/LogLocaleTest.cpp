// The library's locale holder: one locale however many threads ask first, and
// narrow text read as code page 936 whatever the process's locale is.
#include <clocale>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogUtils/LogLocale.h"

namespace {

TEST(LogLocale, OneLocaleAndCodePage936) {
    KXLogUtils::LogLocale* holder = KXLogUtils::LogLocale::Get();
    ASSERT_NE(holder, nullptr);
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<locale_t> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = KXLogUtils::LogLocale::Get()->GetLocale();
        });
    for (auto& t : threads) t.join();
    ASSERT_NE(seen[0], static_cast<locale_t>(0));
    for (locale_t l : seen) EXPECT_EQ(l, seen[0]);
    EXPECT_EQ(holder->GetCodePage(), 936u);

    std::setlocale(LC_ALL, "C.UTF-8");  // the process's own locale does not matter
    char16_t out[8];
    const size_t n = KXLogUtils::LogLocale::NarrowToWide("\xC4\xE3\xBA\xC3!", -1, out, 8);
    EXPECT_EQ(std::u16string(out, n), u"\u4F60\u597D!");
    EXPECT_EQ(KXLogUtils::LogLocale::NarrowToWide(nullptr, -1, out, 8), 0u);
    EXPECT_EQ(out[0], u'\0');
}

}  // namespace
