/*
 * Formats the same texts from several threads at once, wide and narrow, and compares each result
 * with one built without the formatter, counting mismatches per thread.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/Format.h"

namespace {

// Each thread keeps its own converters; many threads converting at once must
// neither mix their texts nor race on shared state.
TEST(FormatThreads, ConcurrentCodePage936Formatting) {
    // Keep this at 10 or below: the expected texts write t as one digit.
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    // Each thread increments only its own element, so no lock is needed.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            char16_t wide[128];
            char narrow[128];
            for (int i = 0; i < kRounds; ++i) {
                // In a wide format %S takes narrow text: four code page 936 bytes become two
                // characters.
                const int n = plat::FormatWide(wide, 128, u"[%5s] %S %d.%d", u"INFO", "\xC4\xE3\xBA\xC3", t, i);
                const std::u16string expect =
                    u"[ INFO] \u4F60\u597D " + std::u16string(1, static_cast<char16_t>(u'0' + t)) + u"." +
                    [&] {
                        std::u16string d;
                        for (char c : std::to_string(i)) d += static_cast<char16_t>(c);
                        return d;
                    }();
                if (n != static_cast<int>(expect.size()) || wide != expect) ++failures[t];
                // Length 6 is four bytes, the bar and one digit.
                const int m = plat::FormatNarrow(narrow, 128, "%S|%d", u"\u4F60\u597D", t);
                if (m != 6 || std::string(narrow) != "\xC4\xE3\xBA\xC3|" + std::to_string(t)) ++failures[t];
            }
        });
    }
    // The counts may be read only after every join.
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
