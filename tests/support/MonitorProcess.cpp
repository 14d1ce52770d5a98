/*
 * Starts a monitor, checks its first output line, and later stops it with a signal.
 */
#include "support/MonitorProcess.h"

#include <gtest/gtest.h>

namespace kxtest {

std::unique_ptr<HelperProcess> StartMonitor(const std::vector<std::string>& argv, const HelperOptions& options) {
    auto monitor = Spawn(argv, options);
    // EXPECT, unlike ASSERT, lets the function still return the helper.
    EXPECT_EQ(monitor->ReadLine(), "monitor started") << argv.front();
    return monitor;
}

bool StopMonitor(HelperProcess& monitor, int sig, int timeoutMs) {
    monitor.Signal(sig);
    return ExitedWith(monitor.Wait(timeoutMs), 0);
}

}  // namespace kxtest
