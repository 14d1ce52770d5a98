// Which configuration is active, what tasks it asks for, and when it counts
// as complete.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfigTestSupport.h"
#include "DiagLog.h"
#include "LogConfig/LogConfig.h"
#include "platform/IniFile.h"
#include "platform/Time.h"

namespace {

using namespace KXLOGEX;
using cfgtest::ConfigDirTest;

std::vector<std::string> g_messages;

void Collect(int level, void*, const char16_t*, const char16_t* text) {
    g_messages.push_back(std::to_string(level) + " " + plat::Utf16ToUtf8(text));
}

class ActiveConfigTest : public ConfigDirTest {
protected:
    void SetUp() override {
        ConfigDirTest::SetUp();
        g_messages.clear();
        DiagLogSetCallback(&Collect);
        DiagLogSetLevel(6);
    }
    void TearDown() override {
        DiagLogSetLevel(0);
        DiagLogSetCallback(nullptr);
        ConfigDirTest::TearDown();
    }
    // Messages of this class, without the diagnostic log's line header.
    static std::vector<std::string> ConfigMessages() {
        std::vector<std::string> out;
        for (const std::string& m : g_messages) {
            size_t at = m.find("CKXLogConfig::");
            if (at != std::string::npos) out.push_back(m.substr(0, 2) + m.substr(at));
        }
        return out;
    }
};

TEST_F(ActiveConfigTest, LocalConfigurationIsAlwaysTheActiveOne) {
    const char* files[] = {
        nullptr,  // no file at all
        "[Cloud]\r\nTaskId=5\r\nLogLevel=6\r\nLogCrc=77\r\n",
        "[Default]\r\nLogWhenError=1\r\nLogLevel=1\r\n",
        "[Local]\r\nLogLevel=1\r\nFileSize=10\r\nCompleteFlag=7\r\n[Cloud]\r\nLogLevel=6\r\n",
    };
    for (const char* file : files) {
        SCOPED_TRACE(file ? file : "(no file)");
        if (file) WriteIni(file);
        CKXLogConfig config;
        ASSERT_TRUE(config.SetPathFromDir(m_wdir.c_str()));
        ASSERT_TRUE(config.Load());
        g_messages.clear();
        config.CheckActiveConfig();
        EXPECT_EQ(config.m_dwActiveConfig, CONFIG_LOCAL);
        EXPECT_EQ(config.GetActiveConfig(), &config.m_LocalConfig);
        EXPECT_EQ(config.m_LocalConfig.m_nState, CONFIG_STATE_ACTIVE);
        EXPECT_EQ(ConfigMessages(), std::vector<std::string>{"5 CKXLogConfig::CheckActiveConfig return Local config"});
    }
}

TEST_F(ActiveConfigTest, MessageNeedsDiagnosticLevelFive) {
    CKXLogConfig config;
    DiagLogSetLevel(4);
    config.CheckActiveConfig();
    EXPECT_TRUE(ConfigMessages().empty());
    EXPECT_EQ(config.m_dwActiveConfig, CONFIG_LOCAL);
}

TEST_F(ActiveConfigTest, TasksFollowTheKeyTheFileSizeAndTheDumpType) {
    struct Case {
        uint32_t fileSize, logCrc, dumpType, completeFlag;
        // NeedLog LogComplete NeedShareLog ShareLogComplete NeedDump DumpComplete LogTaskComplete AllComplete
        const char* expected;
    };
    const Case cases[] = {
        {0, 0, 0, 0, "01010111"},           // nothing wanted: all complete
        {0, 0, 2, 0, "01010111"},           // a dump type without key asks for nothing
        {2048, 0, 0, 0, "10010100"},        // continuous log wanted
        {2048, 0, 0, COMPLETE_LOG, "11010111"},
        {2048, 5, 0, 0, "01100100"},        // a key turns the file into a save target: no continuous log
        {0, 5, 0, COMPLETE_SHARELOG, "01110111"},
        {0, 5, 2, COMPLETE_SHARELOG, "01111010"},  // save done, dump not
        {0, 5, 2, COMPLETE_DUMP, "01101100"},
        {0, 5, 1, COMPLETE_SHARELOG | COMPLETE_DUMP, "01111111"},
        {0, 0xFFFFFFFFu, 1, 0, "01101000"},
        {4096, 0, 0, COMPLETE_SHARELOG | COMPLETE_DUMP, "10010100"},  // bits of tasks not wanted do not help
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "FileSize=" << c.fileSize << " LogCrc=" << c.logCrc
                                          << " DumpType=" << c.dumpType << " CompleteFlag=" << c.completeFlag);
        CKXLogConfig owner;
        for (CKXLogTaskConfig* task : {static_cast<CKXLogTaskConfig*>(&owner.m_LocalConfig),
                                       static_cast<CKXLogTaskConfig*>(&owner.m_DefaultConfig)}) {
            task->m_dwFileSize = c.fileSize;
            task->m_dwLogCrc = c.logCrc;
            task->m_dwDumpType = c.dumpType;
            task->m_dwCompleteFlag = c.completeFlag;
            std::string got;
            for (bool b : {task->IsNeedLog(), task->IsLogComplete(), task->IsNeedShareLog(), task->IsShareLogComplete(),
                           task->IsNeedDump(), task->IsDumpComplete(), task->IsLogTaskComplete(), task->IsAllComplete()})
                got.push_back(b ? '1' : '0');
            EXPECT_EQ(got, c.expected) << "configuration " << task->m_dwConfigId;
        }
    }
}

