// The bounded wide copy and length.
#include <gtest/gtest.h>

#include "platform/Text.h"

namespace {

TEST(TextTest, BoundedCopyCutsAndTerminatesLikeLstrcpyn) {
    const struct {
        const char16_t* text;
        size_t capacity;
        const char16_t* expect;
    } cases[] = {
        {u"abc", 10, u"abc"}, {u"abc", 4, u"abc"}, {u"abc", 3, u"ab"},
        {u"abc", 1, u""},     {u"", 5, u""},       {nullptr, 5, u""},
    };
    for (const auto& c : cases) {
        char16_t buf[12];
        for (char16_t& u : buf) u = u'#';
        const size_t n = plat::CopyWString(buf, c.capacity, c.text);
        EXPECT_EQ(plat::WString(buf), c.expect) << c.capacity;
        EXPECT_EQ(n, plat::WStrLen(c.expect));
        EXPECT_EQ(buf[n + 1], u'#') << "nothing written beyond the terminator";
    }
}

TEST(TextTest, BoundedCopyFromAViewStopsAtItsEndOrANul) {
    char16_t buf[8];
    EXPECT_EQ(plat::CopyWString(buf, 8, plat::WStringView(u"abcdef", 3)), 3u);
    EXPECT_EQ(plat::WString(buf), u"abc");
    EXPECT_EQ(plat::CopyWString(buf, 8, plat::WStringView(u"ab\0cd", 5)), 2u);
    EXPECT_EQ(plat::WString(buf), u"ab");
    EXPECT_EQ(plat::CopyWString(buf, 4, plat::WString(u"abcdef")), 3u);
    EXPECT_EQ(plat::WString(buf), u"abc");
}

TEST(TextTest, CapacityZeroWritesNothing) {
    char16_t buf[2] = {u'#', u'#'};
    EXPECT_EQ(plat::CopyWString(buf, 0, u"abc"), 0u);
    EXPECT_EQ(plat::CopyWString(buf, 0, plat::WStringView(u"abc")), 0u);
    EXPECT_EQ(buf[0], u'#');
}

TEST(TextTest, BoundedLengthLooksNoFurtherThanItsLimit) {
    const char16_t unterminated[3] = {u'a', u'b', u'c'};
    EXPECT_EQ(plat::WStrLen(unterminated, 3), 3u);
    EXPECT_EQ(plat::WStrLen(u"ab", 10), 2u);
    EXPECT_EQ(plat::WStrLen(nullptr, 10), 0u);
    EXPECT_EQ(plat::WStrLen(u"ab", 0), 0u);
}

}  // namespace
