#include "ShutdownSignals.h"

#include <csignal>
#include <cstdio>
#include <cstring>

namespace kxhost {

namespace {

// SIGUSR1 only wakes the waiting thread when the host ends without a signal.
sigset_t WaitedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    return set;
}

}  // namespace

bool ShutdownSignals::BlockInThisProcess() {
    std::signal(SIGPIPE, SIG_IGN);
    const sigset_t set = WaitedSignals();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

ShutdownSignals::ShutdownSignals(std::function<void()> onStop)
    : m_onStop(std::move(onStop)), m_thread([this] { Wait(); }) {}

ShutdownSignals::~ShutdownSignals() {
    m_ending.store(true);
    if (m_received.load() == 0) pthread_kill(m_thread.native_handle(), SIGUSR1);
    m_thread.join();
}

void ShutdownSignals::Wait() {
    const sigset_t set = WaitedSignals();
    int sig = 0;
    for (;;) {
        if (sigwait(&set, &sig) != 0) continue;
        if (sig != SIGUSR1) break;
        if (m_ending.load()) return;  // a stray SIGUSR1 from outside is not an end
    }
    m_received.store(sig);
    std::fprintf(stderr, "kxhost: %s received, stopping\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    m_onStop();
}

}  // namespace kxhost
