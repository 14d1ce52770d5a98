// The monitor object inside one process: start and stop with tokens, the
// handlers' matching rules and results, the counters of the time-out
// handler, the start position of a new file and the resume rules. Each test
// runs in its own process (one test per process) with its own object root.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DiagLog.h"
#include "FileReadyExtend.h"
#include "KXLogMonitor/KXLogMonitor.h"
#include "KernelObjects/KernelObjectName.h"
#include "KernelObjects/NamedEvent.h"
#include "LogConfig/LogConfig.h"
#include "LogFile/KXLogFile.h"
#include "LogFile/KXLogFileManager.h"
#include "MonitorTestSupport.h"
#include "ShareLogger/ShareLogger.h"
#include "platform/ObjectNamespace.h"
#include "platform/Text.h"

namespace montest {
namespace {

using KXLOGEX::CKXLogMonitor;
using KXLOGEX::CShareLogger;
using KXLOGEX::LogParamBlock;
using KXLOGEX::ShareLogMessage;

constexpr const char16_t* kName = u"Global\\MonitorUnit";

struct FileReport {
    int kind;
    std::string path;
    uint32_t key, param, mode;
};

class RecordingExtend : public FileReadyExtend {
public:
    int32_t OnFileReady(int32_t kind, const char16_t* path, uint32_t key, uint32_t param, uint32_t mode) override {
        reports.push_back({kind, plat::Utf16ToUtf8(path), key, param, mode});
        return 0;
    }
    std::vector<FileReport> reports;
};

class MonitorUnit : public MonitorWorld {
protected:
    void SetUp() override {
        MonitorWorld::SetUp();
        WriteConfig(LocalConfig());
        m_logger = std::make_unique<CShareLogger>();
        const plat::WString dir = plat::Utf8ToUtf16(m_product.string());
        m_logger->Init(kName, dir.c_str());
        ASSERT_TRUE(m_logger->ShareFile().TryCreate());
        ASSERT_NE(Block(), nullptr);
        // Registering logs a line of its own; it is kept out of the ring so
        // the tests see only their own bytes there.
        const int32_t level = Block()->nLogLevel;
        Block()->nLogLevel = 0;
        m_logger->AddExtend(&m_extend);
        Block()->nLogLevel = level;
        // The log directory is set once per process: when several tests share
        // a process, the later ones use the first one's (made again here).
        const fs::path logDir = plat::Utf16ToUtf8(KXLOGEX::CKXLogFileManager::Instance()->GetLogDir());
        if (logDir.parent_path() != m_logs) {
            m_logs = logDir.parent_path();
            fs::create_directories(m_logs);
        }
    }
    void TearDown() override {
        if (m_logger) {
            m_logger->Monitor().Shutdown();
            m_logger->RemoveExtend(&m_extend);
            m_logger.reset();
        }
        std::error_code ec;
        fs::remove_all(m_logs.parent_path(), ec);
        MonitorWorld::TearDown();
    }
    virtual std::string LocalConfig() { return "FileSize=1024\n"; }

    CKXLogMonitor& Monitor() { return m_logger->Monitor(); }
    LogParamBlock* Block() { return m_logger->Ctrl().GetParamBlock(); }
    void WriteRing(const std::string& bytes) {
        for (size_t at = 0; at < bytes.size(); at += KXLOGEX::kShareLogMaxIo) {
            const size_t n = std::min<size_t>(KXLOGEX::kShareLogMaxIo, bytes.size() - at);
            ASSERT_EQ(m_logger->ShareFile().Write(bytes.data() + at, static_cast<uint32_t>(n)), n);
        }
    }

    // A line as the loggers write it (the drain keeps only such lines).
    static std::string Line(const std::string& text) { return "[ INFO][00:00:00.000][t 1.1    ] " + text + "\r\n"; }