// The higher task queries go through the lower ones as virtual calls.
class AlwaysLogConfig : public CKXLogTaskConfig {
public:
    AlwaysLogConfig() : CKXLogTaskConfig(u"", CONFIG_LOCAL) {}
    bool IsNeedLog() override { return true; }
    bool IsDumpComplete() override { return false; }
};

TEST_F(ActiveConfigTest, HigherQueriesUseOverriddenLowerOnes) {
    AlwaysLogConfig task;
    EXPECT_FALSE(task.IsLogComplete());
    EXPECT_FALSE(task.IsLogTaskComplete());
    task.m_dwCompleteFlag = COMPLETE_LOG;
    EXPECT_TRUE(task.IsLogTaskComplete());
    EXPECT_FALSE(task.IsAllComplete());
}

TEST_F(ActiveConfigTest, CompleteTimeIsStampedOnceAndClearedWhenATaskIsOpen) {
    CKXLogConfig config;
    CKXLogTaskConfig& task = config.m_LocalConfig;
    task.m_dwLogCrc = 5;
    task.m_dwDumpType = 1;
    task.m_llCompleteTime = 12345;

    task.UpdateCompleteTime();  // neither task done
    EXPECT_EQ(task.m_llCompleteTime, CONFIG_TIME_NONE);

    task.m_dwCompleteFlag |= COMPLETE_SHARELOG;
    task.UpdateCompleteTime();  // the dump is still open
    EXPECT_EQ(task.m_llCompleteTime, CONFIG_TIME_NONE);

    task.m_dwCompleteFlag |= COMPLETE_DUMP;
    const int64_t before = plat::GetUnixTime();
    task.UpdateCompleteTime();
    const int64_t after = plat::GetUnixTime();
    EXPECT_GE(task.m_llCompleteTime, before);
    EXPECT_LE(task.m_llCompleteTime, after);

    const int64_t stamped = task.m_llCompleteTime;
    task.m_dwCompleteFlag |= COMPLETE_LOG;
    task.UpdateCompleteTime();
    EXPECT_EQ(task.m_llCompleteTime, stamped);
}

// The monitor's way of recording a finished task: set the bit, update the
// time, save the section. The stamp written first stays on later saves.
TEST_F(ActiveConfigTest, RecordedCompletionSurvivesSaveAndReload) {
    WriteIni("[Local]\r\nTaskId=3\r\nLogCrc=77\r\nDumpType=2\r\nCompleteFlag=2\r\nCompleteTime=2020.03.07-18:05\r\n");
    CKXLogConfig config;
    ASSERT_TRUE(config.SetPathFromDir(m_wdir.c_str()));
    ASSERT_TRUE(config.Load());
    config.CheckActiveConfig();
    CKXLogTaskConfig* task = config.GetActiveConfig();
    ASSERT_NE(task, nullptr);
    EXPECT_FALSE(task->IsAllComplete());

    // The file claimed a completion time although the dump was open: cleared.
    task->UpdateCompleteTime();
    ASSERT_TRUE(task->Save());
    EXPECT_EQ(plat::Utf16ToUtf8(plat::GetPrivateProfileText(u"Local", u"CompleteTime", u"<missing>", 32, m_wini)), "");

    task->m_dwCompleteFlag |= COMPLETE_DUMP;
    task->UpdateCompleteTime();
    ASSERT_TRUE(task->Save());
    const plat::WString first = plat::GetPrivateProfileText(u"Local", u"CompleteTime", u"", 32, m_wini);
    EXPECT_EQ(ParseConfigTime(first.c_str()) / 60, task->m_llCompleteTime / 60);
    EXPECT_EQ(plat::GetPrivateProfileInt(u"Local", u"CompleteFlag", 0, m_wini), 6);

    // A reload and a later completion keep the stamp written first.
    CKXLogConfig again;
    ASSERT_TRUE(again.SetPathFromDir(m_wdir.c_str()));
    ASSERT_TRUE(again.Load());
    again.CheckActiveConfig();
    again.m_LocalConfig.m_dwCompleteFlag |= COMPLETE_LOG;
    again.m_LocalConfig.UpdateCompleteTime();
    ASSERT_TRUE(again.m_LocalConfig.Save());
    EXPECT_EQ(plat::GetPrivateProfileText(u"Local", u"CompleteTime", u"", 32, m_wini), first);
    EXPECT_EQ(plat::GetPrivateProfileInt(u"Local", u"TaskId", 0, m_wini), 3);
}

}  // namespace
