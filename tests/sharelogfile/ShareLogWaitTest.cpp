// The monitor's wait on the ring: a write signals "LogChange" only when the
// monitor asked for it through the header's wake-up word, the wait reports
// new data and its other events, and the ring size a creator takes from
// "[Default] ShareLogSize".
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "KernelObjects/NamedEvent.h"
#include "ShareLogTestSupport.h"
#include "platform/KernelObjects.h"
#include "platform/Text.h"

using namespace KXLOGEX;
using sltest::kPrefix;

namespace {

class ShareLogWaitTest : public sltest::ShareLogTest {
protected:
    void SetUp() override {
        sltest::ShareLogTest::SetUp();
        if (HasFatalFailure()) return;
        m_change = GetNamedEvent(u"LogChange", kPrefix);
        ASSERT_NE(m_change, nullptr);
        m_stop = plat::CreateEvent(nullptr, true, false, nullptr);
        ASSERT_NE(m_stop, nullptr);
    }
    void TearDown() override {
        if (m_change) plat::CloseHandle(m_change);
        if (m_stop) plat::CloseHandle(m_stop);
        sltest::ShareLogTest::TearDown();
    }
    bool Signalled() { return plat::WaitForSingleObject(m_change, 0) == plat::WAIT_OBJECT_0; }

    plat::HANDLE m_change = nullptr;
    plat::HANDLE m_stop = nullptr;
};

struct WakeCase {
    const char* what;
    int32_t wakeFromEnd;  // the word relative to the end before the write; kNone: 0
    bool signals;
};
constexpr int32_t kNone = 0x7FFFFFFF;

TEST_F(ShareLogWaitTest, WriteSignalsOnlyWhenTheMonitorAskedAndClearsTheRequest) {
    const WakeCase cases[] = {
        {"nobody asked", kNone, false},
        {"the next write (a sleeping monitor)", 1, true},
        {"a write reaching the word exactly", 20, true},
        {"a write short of the word (an awake monitor)", 21, false},
        {"a word far behind the end", -100000, true},
    };
    CShareLogFile log;
    log.Init(kPrefix);
    ASSERT_EQ(log.CreateImp(), 1);
    ShareLogHeader* h = log.GetHeader();
    const std::string line(18, 'x');
    const std::string text = line + "\r\n";
    for (const WakeCase& c : cases) {
        SCOPED_TRACE(c.what);
        plat::ResetEvent(m_change);
        const uint32_t end = log.GetLogEnd();
        const uint32_t word = c.wakeFromEnd == kNone ? 0 : end + static_cast<uint32_t>(c.wakeFromEnd);
        ShareWord::PublishWake(h, word);
        ASSERT_EQ(log.Write(text.data(), 20), 20u);
        EXPECT_EQ(Signalled(), c.signals);
        // The signalling writer cleared the request; one not met stays.
        EXPECT_EQ(ShareWord::LoadWake(h), c.signals ? 0u : word);
        // A second write after a signal makes none.
        plat::ResetEvent(m_change);
        ASSERT_EQ(log.Write(text.data(), 20), 20u);
        EXPECT_EQ(Signalled(), !c.signals && c.wakeFromEnd != kNone && c.wakeFromEnd <= 40);
        ShareWord::PublishWake(h, 0);
    }
}

TEST_F(ShareLogWaitTest, WaitReportsNewDataTheOtherEventsAndTheTimeOut) {
    CShareLogFile writer, monitor;
    writer.Init(kPrefix);
    monitor.Init(kPrefix);
    ASSERT_EQ(writer.CreateImp(), 1);
    ASSERT_EQ(monitor.CreateImp(), 2);
    const plat::HANDLE handles[2] = {m_stop, m_change};

    // Nothing written: the time-out, and the request withdrawn afterwards.
    EXPECT_EQ(monitor.WaitForChange(2, handles, 1, 30), plat::WAIT_TIMEOUT);
    EXPECT_EQ(ShareWord::LoadWake(monitor.GetHeader()), 0u);

    // Written before the wait: reported at once, then the wait goes on.
    ASSERT_EQ(writer.Write("a\r\n", 3), 3u);
    EXPECT_EQ(monitor.WaitForChange(2, handles, 1, 5000), plat::WAIT_OBJECT_0 + 1);
    EXPECT_EQ(monitor.WaitForChange(2, handles, 1, 30), plat::WAIT_TIMEOUT);

    // Written during the wait, by another thread: reported as data.
    std::thread late([&] {
        plat::Sleep(60);
        writer.Write("b\r\n", 3);
    });
    EXPECT_EQ(monitor.WaitForChange(2, handles, 1, 10000), plat::WAIT_OBJECT_0 + 1);
    late.join();
    EXPECT_EQ(ShareWord::LoadWake(monitor.GetHeader()), 0u);

    // The other events keep their index; the lowest wins.
    plat::SetEvent(m_stop);
    EXPECT_EQ(monitor.WaitForChange(2, handles, 1, 5000), plat::WAIT_OBJECT_0);

    // Unmapped: a plain wait.
    CShareLogFile unmapped;
    EXPECT_EQ(unmapped.WaitForChange(2, handles, 1, 10), plat::WAIT_OBJECT_0);
}

struct SizeCase {
    const char* what;
    const char* ini;    // the folder's KXLogEx.ini, null for none
    uint32_t setSize;   // SetCreateLogSize before creating, 0 none
    uint32_t logSize;   // the ring made
};

TEST_F(ShareLogWaitTest, CreatorTakesTheRingSizeFromTheConfiguredFolder) {
    const SizeCase cases[] = {
        {"no configuration file", nullptr, 0, kShareLogLogSize},
        {"no ShareLogSize key", "[Default]\nFileTimeout=3\n", 0, kShareLogLogSize},
        {"4 MiB configured", "[Default]\nShareLogSize=4096\n", 0, 0x400000},
        {"below the least", "[Default]\nShareLogSize=100\n", 0, kShareLogMinLogSize},
        {"above the most", "[Default]\nShareLogSize=9999999\n", 0, kShareLogMaxLogSize},
        {"not a multiple of 4 KiB", "[Default]\nShareLogSize=1030\n", 0, 0x101000},
        {"a size set explicitly wins", "[Default]\nShareLogSize=4096\n", 0x100000, 0x100000},
    };
    int n = 0;
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = m_dir + "/product" + std::to_string(n++);
        std::filesystem::create_directories(dir);
        if (c.ini) std::ofstream(dir + "/KXLogEx.ini") << c.ini;
        const std::u16string prefix = u"Global\\KXShareLogSize" + plat::Utf8ToUtf16(std::to_string(n));
        CShareLogFile log;
        log.Init(prefix.c_str());
        log.SetConfigDir(plat::Utf8ToUtf16(dir).c_str());
        if (c.setSize) log.SetCreateLogSize(c.setSize);
        ASSERT_EQ(log.CreateImp(), 1);
        EXPECT_EQ(log.GetLogSize(), c.logSize);
        // One that opens it keeps the creator's size, whatever it is told.
        CShareLogFile other;
        other.Init(prefix.c_str());
        other.SetCreateLogSize(kShareLogMaxLogSize);
        ASSERT_EQ(other.CreateImp(), 2);
        EXPECT_EQ(other.GetLogSize(), c.logSize);
    }
}

}  // namespace
