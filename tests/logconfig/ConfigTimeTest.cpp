// Time texts: local wall-clock time, in force at that date, to the minute.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "LogConfig/LogConfig.h"
#include "platform/Text.h"

namespace {

using namespace KXLOGEX;

// Central European time with its daylight-saving rule, given as a rule so
// that no time zone database is needed.
class ConfigTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = ::getenv("TZ")) m_savedTz = tz;
        ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        ::tzset();
    }
    void TearDown() override {
        if (m_savedTz)
            ::setenv("TZ", m_savedTz->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    static std::string Format(int64_t value, bool* ok = nullptr) {
        char16_t buf[kConfigTimeChars];
        buf[0] = u'x';
        const bool result = FormatConfigTime(value, buf);
        if (ok) *ok = result;
        return plat::Utf16ToUtf8(buf);
    }
    std::optional<std::string> m_savedTz;
};

TEST_F(ConfigTimeTest, TextsParseToTheWallClockTimeOfTheirDate) {
    struct Case {
        const char16_t* text;
        int64_t expected;
    };
    const Case cases[] = {
        {u"2021.12.31-23:59", 1640991540},      // winter: UTC+1
        {u"2021.07.01-12:00", 1625133600},      // summer: UTC+2, not an hour off
        {u"2021.1.2-3:4", 1609553040},          // fewer digits are fine
        {u" 2021.01.02- 03:04", 1609553040},    // blanks before a number, as the scanner skips them
        {u"2021.12.31-23:59:30", 1640991540},   // anything after the minutes is ignored
        {u"2021.12.31-23:59xyz", 1640991540},
        {u"2021.12.31", CONFIG_TIME_NONE},      // fewer than five fields
        {u"", CONFIG_TIME_NONE},
        {u"yesterday", CONFIG_TIME_NONE},
        {u"2021/12/31-23:59", CONFIG_TIME_NONE},  // separators must match
        {u"2021.12.31 23:59", CONFIG_TIME_NONE},
        {u"20211.12.31-23:59", CONFIG_TIME_NONE},  // the year takes at most four digits
        {u"2021.123.1-23:59", CONFIG_TIME_NONE},
        {u"1969.12.31-23:59", CONFIG_TIME_NONE},   // before the range of time values
        {u"3001.01.02-00:00", CONFIG_TIME_NONE},   // after it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::Utf16ToUtf8(c.text));
        EXPECT_EQ(ParseConfigTime(c.text), c.expected);
    }
    EXPECT_EQ(ParseConfigTime(nullptr), CONFIG_TIME_NONE);
}

TEST_F(ConfigTimeTest, ValuesFormatAsLocalTimeWithoutSeconds) {
    bool ok = false;
    EXPECT_EQ(Format(1640991540, &ok), "2021.12.31-23:59");
    EXPECT_TRUE(ok);
    EXPECT_EQ(Format(1640991540 + 59, &ok), "2021.12.31-23:59");
    EXPECT_EQ(Format(1625133600, &ok), "2021.07.01-12:00");
    EXPECT_EQ(Format(0, &ok), "1970.01.01-01:00");
    EXPECT_TRUE(ok);

    for (int64_t bad : {CONFIG_TIME_NONE, int64_t{-2}, int64_t{32535216000}}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Format(bad, &ok), "");
        EXPECT_FALSE(ok);
    }
}

TEST_F(ConfigTimeTest, TextsRoundTripAcrossTheYear) {
    // Every month, both sides of both changes of the clock.
    const char16_t* texts[] = {u"2021.01.15-08:30", u"2021.03.28-01:59", u"2021.03.28-03:00", u"2021.06.21-23:59",
                               u"2021.10.31-01:30", u"2021.10.31-03:30", u"2021.12.31-23:59", u"2000.02.29-12:00",
                               u"2999.12.31-23:59"};
    for (const char16_t* text : texts) {
        SCOPED_TRACE(plat::Utf16ToUtf8(text));
        const int64_t value = ParseConfigTime(text);
        ASSERT_NE(value, CONFIG_TIME_NONE);
        EXPECT_EQ(value % 60, 0);
        EXPECT_EQ(Format(value), plat::Utf16ToUtf8(text));
    }
}

}  // namespace
