// Reading "KXLogEx.ini" into the configuration objects and writing one
// section back.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ConfigTestSupport.h"
#include "LogConfig/LogConfig.h"
#include "platform/IniFile.h"

namespace {

using namespace KXLOGEX;
using cfgtest::ConfigDirTest;

// Runs the configuration objects against a real ini file in a temporary directory of the test's
// own. A test usually writes the file text, sets the path from the directory, calls Load, and
// checks the fields; the Save tests then look at the file again, as raw bytes or key by key. The
// path has to be set before Load, which fails without it, while a missing file is no failure. The
// last two tests cover the free functions, which turn a text or a directory straight into the
// discard set or the save path.
std::string Narrow(const char16_t* text) { return plat::Utf16ToUtf8(text); }

// The file's text without its final line end, so that the comparison does not
// depend on whether the writer ends the last line.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

class LogConfigTest : public ConfigDirTest {
protected:
    // A configuration object with its path set from the test's directory.
    void Prepare(CKXLogConfig& config) { ASSERT_TRUE(config.SetPathFromDir(m_wdir.c_str())); }
    // Gives "<missing>" for a key the file does not have, so a test can tell an absent key from
    // one written with an empty value.
    std::string Value(const char16_t* section, const char16_t* key) {
        return plat::Utf16ToUtf8(plat::GetPrivateProfileText(section, key, u"<missing>", 64, m_wini));
    }
};

// Constructed values differ from loaded ones: both levels start at 0 and the timeout at 168, while
// a Load without a file gives 4, 2 and 0. That difference is how the checks below show that a
// failed Load changed nothing.
TEST_F(LogConfigTest, ConstructedObjectHoldsDefaultsAndCannotLoadWithoutPath) {
    CKXLogConfig config;
    EXPECT_EQ(config.m_dwFileTimeout, 168u);
    EXPECT_EQ(config.m_dwActiveConfig, CONFIG_DEFAULT);
    EXPECT_EQ(config.m_szIniPath[0], 0);
    for (uint32_t id : {CONFIG_DEFAULT, CONFIG_CLOUD, CONFIG_LOCAL}) {
        const CKXLogTaskConfig* task = config.GetConfig(id);
        ASSERT_NE(task, nullptr);
        EXPECT_EQ(task->m_dwConfigId, id);
        // Compares addresses, not text: each task configuration points into its owner's path
        // buffer. Setting the path on the owner therefore reaches all three, and a task
        // configuration must not be used after its owner is gone.
        EXPECT_EQ(task->m_pszIniPath, config.m_szIniPath);
        EXPECT_EQ(task->m_nState, 0);
        EXPECT_EQ(task->m_nLogLevel, 0);
        EXPECT_EQ(task->m_nStatsLevel, 0);
        EXPECT_EQ(task->m_llStartTime, CONFIG_TIME_NONE);
    }
    EXPECT_EQ(config.GetConfig(3), nullptr);

    // No path: nothing is read, so the constructed values stay.
    WriteIni("[Default]\r\nFileTimeout=5\r\n[Local]\r\nLogLevel=6\r\n");
    // The file does exist in the test's directory, so it is the unset path alone that makes Load
    // fail.
    EXPECT_FALSE(config.Load());
    EXPECT_EQ(config.m_dwFileTimeout, 168u);
    EXPECT_EQ(config.m_LocalConfig.m_nLogLevel, 0);

    // A directory too long for the path leaves the path empty too.
    const std::u16string longDir(250, u'd');
    // 250 characters and the 12 of "/KXLogEx.ini" make 262, more than the path takes. The call
    // must not leave a cut path behind, since a later Load would then look for some other file.
    EXPECT_FALSE(config.SetPathFromDir(longDir.c_str()));
    EXPECT_EQ(config.m_szIniPath[0], 0);
    EXPECT_FALSE(config.Load());
}

// Load returns true although there is no file: each key that is read falls back to its default,
// and false is kept for an object without a usable path or section.
TEST_F(LogConfigTest, MissingFileGivesDefaults) {
    CKXLogConfig config;
    Prepare(config);
    EXPECT_EQ(Narrow(config.m_szIniPath), m_dir + "/KXLogEx.ini");
    ASSERT_TRUE(config.Load());
    EXPECT_EQ(config.m_dwFileTimeout, 0u);  // the cleanup turns 0 into 168 hours
    EXPECT_EQ(config.m_szDiscardCrc[0], 0);
    // The casts give the braced list a single element type, which the loop needs to deduce it. The
    // Default configuration is checked apart because it reads fewer keys.
    for (const CKXLogTaskConfig* task : {static_cast<const CKXLogTaskConfig*>(&config.m_CloudConfig),
                                         static_cast<const CKXLogTaskConfig*>(&config.m_LocalConfig)}) {
        SCOPED_TRACE(task->m_dwConfigId);
        EXPECT_EQ(task->m_dwTaskId, 0u);
        EXPECT_EQ(task->m_nLogLevel, 4);
        EXPECT_EQ(task->m_nStatsLevel, 2);
        EXPECT_EQ(task->m_dwLogCrc, 0u);
        EXPECT_EQ(task->m_dwLogParam, 0u);
        EXPECT_EQ(task->m_dwFileSize, 0u);
        EXPECT_EQ(task->m_dwDumpType, 0u);
        EXPECT_EQ(task->m_dwOutputFlag, 0u);
        EXPECT_EQ(task->m_dwCompleteFlag, 0u);
        EXPECT_EQ(task->m_dwValidTime, 0u);
        EXPECT_EQ(task->m_llStartTime, CONFIG_TIME_NONE);
        EXPECT_EQ(task->m_llCompleteTime, CONFIG_TIME_NONE);
    }
    EXPECT_EQ(config.m_DefaultConfig.m_nLogLevel, 4);
    EXPECT_EQ(config.m_DefaultConfig.m_nStatsLevel, 2);
    EXPECT_EQ(config.m_DefaultConfig.m_dwLogCrc, 0u);
    EXPECT_EQ(config.m_DefaultConfig.m_dwLogParam, 0u);
}

// The [Default] section serves two readers: the owner takes the global keys from it and the
// Default configuration takes its own. The sections hold different values for the keys they share,
// so reading from the wrong section would show.
TEST_F(LogConfigTest, EverySectionAndGlobalKeyIsRead) {
    WriteIni(
        "[Default]\r\n"
        "FileTimeout=24\r\nDiscardCrc=7, 8;9\r\nSavePath=/var/log/kx\r\n"
        "LogLevel=3\r\nStatsLevel=1\r\nLogWhenError=1\r\nOutputFlag=5\r\n"
        // keys the Default configuration does not have are not read
        "TaskId=99\r\nFileSize=64\r\nDumpType=2\r\nCompleteFlag=7\r\nStartTime=2021.12.31-23:59\r\n"
        "[Cloud]\r\nTaskId=11\r\nLogLevel=5\r\nLogCrc=42\r\n"
        "[Local]\r\n"
        "TaskId=4000000000\r\nLogLevel=6\r\nStatsLevel=-1\r\nLogCrc=4294967295\r\nLogParam=17\r\n"
        "FileSize=2048\r\nDumpType=1\r\nOutputFlag=1\r\nCompleteFlag=6\r\n"
        "StartTime=2021.12.31-23:59\r\nValidTime=30\r\nCompleteTime=2020.03.07-18:05\r\n");
    CKXLogConfig config;
    Prepare(config);
    // Set before Load so that three outcomes can be told apart: 77 means untouched, 99 would mean
    // the key was read, and 0 that the field was reset.
    config.m_DefaultConfig.m_dwTaskId = 77;
    ASSERT_TRUE(config.Load());

    EXPECT_EQ(config.m_dwFileTimeout, 24u);
    EXPECT_EQ(Narrow(config.m_szDiscardCrc), "7, 8;9");

    const CKXLogDefaultConfig& d = config.m_DefaultConfig;
    EXPECT_EQ(d.m_nLogLevel, 3);
    EXPECT_EQ(d.m_nStatsLevel, 1);
    EXPECT_EQ(d.m_dwOutputFlag, 5u);
    // LogWhenError has no field of its own. The value 1 in the file becomes all ones in both the
    // crc and the param word, and Save derives the key from these two words again.
    EXPECT_EQ(d.m_dwLogCrc, 0xFFFFFFFFu);
    EXPECT_EQ(d.m_dwLogParam, 0xFFFFFFFFu);
    EXPECT_EQ(d.m_dwTaskId, 77u);  // not a key of the Default configuration
    EXPECT_EQ(d.m_dwFileSize, 0u);
    EXPECT_EQ(d.m_dwDumpType, 0u);
    EXPECT_EQ(d.m_dwCompleteFlag, 0u);
    EXPECT_EQ(d.m_dwValidTime, 0u);
    EXPECT_EQ(d.m_llStartTime, CONFIG_TIME_NONE);
    // This is 0 and not CONFIG_TIME_NONE, which Cloud and Local get when the key is absent. Time
    // formatting accepts 0 as a valid time in 1970, so the two values are not interchangeable.
    EXPECT_EQ(d.m_llCompleteTime, 0);

    EXPECT_EQ(config.m_CloudConfig.m_dwTaskId, 11u);
    EXPECT_EQ(config.m_CloudConfig.m_nLogLevel, 5);
    EXPECT_EQ(config.m_CloudConfig.m_nStatsLevel, 2);
    EXPECT_EQ(config.m_CloudConfig.m_dwLogCrc, 42u);

    const CKXLogTaskConfig& l = config.m_LocalConfig;
    // Above 2147483647, the largest signed 32-bit value, so the id has to be read as unsigned. The
    // levels are signed, as the -1 below shows.
    EXPECT_EQ(l.m_dwTaskId, 4000000000u);
    EXPECT_EQ(l.m_nLogLevel, 6);
    EXPECT_EQ(l.m_nStatsLevel, -1);
    EXPECT_EQ(l.m_dwLogCrc, 4294967295u);
    EXPECT_EQ(l.m_dwLogParam, 17u);
    EXPECT_EQ(l.m_dwFileSize, 2048u);
    EXPECT_EQ(l.m_dwDumpType, 1u);
    EXPECT_EQ(l.m_dwOutputFlag, 1u);
    EXPECT_EQ(l.m_dwCompleteFlag, 6u);
    // Only tested for being set, because the number depends on the time zone of the machine. Exact
    // values are checked in the time tests, which fix the zone first.
    EXPECT_NE(l.m_llStartTime, CONFIG_TIME_NONE);
    EXPECT_EQ(l.m_dwValidTime, 30u);
    EXPECT_NE(l.m_llCompleteTime, CONFIG_TIME_NONE);
}

TEST_F(LogConfigTest, ReloadReplacesEveryFieldButKeepsActiveIdAndStates) {
    WriteIni("[Default]\r\nFileTimeout=24\r\nDiscardCrc=5\r\n[Local]\r\nLogLevel=6\r\nLogCrc=9\r\nFileSize=8\r\n"
             "CompleteFlag=1\r\nStartTime=2021.12.31-23:59\r\n");
    CKXLogConfig config;
    Prepare(config);
    ASSERT_TRUE(config.Load());
    // Load does not choose the active configuration; this call does, and it sets the state too.
    // That is why both outlive the second Load below.
    config.CheckActiveConfig();
    ASSERT_EQ(config.m_dwActiveConfig, CONFIG_LOCAL);

    // An empty section must act like defaults and not like "no change": the level goes from 6 back
    // to 4 and the crc from 9 to 0.
    WriteIni("[Local]\r\n");
    ASSERT_TRUE(config.Load());
    EXPECT_EQ(config.m_dwFileTimeout, 0u);
    EXPECT_EQ(config.m_szDiscardCrc[0], 0);
    EXPECT_EQ(config.m_LocalConfig.m_nLogLevel, 4);
    EXPECT_EQ(config.m_LocalConfig.m_dwLogCrc, 0u);
    EXPECT_EQ(config.m_LocalConfig.m_dwFileSize, 0u);
    EXPECT_EQ(config.m_LocalConfig.m_dwCompleteFlag, 0u);
    EXPECT_EQ(config.m_LocalConfig.m_llStartTime, CONFIG_TIME_NONE);
    EXPECT_EQ(config.m_dwActiveConfig, CONFIG_LOCAL);
    EXPECT_EQ(config.m_LocalConfig.m_nState, CONFIG_STATE_ACTIVE);
}

TEST_F(LogConfigTest, TaskSectionIsWrittenInOrderWithItsFormats) {
    CKXLogConfig config;
    Prepare(config);
    ASSERT_TRUE(config.Load());  // no file: defaults
    CKXLogTaskConfig& l = config.m_LocalConfig;
    l.m_dwTaskId = 4000000000u;
    l.m_nLogLevel = -3;
    l.m_dwLogCrc = 0xFFFFFFFFu;
    l.m_dwCompleteFlag = COMPLETE_LOG | COMPLETE_DUMP;
    ASSERT_TRUE(l.Save());
    // The whole text is compared, so key order, CR LF line ends and number formats are all fixed
    // here. A time of CONFIG_TIME_NONE becomes an empty value, and the two completion bits are
    // written as their sum, 5.
    EXPECT_EQ(Trimmed(ReadIni()),
              "[Local]\r\nTaskId=4000000000\r\nLogLevel=-3\r\nStatsLevel=2\r\nLogCrc=4294967295\r\nLogParam=0\r\n"
              "FileSize=0\r\nDumpType=0\r\nOutputFlag=0\r\nCompleteFlag=5\r\nStartTime=\r\nValidTime=0\r\n"
              "CompleteTime=");
}

// Values read from a section and written back by Save, as the file holds them.
TEST_F(LogConfigTest, TaskValuesRoundTrip) {
    // The written text may differ from the one read, because Save formats the parsed value: "
    // 2048" loses its blanks, an empty number becomes 0 and an unusable time becomes empty.
    struct Case {
        const char* key;
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {"LogCrc", "4294967295", "4294967295"},
        {"LogParam", "123", "123"},
        {"StatsLevel", "-2", "-2"},
        {"FileSize", "  2048", "2048"},
        {"StartTime", "2021.12.31-23:59", "2021.12.31-23:59"},
        {"StartTime", "2021.12.31", ""},  // incomplete: none, written back empty
        {"CompleteTime", "2020.03.07-18:05", "2020.03.07-18:05"},
        {"CompleteTime", "garbage", ""},
        {"ValidTime", "", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.text);
        WriteIni(std::string("[Cloud]\r\n") + c.key + "=" + c.text + "\r\n[Other]\r\nKeep=1\r\n");
        CKXLogConfig config;
        Prepare(config);
        ASSERT_TRUE(config.Load());
        ASSERT_TRUE(config.m_CloudConfig.Save());
        const plat::WString key = plat::Utf8ToUtf16(c.key);
        EXPECT_EQ(plat::Utf16ToUtf8(plat::GetPrivateProfileText(u"Cloud", key, u"<missing>", 64, m_wini)), c.written);
        // Save must leave other sections of the file alone.
        EXPECT_EQ(Value(u"Other", u"Keep"), "1");
        // And it reads back to the same value.
        CKXLogConfig again;
        // A fresh object, so that no value can be carried over from the first one and each must
        // come from the saved file.
        Prepare(again);
        ASSERT_TRUE(again.Load());
        EXPECT_EQ(again.m_CloudConfig.m_dwLogCrc, config.m_CloudConfig.m_dwLogCrc);
        EXPECT_EQ(again.m_CloudConfig.m_nStatsLevel, config.m_CloudConfig.m_nStatsLevel);
        EXPECT_EQ(again.m_CloudConfig.m_llStartTime, config.m_CloudConfig.m_llStartTime);
        EXPECT_EQ(again.m_CloudConfig.m_llCompleteTime, config.m_CloudConfig.m_llCompleteTime);
    }
}

// On reading, any of the tested nonzero values switches LogWhenError on, and on writing it is
// reduced to 0 or 1, so 7 comes back as 1.
TEST_F(LogConfigTest, DefaultSectionWritesLogWhenErrorAndNothingElse) {
    struct Case {
        const char* file;
        uint32_t crc;
        uint32_t param;
        const char* logWhenError;
    };
    const Case cases[] = {
        {"LogWhenError=1", 0xFFFFFFFFu, 0xFFFFFFFFu, "1"},
        {"LogWhenError=7", 0xFFFFFFFFu, 0xFFFFFFFFu, "1"},
        {"LogWhenError=0", 0, 0, "0"},
        {"", 0, 0, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        WriteIni(std::string("[Default]\r\nFileTimeout=24\r\nDiscardCrc=1,2\r\nSavePath=/x\r\nLogLevel=5\r\n") + c.file +
                 "\r\n");
        CKXLogConfig config;
        Prepare(config);
        ASSERT_TRUE(config.Load());
        EXPECT_EQ(config.m_DefaultConfig.m_dwLogCrc, c.crc);
        EXPECT_EQ(config.m_DefaultConfig.m_dwLogParam, c.param);
        config.m_DefaultConfig.m_dwFileSize = 9;  // no key of the Default configuration
        ASSERT_TRUE(config.m_DefaultConfig.Save());
        EXPECT_EQ(Value(u"Default", u"LogLevel"), "5");
        // The file had no such key: Save writes the default that Load filled in, so a load and
        // save makes defaults explicit.
        EXPECT_EQ(Value(u"Default", u"StatsLevel"), "2");
        EXPECT_EQ(Value(u"Default", u"LogWhenError"), c.logWhenError);
        EXPECT_EQ(Value(u"Default", u"OutputFlag"), "0");
        EXPECT_EQ(Value(u"Default", u"FileSize"), "<missing>");
        EXPECT_EQ(Value(u"Default", u"TaskId"), "<missing>");
        // The global keys are never written, so they stay as they were.
        EXPECT_EQ(Value(u"Default", u"FileTimeout"), "24");
        EXPECT_EQ(Value(u"Default", u"DiscardCrc"), "1,2");
        EXPECT_EQ(Value(u"Default", u"SavePath"), "/x");
    }
    // Only both words at 0xFFFFFFFF count as "log when error".
    CKXLogConfig config;
    // No Load is needed here, since Save works from the path and the current fields alone.
    Prepare(config);
    config.m_DefaultConfig.m_dwLogCrc = 0xFFFFFFFFu;
    config.m_DefaultConfig.m_dwLogParam = 1;
    ASSERT_TRUE(config.m_DefaultConfig.Save());
    EXPECT_EQ(Value(u"Default", u"LogWhenError"), "0");
}

TEST_F(LogConfigTest, ConfigurationWithoutSectionIsNeitherReadNorWritten) {
    WriteIni("[Local]\r\nLogLevel=6\r\n");
    const std::string before = ReadIni();
    CKXLogConfig owner;
    Prepare(owner);
    for (uint32_t id : {3u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(id);
        // Built directly, as GetConfig returns null for such an id. The owner is there only to
        // lend its path buffer and must outlive the task. With a valid path, the refusal can come
        // only from the id.
        CKXLogTaskConfig task(owner.m_szIniPath, id);
        task.m_nLogLevel = 9;
        task.m_dwTaskId = 8;
        EXPECT_FALSE(task.Load());
        EXPECT_EQ(task.m_nLogLevel, 9);
        EXPECT_EQ(task.m_dwTaskId, 8u);
        EXPECT_FALSE(task.Save());
        EXPECT_EQ(ReadIni(), before);
    }
}

// Only the digits 0 to 9 form numbers and every other character separates, so "007x08" is 7 and 8,
// not hexadecimal. Values wrap at 32 bits: 99999999999 less 23 times 4294967296 leaves 1215752191.
// Zero is dropped after the wrap.
TEST_F(LogConfigTest, DiscardCrcTextParsing) {
    struct Case {
        const char16_t* text;
        std::set<uint32_t> expected;
    };
    const Case cases[] = {
        {u"", {}},
        {u"123,456;789", {123, 456, 789}},
        {u"3 1\t2", {1, 2, 3}},
        {u"5,5,5", {5}},
        {u"0,00;000", {}},
        {u"007x08", {7, 8}},
        {u"12a34B56", {12, 34, 56}},
        {u"4294967295", {4294967295u}},
        {u"4294967296", {}},  // wraps to 0, which is ignored
        {u"4294967297", {1}},
        {u"99999999999", {1215752191u}},
        {u"-5+6", {5, 6}},
        {u"1\uFF12\u0663", {1}},  // digits of other scripts separate
        {u",,,9,,,", {9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::Utf16ToUtf8(c.text));
        std::set<uint32_t> set = {999};  // emptied first
        // The result is the size of the set, not the count of numbers in the text: "5,5,5" gives
        // 1.
        EXPECT_EQ(ParseDiscardCrcList(c.text, set), c.expected.size());
        EXPECT_EQ(set, c.expected);
    }
}

TEST_F(LogConfigTest, DiscardCrcAndSavePathAreReadFromTheDirectoryFile) {
    std::set<uint32_t> set = {1};
    char16_t savePath[kConfigPathChars];

    // No file: both empty.
    EXPECT_EQ(ReadDiscardCrcList(m_wdir.c_str(), set), 0u);
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(ReadSavePath(m_wdir.c_str(), savePath), 0u);
    EXPECT_EQ(savePath[0], 0);

    const std::string longPath(300, 'p');
    WriteIni("[Default]\r\nDiscardCrc=10;20 30\r\nSavePath=" + longPath + "\r\n");
    EXPECT_EQ(ReadDiscardCrcList(m_wdir.c_str(), set), 3u);
    EXPECT_EQ(set, (std::set<uint32_t>{10, 20, 30}));
    // The length leaves out the terminator, and an overlong path is cut without an error, so a
    // caller sees it only by the length.
    EXPECT_EQ(ReadSavePath(m_wdir.c_str(), savePath), 259u);  // cut to the buffer
    EXPECT_EQ(Narrow(savePath), longPath.substr(0, 259));

    WriteIni("[Default]\r\nSavePath=/srv/logs/\r\n");
    // The path comes back as written, with its final slash counted among the 10 characters.
    EXPECT_EQ(ReadSavePath(m_wdir.c_str(), savePath), 10u);
    EXPECT_EQ(Narrow(savePath), "/srv/logs/");

    // A directory the path cannot be built from.
    const std::u16string longDir(255, u'd');
    // Filled again, as is the first character of the buffer below, so that the checks prove a
    // failed call clears old results instead of leaving them to the caller.
    set = {1, 2};
    EXPECT_EQ(ReadDiscardCrcList(longDir.c_str(), set), 0u);
    EXPECT_TRUE(set.empty());
    savePath[0] = u'x';
    EXPECT_EQ(ReadSavePath(longDir.c_str(), savePath), 0u);
    EXPECT_EQ(savePath[0], 0);
}

}  // namespace
