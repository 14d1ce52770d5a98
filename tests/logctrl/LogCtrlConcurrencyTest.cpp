// Many threads of one process start logging at once: the block is mapped by
// exactly one successful CreateImp, and the level and discard tests are safe
// meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "DiagLog.h"
#include "LogConfig/LogConfig.h"
#include "LogCtrl/KXLogCtrl.h"
#include "LogCtrlTestSupport.h"

namespace {

using namespace KXLOGEX;

size_t CountInDiagFile(const std::string& path, const std::string& text) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    plat::WString wide(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < wide.size(); ++i)
        wide[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    const std::string utf8 = plat::Utf16ToUtf8(wide);
    size_t n = 0;
    for (size_t at = utf8.find(text); at != std::string::npos; at = utf8.find(text, at + 1)) ++n;
    return n;
}

class LogCtrlConcurrencyTest : public ctrltest::ObjectRootTest {
protected:
    void TearDown() override {
        DiagLogSetLevel(0);
        DiagLogSetFile(nullptr);
        ObjectRootTest::TearDown();
    }
};

TEST_F(LogCtrlConcurrencyTest, ThreadsRacingToInitMapTheBlockOnce) {
    const std::string dir = LoggerDir("logger", "[Local]\r\nLogLevel=5\r\n[Default]\r\nDiscardCrc=7\r\n");
    // A file rather than a callback: the callback skips messages of threads
    // that find it busy, the file takes every line.
    const std::string diagFile = m_dir + "/diag.log";
    DiagLogSetFile(W(diagFile).c_str());
    DiagLogSetLevel(5);

    CKXLogCtrl ctrl;
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<int> results(kThreads, 0);
    std::vector<int> wantedAfter(kThreads, 0);
    std::vector<std::thread> threads;
    const plat::WString wdir = W(dir);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            // Half of them come in through the level test, as statements would.
            if (t % 2) {
                for (int i = 0; i < 200; ++i) {
                    ctrl.IsNeedDispose(4);
                    ctrl.IsDiscardCrc(7);
                    ctrl.GetDumpType();
                }
            }
            results[t] = ctrl.Init(u"Global\\Race", wdir.c_str());
            int wanted = 0;
            for (int i = 0; i < 200; ++i) {
                wanted += ctrl.IsNeedDispose(5) ? 1 : 0;
                ctrl.IsDiscardCrc(7);
            }
            wantedAfter[t] = wanted;
        });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    go.store(true);
    for (std::thread& th : threads) th.join();

    ASSERT_TRUE(ctrl.IsMapped());
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        // -1: the init lock stayed busy for 100 ms on a loaded machine.
        EXPECT_TRUE(results[t] == 1 || results[t] == -1) << results[t];
        if (results[t] == 1) {
            EXPECT_EQ(wantedAfter[t], 200);
        }
    }
    EXPECT_TRUE(ctrl.IsDiscardCrc(7));
    EXPECT_FALSE(ctrl.IsDiscardCrc(8));
    // (Attempts from the level test before the name is set end early, so
    // only the successful attempt is counted.)
    EXPECT_EQ(CountInDiagFile(diagFile, "CKXLogCtrl::CreateImp success"), 1u);
}

}  // namespace
