// The shared control block: created from "KXLogEx.ini" by its first process,
// used unchanged by the others, refused when it is not ours to write, and
// the level and discard tests on top of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BlockText.h"
#include "DiagLog.h"
#include "LogConfig/LogConfig.h"
#include "LogCtrl/KXLogCtrl.h"
#include "LogCtrlTestSupport.h"
#include "platform/KernelObjects.h"
#include "platform/Time.h"

namespace {

using namespace KXLOGEX;
using ctrltest::BlockText;
using ctrltest::Child;

std::vector<std::string> g_messages;

void Collect(int level, void*, const char16_t*, const char16_t* text) {
    g_messages.push_back(std::to_string(level) + " " + plat::Utf16ToUtf8(text));
}

class LogCtrlTest : public ctrltest::ObjectRootTest {
protected:
    void SetUp() override {
        ObjectRootTest::SetUp();
        g_messages.clear();
        DiagLogSetCallback(&Collect);
        DiagLogSetLevel(6);
    }
    void TearDown() override {
        DiagLogSetLevel(0);
        DiagLogSetCallback(nullptr);
        ObjectRootTest::TearDown();
    }
    // Messages of the control object, without the diagnostic log's header.
    static std::vector<std::string> CtrlMessages() {
        std::vector<std::string> out;
        for (const std::string& m : g_messages) {
            const size_t at = m.find("CKXLogCtrl::");
            if (at != std::string::npos) out.push_back(m.substr(0, 2) + m.substr(at));
        }
        return out;
    }
    static size_t Count(const std::vector<std::string>& messages, const std::string& text) {
        return static_cast<size_t>(std::count(messages.begin(), messages.end(), text));
    }
};

TEST_F(LogCtrlTest, CreatorWithoutIniFileAppliesTheLocalDefaults) {
    const std::string dir = LoggerDir("logger", nullptr);
    CKXLogCtrl ctrl;
    EXPECT_FALSE(ctrl.IsMapped());
    ctrl.SetNameAndDir(u"Global\\Ctrl", W(dir).c_str());
    EXPECT_EQ(ctrl.CreateImp(), 1);
    ASSERT_TRUE(ctrl.IsMapped());
    EXPECT_EQ(BlockText(ctrl.GetParamBlock()), "44 2 4 2 0 0 0 1 1 0 0");
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(ctrl.GetParamBlock());
    EXPECT_TRUE(std::all_of(bytes + kLogParamHeaderSize, bytes + kLogParamBlockSize, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(plat::GetViewSize(ctrl.GetParamBlock()), kLogParamBlockSize);

    EXPECT_EQ(ctrl.CreateImp(), 0);  // a mapping is already held
    EXPECT_EQ(ctrl.Init(u"Global\\Other", u"/elsewhere"), 1);

    const std::vector<std::string> messages = CtrlMessages();
    EXPECT_EQ(Count(messages, "5 CKXLogCtrl::CreateImp Begin"), 2u);
    EXPECT_EQ(Count(messages, "4 CKXLogCtrl::CreateImp success"), 1u);
}

TEST_F(LogCtrlTest, InitNamesTheBlockAndReportsMapped) {
    const std::string dir = LoggerDir("logger", "[Local]\r\nLogLevel=5\r\n");
    CKXLogCtrl ctrl;
    EXPECT_EQ(ctrl.Init(u"Global\\Named", W(dir).c_str()), 1);
    plat::HANDLE h = plat::OpenFileMapping(u"Global\\Named_LogParam");
    EXPECT_NE(h, nullptr);
    if (h) plat::CloseHandle(h);
    EXPECT_EQ(ctrl.GetParamBlock()->nLogLevel, 5);
    EXPECT_EQ(Count(CtrlMessages(), "4 CKXLogCtrl::Init Global\\Named_LogParam, Dir=" + dir + ", result: 1"), 1u);

    CKXLogCtrl unnamed;
    EXPECT_EQ(unnamed.CreateImp(), -4);
}

TEST_F(LogCtrlTest, ConfigurationReachesTheBlock) {
    struct Case {
        const char* ini;
        const char* block;  // header, id, levels, crc, param, dump, latches, output, stamp
    };
    const Case cases[] = {
        {"[Local]\r\nFileSize=2048\r\n", "44 2 4 2 0 0 0 0 1 0 0"},                 // continuous log open
        {"[Local]\r\nFileSize=2048\r\nCompleteFlag=1\r\n", "44 2 4 2 0 0 0 1 1 0 0"},  // and done
        {"[Local]\r\nLogCrc=123\r\nDumpType=2\r\nCompleteFlag=2\r\n", "44 2 4 2 123 0 2 1 0 0 0"},
        {"[Local]\r\nLogLevel=6\r\nStatsLevel=1\r\nLogCrc=4294967295\r\nLogParam=9\r\nOutputFlag=1\r\nFileSize=64\r\n"
         "TaskId=5\r\nStartTime=2021.12.31-23:59\r\n",
         "44 2 6 1 4294967295 9 0 0 1 1 0"},
        {"[Default]\r\nLogWhenError=1\r\nLogLevel=1\r\nOutputFlag=1\r\n", "44 2 4 2 0 0 0 1 1 0 0"},  // not active
        {"[Cloud]\r\nLogLevel=6\r\nLogCrc=8\r\n", "44 2 4 2 0 0 0 1 1 0 0"},
        {"[Default]\r\nDiscardCrc=123,456\r\n", "44 2 4 2 0 0 0 1 1 0 3815761633"},
        {"[Default]\r\nDiscardCrc=0,00;0\r\n", "44 2 4 2 0 0 0 1 1 0 1128664758"},  // stamped, though empty
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        const std::string dir = LoggerDir("logger" + std::to_string(n), c.ini);
        const plat::WString prefix = W("Global\\Case" + std::to_string(n++));
        CKXLogCtrl ctrl;
        ASSERT_EQ(ctrl.Init(prefix.c_str(), W(dir).c_str()), 1);
        EXPECT_EQ(BlockText(ctrl.GetParamBlock()), c.block);
        EXPECT_EQ(ctrl.GetDumpType(), ctrl.GetParamBlock()->dwDumpType);
    }

    // No path can be built from the directory: no configuration at all, so
    // nothing is logged until a monitor applies one.
    const std::u16string longDir(255, u'd');
    CKXLogCtrl ctrl;
    ASSERT_EQ(ctrl.Init(u"Global\\NoPath", longDir.c_str()), 1);
    EXPECT_EQ(BlockText(ctrl.GetParamBlock()), "44 0 0 0 0 0 0 0 0 0 0");
    EXPECT_FALSE(ctrl.IsNeedDispose(1));
}

TEST_F(LogCtrlTest, LevelTestAgainstBothThresholds) {
    const std::string dir = LoggerDir("logger", nullptr);
    CKXLogCtrl ctrl;
    ASSERT_EQ(ctrl.Init(u"Global\\Levels", W(dir).c_str()), 1);
    LogParamBlock* block = ctrl.GetParamBlock();
    struct Case {
        int32_t logLevel, statsLevel;
        int level;
        bool wanted;
    };
    const Case cases[] = {
        {2, 5, 5, true},  {2, 5, 6, false}, {2, 5, 2, true},  {2, 5, 3, true},   // statistics pass level 5
        {4, 2, 4, true},  {4, 2, 5, false}, {6, 6, 0, false}, {6, 6, -1, false},  // 0 and below never
        {7, -1, 7, true}, {0, 0, 1, false}, {-5, -5, 1, false}, {6, 6, -2147483647 - 1, false},
        {0x7FFFFFFF, 0, 0x7FFFFFFF, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.logLevel << "/" << c.statsLevel << " level " << c.level);
        BlockStore(block->nLogLevel, c.logLevel);
        BlockStore(block->nStatsLevel, c.statsLevel);
        EXPECT_EQ(ctrl.IsNeedDispose(c.level), c.wanted);
    }
}

TEST_F(LogCtrlTest, SectionTooSmallToWriteIsRefused) {
    struct Case {
        uint32_t size;
        int result;
    };
    const Case cases[] = {{16, -7}, {43, -7}, {44, 2}, {4096, 2}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const plat::WString prefix = W("Global\\Small" + std::to_string(n++));
        const plat::WString name = prefix + u"_LogParam";
        plat::HANDLE hostile = plat::CreateFileMapping(nullptr, c.size, name.c_str());
        ASSERT_NE(hostile, nullptr);
        g_messages.clear();
        CKXLogCtrl ctrl;
        ctrl.SetNameAndDir(prefix.c_str(), u"");
        EXPECT_EQ(ctrl.CreateImp(), c.result);
        if (c.result == -7) {
            EXPECT_FALSE(ctrl.IsMapped());
            EXPECT_EQ(Count(CtrlMessages(), "1 CKXLogCtrl::CreateImp IsBadWritePtr, total log disabled"), 1u);
            EXPECT_EQ(ctrl.CreateImp(), -7);  // the handle was closed: later attempts retry
            // Unmapped answers.
            EXPECT_TRUE(ctrl.IsDiscardCrc(1));
            EXPECT_TRUE(ctrl.IsDiscardCrc(0));
            EXPECT_EQ(ctrl.GetDumpType(), 0u);
            ctrl.SetDumpType(2);
            CKXLogConfig config;
            config.CheckActiveConfig();
            ctrl.ApplyConfig(&config);
            EXPECT_EQ(ctrl.GetDumpType(), 0u);
        } else {
            // Someone else's block is used as it is, not filled from a file.
            EXPECT_EQ(BlockText(ctrl.GetParamBlock()), "0 0 0 0 0 0 0 0 0 0 0");
            EXPECT_FALSE(ctrl.IsNeedDispose(1));
        }
        plat::CloseHandle(hostile);
    }
}

TEST_F(LogCtrlTest, LaterInitKeepsTheFirstNameAndDirectory) {
    const std::string dirA = LoggerDir("a", "[Local]\r\nLogLevel=6\r\n");
    const std::string dirB = LoggerDir("b", "[Local]\r\nLogLevel=1\r\n");
    // A section of A's name that cannot be used keeps the first Init unmapped.
    plat::HANDLE hostile = plat::CreateFileMapping(nullptr, 8, u"Global\\A_LogParam");
    ASSERT_NE(hostile, nullptr);
    CKXLogCtrl ctrl;
    EXPECT_EQ(ctrl.Init(u"Global\\A", W(dirA).c_str()), 0);
    EXPECT_EQ(ctrl.Init(u"Global\\B", W(dirB).c_str()), 0);
    plat::CloseHandle(hostile);  // the last holder: the section is gone

    EXPECT_EQ(ctrl.Init(u"Global\\B", W(dirB).c_str()), 1);
    EXPECT_EQ(ctrl.GetParamBlock()->nLogLevel, 6);  // A's directory
    plat::HANDLE a = plat::OpenFileMapping(u"Global\\A_LogParam");
    EXPECT_NE(a, nullptr);
    if (a) plat::CloseHandle(a);
    EXPECT_EQ(plat::OpenFileMapping(u"Global\\B_LogParam"), nullptr);
}

// A process that may not create the section only opens it from then on, and
// maps it once another process has created it.
TEST_F(LogCtrlTest, FailedCreationTurnsLaterAttemptsIntoOpens) {
    const std::string dir = LoggerDir("logger", "[Local]\r\nLogLevel=1\r\n");
    const std::string childDir = LoggerDir("child", "[Local]\r\nLogLevel=5\r\nStatsLevel=3\r\n");
    // An object of another kind holds the name, so creating the section fails.
    plat::HANDLE squatter = plat::CreateEvent(nullptr, false, false, u"Global\\Fail_LogParam");
    ASSERT_NE(squatter, nullptr);

    CKXLogCtrl ctrl;
    ctrl.SetNameAndDir(u"Global\\Fail", W(dir).c_str());
    EXPECT_EQ(ctrl.CreateImp(), -1);
    EXPECT_EQ(ctrl.CreateImp(), -2);
    plat::CloseHandle(squatter);
    EXPECT_EQ(ctrl.CreateImp(), -2);  // the name is free now, but only opening is tried
    const std::vector<std::string> messages = CtrlMessages();
    EXPECT_EQ(Count(messages, "2 CKXLogCtrl::CreateImp CreateFileMapping Global\\Fail_LogParam Error : 6"), 1u);
    EXPECT_EQ(Count(messages, "2 CKXLogCtrl::CreateImp OpenFileMapping Global\\Fail_LogParam Error : 6"), 1u);
    EXPECT_EQ(Count(messages, "2 CKXLogCtrl::CreateImp OpenFileMapping Global\\Fail_LogParam Error : 2"), 1u);
    EXPECT_EQ(plat::OpenFileMapping(u"Global\\Fail_LogParam"), nullptr);

    // Within a second of the last attempt the level test does not try again.
    g_messages.clear();
    const uint32_t last = ctrl.GetLastAttemptTick();
    EXPECT_FALSE(ctrl.IsNeedDispose(1));
    EXPECT_FALSE(ctrl.IsNeedDispose(1));
    if (plat::GetTickCount() - last <= CKXLogCtrl::kRetryIntervalMs) {
        EXPECT_EQ(Count(CtrlMessages(), "5 CKXLogCtrl::CreateImp Begin"), 0u);
    }

    Child creator;
    ASSERT_TRUE(creator.Started());
    ASSERT_EQ(creator.Cmd("init Global\\Fail " + childDir), "1");

    // The next attempt, at least a second after the previous one, maps it.
    bool mapped = false;
    for (uint32_t start = plat::GetTickCount(); plat::GetTickCount() - start < 60000;) {
        if ((mapped = ctrl.IsNeedDispose(4))) break;
        plat::Sleep(20);
    }
    ASSERT_TRUE(mapped);
    EXPECT_EQ(BlockText(ctrl.GetParamBlock()), creator.Cmd("block"));
    EXPECT_EQ(ctrl.GetParamBlock()->nLogLevel, 5);  // the creator's configuration, not ours

    // The note about waiting for another creator came once in the process.
    EXPECT_EQ(Count(CtrlMessages(),
                    "3 CKXLogCtrl::IsNeedDispose: we maybe has no SECURITY right, wait other create it, try open it!"),
              1u);
}

TEST_F(LogCtrlTest, SecondProcessOpensTheBlockAndTheNextCreatorRereadsTheFile) {
    const std::string dirA = LoggerDir("a",
                                       "[Local]\r\nLogLevel=5\r\nStatsLevel=3\r\nLogCrc=77\r\nDumpType=1\r\n"
                                       "OutputFlag=1\r\n[Default]\r\nDiscardCrc=11,22\r\n");
    const std::string dirB = LoggerDir("b", "[Local]\r\nLogLevel=1\r\n");

    Child first;
    ASSERT_TRUE(first.Started());
    ASSERT_EQ(first.Cmd("name Global\\Shared " + dirA), "ok");
    ASSERT_EQ(first.Cmd("create"), "1");
    const std::string created = first.Cmd("block");
    EXPECT_EQ(created, "44 2 5 3 77 0 1 0 0 1 3940578181");

    // This process opens it with another directory: used unchanged.
    auto ctrl = std::make_unique<CKXLogCtrl>();
    ctrl->SetNameAndDir(u"Global\\Shared", W(dirB).c_str());
    EXPECT_EQ(ctrl->CreateImp(), 2);
    EXPECT_EQ(BlockText(ctrl->GetParamBlock()), created);
    EXPECT_TRUE(ctrl->IsNeedDispose(5));
    EXPECT_FALSE(ctrl->IsNeedDispose(6));

    // One memory: a change on either side is seen on the other.
    ctrl->SetDumpType(2);
    EXPECT_EQ(first.Cmd("block"), "44 2 5 3 77 0 2 0 0 1 3940578181");
    EXPECT_EQ(first.Cmd("setdump 1"), "ok");
    EXPECT_EQ(ctrl->GetDumpType(), 1u);

    Child second;
    ASSERT_TRUE(second.Started());
    ASSERT_EQ(second.Cmd("name Global\\Shared " + dirB), "ok");
    EXPECT_EQ(second.Cmd("create"), "2");
    EXPECT_EQ(second.Cmd("block"), created);

    // The creator dies; the block lives on in the other holders.
    first.Kill();
    Child third;
    ASSERT_TRUE(third.Started());
    EXPECT_EQ(third.Cmd("init Global\\Shared " + dirB), "1");
    EXPECT_EQ(third.Cmd("block"), created);

    // Every holder gone: the next creator starts from the file again.
    WriteIni(dirA, "[Local]\r\nLogLevel=3\r\nFileSize=16\r\n");
    ctrl.reset();
    second.Kill();
    third.Kill();
    Child next;
    ASSERT_TRUE(next.Started());
    ASSERT_EQ(next.Cmd("name Global\\Shared " + dirA), "ok");
    EXPECT_EQ(next.Cmd("create"), "1");
    EXPECT_EQ(next.Cmd("block"), "44 2 3 2 0 0 0 0 1 0 0");
}

TEST_F(LogCtrlTest, ProcessOfAnotherUserOpensAndWritesTheBlock) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
    const std::string dir = LoggerDir("logger", "[Local]\r\nLogLevel=5\r\n");
    ::chmod(m_dir.c_str(), 0755);  // let the other user reach the object root

    CKXLogCtrl ctrl;
    ASSERT_EQ(ctrl.Init(u"Global\\Users", W(dir).c_str()), 1);

    Child other(65534);
    ASSERT_TRUE(other.Started());
    ASSERT_EQ(other.Cmd("name Global\\Users -"), "ok");
    EXPECT_EQ(other.Cmd("create"), "2");
    EXPECT_EQ(other.Cmd("block"), BlockText(ctrl.GetParamBlock()));
    EXPECT_EQ(other.Cmd("need 5"), "1");
    EXPECT_EQ(other.Cmd("setdump 2"), "ok");
    EXPECT_EQ(ctrl.GetDumpType(), 2u);
}

TEST_F(LogCtrlTest, DiscardListIsReloadedWhenTheStampChanges) {
    const std::string dir = LoggerDir("logger", "[Default]\r\nDiscardCrc=11,22\r\n");
    CKXLogCtrl ctrl;
    ASSERT_EQ(ctrl.Init(u"Global\\Discard", W(dir).c_str()), 1);
    EXPECT_TRUE(ctrl.IsDiscardCrc(11));
    EXPECT_TRUE(ctrl.IsDiscardCrc(22));
    EXPECT_FALSE(ctrl.IsDiscardCrc(33));
    EXPECT_FALSE(ctrl.IsDiscardCrc(0));

    // A changed file alone is not read again (never per statement) ...
    WriteIni(dir, "[Default]\r\nDiscardCrc=33\r\n");
    EXPECT_FALSE(ctrl.IsDiscardCrc(33));
    EXPECT_TRUE(ctrl.IsDiscardCrc(11));

    // ... but once a configuration with a new stamp is applied, it is.
    auto apply = [&] {
        CKXLogConfig config;
        ASSERT_TRUE(config.SetPathFromDir(W(dir).c_str()));
        ASSERT_TRUE(config.Load());
        config.CheckActiveConfig();
        ctrl.ApplyConfig(&config);
    };
    apply();
    EXPECT_TRUE(ctrl.IsDiscardCrc(33));
    EXPECT_FALSE(ctrl.IsDiscardCrc(11));

    WriteIni(dir, "[Default]\r\nLogLevel=2\r\n");
    apply();
    EXPECT_EQ(ctrl.GetParamBlock()->dwDiscardStamp, 0u);
    EXPECT_FALSE(ctrl.IsDiscardCrc(33));
}

TEST_F(LogCtrlTest, ApplyConfigNeedsAnActiveConfiguration) {
    const std::string dir = LoggerDir("logger", "[Local]\r\nLogLevel=5\r\n[Cloud]\r\nLogLevel=6\r\nDumpType=2\r\n"
                                                "LogCrc=3\r\n");
    CKXLogCtrl ctrl;
    ASSERT_EQ(ctrl.Init(u"Global\\Apply", W(dir).c_str()), 1);
    const std::string before = BlockText(ctrl.GetParamBlock());

    CKXLogConfig config;
    ASSERT_TRUE(config.SetPathFromDir(W(dir).c_str()));
    ASSERT_TRUE(config.Load());
    ctrl.ApplyConfig(nullptr);
    config.m_dwActiveConfig = 3;
    ctrl.ApplyConfig(&config);
    EXPECT_EQ(BlockText(ctrl.GetParamBlock()), before);

    // Any of the three ids is copied as it is (the monitor may apply Cloud).
    config.m_dwActiveConfig = CONFIG_CLOUD;
    ctrl.ApplyConfig(&config);
    EXPECT_EQ(BlockText(ctrl.GetParamBlock()), "44 1 6 2 3 0 2 0 0 0 0");
}

// The object holds the section for its life and gives it up when it goes:
// with no other holder the block is gone, and the next creator makes it anew
// from the file.
TEST_F(LogCtrlTest, TheSectionIsHeldForTheObjectsLife) {
    const std::string dir = LoggerDir("logger", "[Local]\r\nLogLevel=3\r\n");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            CKXLogCtrl ctrl;
            ASSERT_EQ(ctrl.Init(u"Global\\Held", W(dir).c_str()), 1);
            EXPECT_EQ(ctrl.GetParamBlock()->nLogLevel, 3) << "created from the file";
            ctrl.GetParamBlock()->nLogLevel = 9;
            plat::HANDLE other = plat::OpenFileMapping(u"Global\\Held_LogParam");
            ASSERT_NE(other, nullptr) << "held while the object lives";
            plat::CloseHandle(other);
            EXPECT_EQ(ctrl.GetParamBlock()->nLogLevel, 9);
        }
        EXPECT_EQ(plat::OpenFileMapping(u"Global\\Held_LogParam"), nullptr) << "given up with the object";
    }
}

}  // namespace
