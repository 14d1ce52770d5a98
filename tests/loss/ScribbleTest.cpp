// Another user (uid 65534) scribbles on the shared log buffer while a
// monitor and a writer run as root: both survive, and once the attack has
// stopped (and the monitor has written the header's geometry back, which the
// attacker waits for) an honest writer's lines all reach the files without
// the monitor being restarted. One row per kind of attack.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include "LossTestSupport.h"

namespace {

using namespace losstest;

struct ScribbleCase {
    const char* name;
    const char* mode;  // loss_attacker's MODE
};
void PrintTo(const ScribbleCase& c, std::ostream* os) { *os << c.name; }

class ScribbleTable : public LossTest, public ::testing::WithParamInterface<ScribbleCase> {};

bool Alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, comm, state;
    stat >> pidText >> comm >> state;
    return stat && state != "Z";
}

TEST_P(ScribbleTable, HonestLinesReachTheFilesAfterTheAttack) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the attacker as another user";
    const ScribbleCase c = GetParam();
    // Only the test's own folder needs opening up; the objects get their
    // access from the library.
    ASSERT_EQ(::chmod(m_root.c_str(), 0755), 0);
    WriteConfig("FileSize=65536\n");
    auto monitor = StartMonitor();
    Writer& during = StartWriter(1, 0, 500);
    const pid_t duringPid = during.process->Pid();

    auto attacker = kxtest::Spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", LOSS_ATTACKER,
                                   c.mode, "1500"});
    const std::string first = attacker->ReadLine();
    const int status = attacker->Wait();
    if (first.empty() && ExitedWith(status, 127)) GTEST_SKIP() << "the attacker cannot be run as another user here";
    ASSERT_EQ(first, "attacking") << "another user must be able to map the buffer";
    ASSERT_TRUE(ExitedWith(status, 0));

    // Both survived the attack.
    EXPECT_TRUE(Alive(duringPid)) << "the writer during the attack";
    EXPECT_TRUE(Alive(monitor->Pid())) << "the monitor";
    Kill(during);

    const auto stopped = std::chrono::steady_clock::now();
    Writer& after = StartWriter(2, 300, 1000);
    const int afterId = after.id;
    Finish(after);
    const Counts counts = CheckWhenDrained(60000, {afterId});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    std::printf("%s: lines of the writer after the attack all in the files %.2f s after the attack stopped "
                "(the writer itself ran %.2f s); %s\n",
                c.name, seconds, 0.3, counts.Text().c_str());
    EXPECT_EQ(counts.lost, 0);
    EXPECT_EQ(counts.repeated, 0);
    EXPECT_EQ(Status().at("monitor"), "held");
    EXPECT_TRUE(StopMonitor(*monitor)) << "the monitor ends normally, no fault";
}

INSTANTIATE_TEST_SUITE_P(Attacks, ScribbleTable,
                         ::testing::Values(ScribbleCase{"RingBytes", "ring"}, ScribbleCase{"HeaderWords", "header"},
                                           ScribbleCase{"MessageArea", "messages"},
                                           ScribbleCase{"MonitorFacts", "facts"},
                                           ScribbleCase{"MessageLockHeld", "lock"}, ScribbleCase{"AllInTurn", "all"}),
                         [](const ::testing::TestParamInfo<ScribbleCase>& i) { return std::string(i.param.name); });

}  // namespace
