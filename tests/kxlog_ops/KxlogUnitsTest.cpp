// The pieces of kxlog status and show that take text from blocks and files
// any user may write: the monitor's published place, and the escaping of
// log text bound for a terminal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KXLogMonitor/MonitorPlace.h"
#include "LogCtrl/LogParamBlock.h"
#include "TerminalText.h"

namespace {

using KXLOGEX::LogParamBlock;
using KXLOGEX::MonitorPlace;
using KXLOGEX::ShareLogMonitorPlace;

// Gives the tests raw access to the place inside the block, so they can check dwSeq and damage
// fields that the publish and read functions handle. The pointer aims into b and is valid only as
// long as b is.
ShareLogMonitorPlace* Place(LogParamBlock& b) {
    return reinterpret_cast<ShareLogMonitorPlace*>(reinterpret_cast<unsigned char*>(&b) + KXLOGEX::kMonitorPlaceOffset);
}

// One block goes through its whole life here, and each step starts from the state the step before
// left behind.
TEST(MonitorPlaceTest, PublishedPlaceReadsBack) {
    LogParamBlock block{};
    MonitorPlace place;
    EXPECT_FALSE(KXLOGEX::ReadMonitorPlace(&block, &place)) << "never written";
    KXLOGEX::PublishMonitorPlace(&block, "/var/log/wendrix/", "/var/log/wendrix/WendrixEnterprise_0307_14-05-09.log");
    ASSERT_TRUE(KXLOGEX::ReadMonitorPlace(&block, &place));
    EXPECT_EQ(place.logDir, "/var/log/wendrix/");
    EXPECT_EQ(place.currentFile, "/var/log/wendrix/WendrixEnterprise_0307_14-05-09.log");
    // An even dwSeq marks a finished write. The BeingWritten case below sets the lowest bit, and
    // the reader must then report no place.
    EXPECT_EQ(Place(block)->dwSeq % 2, 0u);
    // Unchanged: not written again.
    const uint32_t seq = Place(block)->dwSeq;
    KXLOGEX::PublishMonitorPlace(&block, "/var/log/wendrix/", "/var/log/wendrix/WendrixEnterprise_0307_14-05-09.log");
    EXPECT_EQ(Place(block)->dwSeq, seq);
    // A folder without a file is still a valid place. Since place is reused, the read must also
    // replace the file name left from the earlier read.
    KXLOGEX::PublishMonitorPlace(&block, "/var/log/wendrix/", "");
    ASSERT_TRUE(KXLOGEX::ReadMonitorPlace(&block, &place));
    EXPECT_EQ(place.currentFile, "") << "no current file";
    KXLOGEX::ClearMonitorPlace(&block);
    EXPECT_FALSE(KXLOGEX::ReadMonitorPlace(&block, &place)) << "a stopped monitor's place is none";
    // A folder that does not fit is published as none.
    KXLOGEX::PublishMonitorPlace(&block, "/" + std::string(KXLOGEX::kMonitorPlaceDirBytes, 'd') + "/", "");
    // The folder is kMonitorPlaceDirBytes + 2 bytes long with its two slashes, so it is too long
    // whatever the constant is.
    EXPECT_FALSE(KXLOGEX::ReadMonitorPlace(&block, &place));
}

struct Scribble {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*spoil)(ShareLogMonitorPlace*);
};

class MonitorPlaceScribbleTest : public ::testing::TestWithParam<Scribble> {};

// Whatever another user writes into the block, a reader gets a sane place or none.
TEST_P(MonitorPlaceScribbleTest, IsNoPlace) {
    LogParamBlock block{};
    // Starts from a valid place, so the single change made by spoil is what turns the read into a
    // failure.
    KXLOGEX::PublishMonitorPlace(&block, "/var/log/wendrix/", "/var/log/wendrix/WendrixEnterprise_0307_14-05-09.log");
    GetParam().spoil(Place(block));
    MonitorPlace place;
    EXPECT_FALSE(KXLOGEX::ReadMonitorPlace(&block, &place)) << place.logDir << " | " << place.currentFile;
}

// Each name becomes part of a test name, so it must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Blocks, MonitorPlaceScribbleTest,
    ::testing::Values(
        Scribble{"WrongMagic", [](ShareLogMonitorPlace* p) { p->dwMagic ^= 1; }},
        Scribble{"BeingWritten", [](ShareLogMonitorPlace* p) { p->dwSeq = p->dwSeq | 1u; }},
        Scribble{"DirTooLong", [](ShareLogMonitorPlace* p) { p->cbDir = KXLOGEX::kMonitorPlaceDirBytes + 1; }},
        Scribble{"FileTooLong", [](ShareLogMonitorPlace* p) { p->cbFile = 0xFFFFFFFFu; }},
        Scribble{"DirNotAbsolute", [](ShareLogMonitorPlace* p) { p->szDir[0] = 'v'; }},
        Scribble{"DirWithoutSlash", [](ShareLogMonitorPlace* p) { p->szDir[p->cbDir - 1] = 'x'; }},
        Scribble{"ControlInDir", [](ShareLogMonitorPlace* p) { p->szDir[3] = '\x1b'; }},
        Scribble{"NulInFile", [](ShareLogMonitorPlace* p) { p->szFile[2] = 0; }},
        Scribble{"SlashInFile", [](ShareLogMonitorPlace* p) { p->szFile[2] = '/'; }},
        Scribble{"DotFile", [](ShareLogMonitorPlace* p) {
            // Two bytes are copied without a terminator because cbFile carries the length. The
            // name ".." has no slash or control character, so the checks for those would not stop
            // it.
            std::memcpy(p->szFile, "..", 2);
            p->cbFile = 2;
        }},
        Scribble{"EmptyDir", [](ShareLogMonitorPlace* p) { p->cbDir = 0; }}),
    [](const auto& info) { return std::string(info.param.name); });

struct EscapeCase {
    const char* name;
    std::string in;
    // When true, "\n" and "\r\n" pass unchanged, but a lone "\r" is still escaped because it would
    // let later text overwrite the line.
    bool keepLineBreaks;
    std::string out;
};

class TerminalTextTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(TerminalTextTest, Escapes) {
    std::string out;
    kxlog::AppendForTerminal(GetParam().in, GetParam().keepLineBreaks, out);
    EXPECT_EQ(out, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TerminalTextTest,
    ::testing::Values(
        EscapeCase{"PlainAndTab", "a\tb c", false, "a\tb c"},
        EscapeCase{"OscTitle", "\x1b]0;owned\x07", false, "\\x1b]0;owned\\x07"},
        EscapeCase{"Delete", "x\x7f", false, "x\\x7f"},
        EscapeCase{"C1Csi", "\xc2\x9b" "2J", false, "\\u009b2J"},
        EscapeCase{"Utf8Kept", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", false, "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80"},
        EscapeCase{"NotUtf8", "\xff\xc3(\xed\xa0\x80", false, "\\xff\\xc3(\\xed\\xa0\\x80"},
        EscapeCase{"Overlong", "\xc0\xaf", false, "\\xc0\\xaf"},
        EscapeCase{"LineBreaksKept", "one\r\ntwo\n", true, "one\r\ntwo\n"},
        EscapeCase{"LoneCr", "over\rwrite\n", true, "over\\x0dwrite\n"},
        EscapeCase{"LineBreaksEscaped", "a\nb", false, "a\\x0ab"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
