// Starting and stopping a monitor process ("kxlog monitor" or a monitor
// helper) that announces itself with the line "monitor started".
#ifndef KX_TESTS_SUPPORT_MONITORPROCESS_H
#define KX_TESTS_SUPPORT_MONITORPROCESS_H

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "support/HelperProcess.h"

namespace kxtest {

// The monitor from its full command line once it has said "monitor
// started"; another first line (or none in time) fails the running test.
std::unique_ptr<HelperProcess> StartMonitor(const std::vector<std::string>& argv, const HelperOptions& options = {});

// Signals the monitor and waits: true when it ended by itself with exit code 0.
bool StopMonitor(HelperProcess& monitor, int sig = SIGTERM, int timeoutMs = kWaitMs);

}  // namespace kxtest

#endif