    std::unique_ptr<CShareLogger> m_logger;
    RecordingExtend m_extend;
};

TEST_F(MonitorUnit, StartKeepsTheFirstTokenAndStopWantsIt) {
    EXPECT_EQ(Monitor().Start(5), 1);
    EXPECT_EQ(Monitor().Start(6), 0) << "already started";
    EXPECT_EQ(Monitor().GetOwnerToken(), 5u);
    EXPECT_EQ(Monitor().Stop(6), -1);
    EXPECT_EQ(Monitor().Stop(0), 0);
    EXPECT_TRUE(Monitor().IsThreadRunning());
    EXPECT_EQ(Monitor().Stop(5), 0);
    EXPECT_FALSE(Monitor().IsThreadRunning());
    EXPECT_EQ(Monitor().GetOwnerToken(), 0u);
    // Everything is made again by the next start.
    EXPECT_EQ(Monitor().Start(9), 1);
    EXPECT_EQ(Monitor().Stop(9), 0);
}

TEST_F(MonitorUnit, LoggerSlotsSetTheStartedFlagAndDriveTheMonitor) {
    EXPECT_EQ(m_logger->StartMonitor(0), 0);
    EXPECT_TRUE(m_logger->Ctrl().IsMonitorStarted());
    EXPECT_FALSE(Monitor().IsThreadRunning()) << "token 0 starts no thread";
    EXPECT_EQ(m_logger->StartMonitor(3), 0);
    EXPECT_TRUE(Monitor().IsThreadRunning());
    EXPECT_EQ(m_logger->StopMonitor(3), 0);
    EXPECT_FALSE(m_logger->Ctrl().IsMonitorStarted());
    EXPECT_FALSE(Monitor().IsThreadRunning());
}

struct DisposeLogCase {
    const char* name;
    uint32_t logCrc, logParam;  // in the control block
    uint32_t key, param;        // of the request
    int result;
    uint32_t mode;      // reported for a handled request
    int32_t latchAfter;  // lLogLatch afterwards (it starts at 1)
};
void PrintTo(const DisposeLogCase& c, std::ostream* os) { *os << c.name; }

class DisposeLogTest : public MonitorUnit, public ::testing::WithParamInterface<DisposeLogCase> {};

TEST_P(DisposeLogTest, MatchDecidesSaveAndLatch) {
    const DisposeLogCase c = GetParam();
    ASSERT_TRUE(Monitor().InitConfig());
    WriteRing(Line("a line before") + Line("the trigger line"));
    LogParamBlock* b = Block();
    b->dwLogCrc = c.logCrc;
    b->dwLogParam = c.logParam;
    b->lLogLatch = 1;
    const uint32_t end = m_logger->ShareFile().GetLogEnd();
    const ShareLogMessage msg{KXLOGEX::SHARELOG_MSG_DISPOSE_LOG, c.key, c.param, end};
    EXPECT_EQ(Monitor().DisposeLogFile(msg), c.result);
    EXPECT_EQ(b->lLogLatch, c.latchAfter);
    if (c.result == 1) {
        ASSERT_EQ(m_extend.reports.size(), 1u);
        const FileReport& r = m_extend.reports[0];
        EXPECT_EQ(r.kind, 1);
        EXPECT_EQ(r.key, c.key);
        EXPECT_EQ(r.param, c.param);
        EXPECT_EQ(r.mode, c.mode);
        EXPECT_EQ(LogBody(ReadFile(r.path)), Line("a line before") + Line("the trigger line"));
        EXPECT_EQ(Monitor().GetConfig()->GetActiveConfig()->m_dwCompleteFlag & KXLOGEX::COMPLETE_SHARELOG,
                  KXLOGEX::COMPLETE_SHARELOG);
        EXPECT_EQ(Monitor().GetCurrentLogFile(), nullptr);
    } else {
        EXPECT_TRUE(m_extend.reports.empty());
        EXPECT_TRUE(LogFiles().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, DisposeLogTest,
    ::testing::Values(DisposeLogCase{"KeyMatchesAnyParam", 0x1234, 0, 0x1234, 7, 1, 2, 1},
                      DisposeLogCase{"KeyAndParamMatch", 0x1234, 7, 0x1234, 7, 1, 2, 1},
                      DisposeLogCase{"ParamDiffers", 0x1234, 7, 0x1234, 0, -1, 0, 0},
                      DisposeLogCase{"KeyDiffers", 0x1234, 0, 0x1235, 0, -1, 0, 0},
                      DisposeLogCase{"NoKey", 0, 0, 0, 0, -1, 0, 0},
                      DisposeLogCase{"AnyKeyedStatement", 0xFFFFFFFF, 0xFFFFFFFF, 0x99, 3, 1, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MonitorUnit, DisposeDumpComparesTheKeyOnly) {
    ASSERT_TRUE(Monitor().InitConfig());
    LogParamBlock* b = Block();
    b->dwLogCrc = 0x77;
    b->dwDumpType = 2;
    b->lDumpLatch = 1;
    const KXLOGEX::FileId id = KXLOGEX::PackFileId({3, 7, 14, 5, 9});
    EXPECT_EQ(Monitor().DisposeDumpFile({KXLOGEX::SHARELOG_MSG_DISPOSE_DUMP, id, 0x78, 4}), -1);
    EXPECT_EQ(b->lDumpLatch, 0);
    EXPECT_TRUE(m_extend.reports.empty());

    EXPECT_EQ(Monitor().DisposeDumpFile({KXLOGEX::SHARELOG_MSG_DISPOSE_DUMP, id, 0x77, 4}), 1);
    ASSERT_EQ(m_extend.reports.size(), 1u);
    EXPECT_EQ(m_extend.reports[0].kind, 2);
    EXPECT_EQ(m_extend.reports[0].path, (m_logs / "WendrixEnterprise_0307_14-05-09.dmp").string());
    EXPECT_EQ(m_extend.reports[0].key, 0x77u);
    EXPECT_EQ(m_extend.reports[0].param, 4u);
    EXPECT_EQ(m_extend.reports[0].mode, 2u) << "the dump type";
    EXPECT_EQ(Monitor().GetConfig()->GetActiveConfig()->m_dwCompleteFlag & KXLOGEX::COMPLETE_DUMP,
              KXLOGEX::COMPLETE_DUMP);
}

TEST_F(MonitorUnit, TimeoutCountsTicksAndCleansUpAtTick180) {
    ASSERT_TRUE(Monitor().InitConfig());
    // One idle second is one tick; a hundred short time-outs are one too.
    Monitor().OnEvent_Timeout();
    EXPECT_EQ(Monitor().GetTickCounter(), 1u);
    for (int i = 0; i < 99; ++i) {
        Monitor().SetTimeout(CKXLogMonitor::kBacklogTimeoutMs);
        Monitor().OnEvent_Timeout();
        EXPECT_EQ(Monitor().GetTimeout(), CKXLogMonitor::kIdleTimeoutMs);
    }
    EXPECT_EQ(Monitor().GetTickCounter(), 1u);
    Monitor().SetTimeout(CKXLogMonitor::kBacklogTimeoutMs);
    Monitor().OnEvent_Timeout();
    EXPECT_EQ(Monitor().GetTickCounter(), 2u);

    // FileTimeout missing: 168 hours. A file older than that goes at tick 180.
    fs::create_directories(m_logs);
    const fs::path old = m_logs / "WendrixEnterprise_0101_00-00-00.log", young = m_logs / "WendrixEnterprise_0102_00-00-00.log";
    WriteFile(old, "x");
    WriteFile(young, "y");
    const time_t past = ::time(nullptr) - 169 * 3600;
    const utimbuf times{past, past};
    ASSERT_EQ(::utime(old.c_str(), &times), 0);
    Monitor().SetTickCounter(178);
    Monitor().OnEvent_Timeout();
    EXPECT_TRUE(fs::exists(old)) << "tick 179";
    Monitor().OnEvent_Timeout();
    EXPECT_FALSE(fs::exists(old)) << "tick 180";
    EXPECT_TRUE(fs::exists(young));
}

TEST_F(MonitorUnit, ConfigurationReCheckEveryThreeHundredTicks) {
    ASSERT_TRUE(Monitor().InitConfig());
    // A change of the active id is applied to the control block by the
    // re-check; an unchanged id leaves the block alone.
    Monitor().GetConfig()->m_dwActiveConfig = KXLOGEX::CONFIG_DEFAULT;
    Block()->nLogLevel = 1;
    Monitor().SetTickCounter(297);
    Monitor().OnEvent_Timeout();
    EXPECT_EQ(Monitor().GetConfig()->m_dwActiveConfig, KXLOGEX::CONFIG_DEFAULT) << "tick 298";
    Monitor().OnEvent_Timeout();
    EXPECT_EQ(Monitor().GetConfig()->m_dwActiveConfig, KXLOGEX::CONFIG_LOCAL) << "tick 299";
    EXPECT_EQ(Block()->dwConfigId, KXLOGEX::CONFIG_LOCAL);
    EXPECT_EQ(Block()->nLogLevel, 4);
    Block()->nLogLevel = 1;
    EXPECT_EQ(Monitor().CheckActiveConfig(), 0);
    EXPECT_EQ(Block()->nLogLevel, 1);
}

struct NewFileCase {
    const char* name;
    uint32_t ringBytes;  // written before the file is made
    uint32_t firstByte;  // the file starts with the byte at this position
};
void PrintTo(const NewFileCase& c, std::ostream* os) { *os << c.name; }

class NewFileTest : public MonitorUnit, public ::testing::WithParamInterface<NewFileCase> {};

TEST_P(NewFileTest, StartsWithAtMostTheNewest128KiB) {
    const NewFileCase c = GetParam();
    ASSERT_TRUE(Monitor().InitConfig());
    // Lines of 64 bytes, so the newest 128 KiB start with a whole line.
    std::string ring;
    for (uint32_t i = 0; ring.size() < c.ringBytes; ++i)
        ring += "[ INFO][00:00:00.000][" + std::string(40, static_cast<char>('a' + (i / 64) % 26)) + "\r\n";
    ring.resize(c.ringBytes);
    WriteRing(ring);
    // The newest eighth is held back until the writers were quiet for 10 ms.
    ASSERT_TRUE(WaitFor([&] {
        Monitor().OnEvent_LogChange();
        const auto files = LogFiles();
        return files.size() == 1 && fs::file_size(files[0]) == 3 + c.ringBytes - c.firstByte;
    }));
    EXPECT_EQ(LogBody(ReadFile(LogFiles()[0])), ring.substr(c.firstByte));
}

INSTANTIATE_TEST_SUITE_P(Files, NewFileTest,
                         ::testing::Values(NewFileCase{"RingAt0x30000", 0x30000, 0x10000},
                                           NewFileCase{"RingAt0x20000", 0x20000, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MonitorUnit, NoFileWithoutFileSize) {
    WriteConfig("FileSize=0\n");
    ASSERT_TRUE(Monitor().InitConfig());
    WriteRing(Line("data"));
    EXPECT_EQ(Monitor().OnEvent_LogChange(), -2);
    EXPECT_TRUE(LogFiles().empty());
}

TEST_F(MonitorUnit, StopHandsTheFileOnAndResumeHonoursTheLatch) {
    ASSERT_TRUE(Monitor().InitConfig());
    WriteRing(Line("first line"));
    ASSERT_TRUE(WaitFor([&] {
        Monitor().OnEvent_LogChange();
        return AllLogText() == Line("first line");
    }));
    const uint32_t fileId = Monitor().GetCurrentLogFile()->m_dwFileId;
    const uint32_t readStart = Monitor().GetCurrentLogFile()->m_dwReadStart;
    EXPECT_EQ(Monitor().OnEvent_Stop(), 0);
    EXPECT_EQ(Monitor().GetCurrentLogFile(), nullptr);

    // A second monitor in this process, whose logger has not mapped the
    // shared buffer yet: with the log latch set nothing is resumed and the
    // request stays; with it clear the same file goes on.
    CShareLogger other;
    const plat::WString dir = plat::Utf8ToUtf16(m_product.string());
    other.Init(kName, dir.c_str());
    Block()->lLogLatch = 1;
    EXPECT_EQ(other.Monitor().ResumeLogFile(), 0);
    EXPECT_EQ(other.Monitor().GetCurrentLogFile(), nullptr);
    Block()->lLogLatch = 0;
    EXPECT_EQ(other.Monitor().ResumeLogFile(), 1);
    ASSERT_NE(other.Monitor().GetCurrentLogFile(), nullptr);
    EXPECT_EQ(other.Monitor().GetCurrentLogFile()->m_dwFileId, fileId);
    EXPECT_EQ(other.Monitor().GetCurrentLogFile()->m_dwReadStart, readStart);
    EXPECT_EQ(other.Monitor().ResumeLogFile(), -1) << "the request was taken";
    other.Monitor().CloseAll();
}

std::atomic<int> g_openFailHandled{0};
void CountOpenFail(int, void*, const char16_t* format, const char16_t*) {
    if (std::u16string_view(format).find(u"OnEvent_LogOpenFail") != std::u16string_view::npos) ++g_openFailHandled;
}

TEST_F(MonitorUnit, LogOpenFailIsHandledOncePerRun) {
    KXLOGEX::DiagLogSetCallback(&CountOpenFail);
    KXLOGEX::DiagLogSetLevel(4);
    ASSERT_EQ(Monitor().Start(1), 1);
    plat::HANDLE ev = KXLOGEX::GetNamedEvent(u"LogOpenFail", kName);
    ASSERT_NE(ev, nullptr);
    ASSERT_TRUE(plat::SetEvent(ev));
    EXPECT_TRUE(WaitFor([] { return g_openFailHandled.load() == 1; }));
    // The monitor waits for it no more: the second signal stays for us.
    ASSERT_TRUE(plat::SetEvent(ev));
    EXPECT_EQ(plat::WaitForSingleObject(ev, 10000), plat::WAIT_OBJECT_0);
    EXPECT_EQ(g_openFailHandled.load(), 1);
    EXPECT_EQ(Monitor().Stop(1), 0);
    plat::CloseHandle(ev);
    KXLOGEX::DiagLogSetLevel(0);
    KXLOGEX::DiagLogSetCallback(nullptr);
}

std::mutex g_rightLinesMutex;
std::vector<std::string> g_rightLines;
void CollectRightFailures(int level, void*, const char16_t*, const char16_t* text) {
    const std::string line = plat::Utf16ToUtf8(text);
    const size_t at = line.find("CKXLogMonitor::GetMonitorRight failed");
    if (level != 2 || at == std::string::npos) return;
    std::lock_guard<std::mutex> lock(g_rightLinesMutex);
    g_rightLines.push_back(line.substr(at));
}

TEST_F(MonitorUnit, RightFailureLineNamesTheCauseAfterTheCode) {
    // A link planted where the right's record would be: taking the right
    // fails with ELOOP behind "access denied", and the line says so.
    char16_t rightName[KXLOGEX::kObjectNameChars];
    KXLOGEX::BuildObjectName(rightName, kName, u"MonitorRight");
    plat::ObjectPlace place;
    ASSERT_TRUE(plat::MapObjectName(rightName, &place));
    ASSERT_TRUE(place.global);
    const std::string record = (m_root / "objects" / "global" / place.fileName).string();
    // (At the name and at each alternate name: one planted thing only costs that name.)
    for (const char* alt : {"", "#1", "#2", "#3", "#4", "#5", "#6", "#7"})
        ASSERT_EQ(::symlink((m_root / "elsewhere").c_str(), (record + alt).c_str()), 0);

    KXLOGEX::DiagLogSetCallback(&CollectRightFailures);
    KXLOGEX::DiagLogSetLevel(2);
    ASSERT_EQ(Monitor().Start(1), 1);
    EXPECT_TRUE(WaitFor([] {
        std::lock_guard<std::mutex> lock(g_rightLinesMutex);
        return !g_rightLines.empty();
    }));
    EXPECT_EQ(Monitor().Stop(1), 0);
    KXLOGEX::DiagLogSetLevel(0);
    KXLOGEX::DiagLogSetCallback(nullptr);
    std::lock_guard<std::mutex> lock(g_rightLinesMutex);
    ASSERT_FALSE(g_rightLines.empty());
    EXPECT_EQ(g_rightLines[0],
              "CKXLogMonitor::GetMonitorRight failed: 5 (Too many levels of symbolic links, errno 40)");
    for (const char* alt : {"", "#1", "#2", "#3", "#4", "#5", "#6", "#7"}) ::unlink((record + alt).c_str());
}

}  // namespace
}  // namespace montest
