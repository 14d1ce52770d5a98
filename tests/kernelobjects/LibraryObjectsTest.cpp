// The logging library's naming rule, named events and security attributes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "DiagLog.h"
#include "KernelObjects/KernelObjectName.h"
#include "KernelObjects/NamedEvent.h"
#include "KernelObjects/SecurityAttr.h"
#include "TestSupport.h"
#include "platform/KernelObjects.h"
#include "platform/LastError.h"
#include "platform/ObjectNamespace.h"
#include "platform/Text.h"

namespace {

using namespace KXLOGEX;

// Runs BuildObjectName over prefixes and suffixes around the length limit. A null or empty suffix
// adds no underscore, while an empty prefix still gets one. A prefix of 126 characters leaves room
// for the underscore alone, and one of 127 or more loses the whole suffix.
TEST(BuildObjectNameTest, JoinsWithAnUnderscoreAndCutsTo127) {
    const std::u16string global = u"Global\\Ondrevel{A70D9820-8CAC-4a7d-BE89-93C635017BBC}";
    const std::u16string n140(140, u'n'), n126(126, u'n'), n127(127, u'n');
    struct Case {
        std::u16string name;
        const char16_t* suffix;
        std::u16string expected;
    } cases[] = {
        {global, u"LogConfigUpdate", global + u"_LogConfigUpdate"},
        {u"P", u"LogParam", u"P_LogParam"},
        {u"P", nullptr, u"P"},
        {u"P", u"", u"P"},
        {n140, u"LogParam", n127},
        {n140, nullptr, n127},
        {n126, u"LogParam", n126 + u"_"},
        {n127, u"LogParam", n127},
        {u"", u"LogChange", u"_LogChange"},
    };
    for (const Case& c : cases) {
        char16_t out[kObjectNameChars];
        // The filler makes a misplaced terminator visible: the text read back would run on into
        // '#' characters and not match.
        std::fill(std::begin(out), std::end(out), u'#');
        size_t n = BuildObjectName(out, c.name.c_str(), c.suffix);
        EXPECT_EQ(std::u16string(out), c.expected) << plat::Utf16ToUtf8(c.name);
        EXPECT_EQ(n, c.expected.size());
    }
    // A null prefix counts as an empty one, so the underscore is still written before the suffix.
    char16_t out[kObjectNameChars];
    BuildObjectName(out, nullptr, u"S");
    EXPECT_EQ(std::u16string(out), u"_S");
}

TEST(SecurityAttrTest, EveryUserReadsAndWritesNobodyExecutes) {
    EXPECT_EQ(CreateEveryoneAcl(nullptr), 0);
    uint32_t acl = 0;
    EXPECT_EQ(CreateEveryoneAcl(&acl), 1);
    EXPECT_EQ(acl, 0666u);
    CSecurityAttr sa;
    EXPECT_FALSE(sa.IsFailed());
    ASSERT_NE(sa.Get(), nullptr);
    EXPECT_EQ(sa.Get()->mode, 0666u);
    // Get() already gave attributes above, so this is a second build on the same object, and it
    // must succeed too.
    EXPECT_EQ(sa.Build(), 1);
}

class NamedEventTest : public kotest::ObjectRootTest {
protected:
    // Static, so that it can be handed over as a plain callback; the text it keeps therefore has
    // to be static as well.
    static void Capture(int level, void*, const char16_t*, const char16_t* text) {
        if (level == 5) s_messages += plat::Utf16ToUtf8(text) + "\n";
    }
    // Capture is detached before the base class tears down, so nothing logged later lands in
    // s_messages.
    void TearDown() override {
        DiagLogSetLevel(0);
        DiagLogSetCallback(nullptr);
        kotest::ObjectRootTest::TearDown();
    }
    static std::string s_messages;
};
std::string NamedEventTest::s_messages;

TEST_F(NamedEventTest, CreatesAnAutoResetEventOpenToAllOrOpensTheExistingOne) {
    s_messages.clear();
    DiagLogSetCallback(&Capture);
    DiagLogSetLevel(5);
    plat::HANDLE made = GetNamedEvent(u"LogChange", u"Global\\Prefix");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(plat::WaitForSingleObject(made, 0), plat::WAIT_TIMEOUT);
    plat::SetEvent(made);
    EXPECT_EQ(plat::WaitForSingleObject(made, 0), plat::WAIT_OBJECT_0);
    // The wait before this one used up the signal, which is what tells an auto-reset event from a
    // manual-reset one.
    EXPECT_EQ(plat::WaitForSingleObject(made, 0), plat::WAIT_TIMEOUT);
    EXPECT_NE(s_messages.find("]: GetEvent: Global\\Prefix_LogChange, "), std::string::npos) << s_messages;
    plat::ObjectPlace place;
    ASSERT_TRUE(plat::MapObjectName(u"Global\\Prefix_LogChange", &place));
    struct stat st {};
    ASSERT_EQ(::stat((GlobalDir() + "/" + place.fileName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // the name's record: only its creator writes it
    // The rights on the event are separate from the mode of its record: 0666 here against 0644 on
    // the file.
    uint32_t access = 0;
    ASSERT_TRUE(plat::GetObjectAccess(made, &access));
    EXPECT_EQ(access, 0666u);

    // An existing event is opened as it is: manual-reset and signalled here.
    plat::HANDLE manual = plat::CreateEvent(nullptr, true, true, u"Global\\Prefix_LogMessage");
    ASSERT_NE(manual, nullptr);
    plat::HANDLE opened = GetNamedEvent(u"LogMessage", u"Global\\Prefix");
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(plat::WaitForSingleObject(opened, 0), plat::WAIT_OBJECT_0);
    // A second successful wait shows that the event stayed manual-reset; had GetNamedEvent made it
    // auto-reset, this one would time out.
    EXPECT_EQ(plat::WaitForSingleObject(opened, 0), plat::WAIT_OBJECT_0);

    // A name taken by another kind of object gives no event.
    plat::HANDLE sec = plat::CreateFileMapping(nullptr, 64, u"Global\\Prefix_LogOpenFail");
    ASSERT_NE(sec, nullptr);
    EXPECT_EQ(GetNamedEvent(u"LogOpenFail", u"Global\\Prefix"), nullptr);
    EXPECT_EQ(plat::GetLastError(), plat::KX_ERROR_INVALID_HANDLE);
    for (plat::HANDLE h : {made, manual, opened, sec}) plat::CloseHandle(h);
}

}  // namespace
