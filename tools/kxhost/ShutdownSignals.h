// SIGINT and SIGTERM as a shutdown request: the signals are blocked in every
// thread and taken by one waiting thread, which runs the stop action
// outside signal context.
#ifndef KXHOST_SHUTDOWNSIGNALS_H
#define KXHOST_SHUTDOWNSIGNALS_H

#include <pthread.h>

#include <atomic>
#include <functional>
#include <thread>

namespace kxhost {

class ShutdownSignals {
public:
    // Blocks the signals for this thread and every thread started after it;
    // call before any other thread exists. Also ignores SIGPIPE.
    static bool BlockInThisProcess();

    // Starts the waiting thread; onStop runs once, on that thread.
    explicit ShutdownSignals(std::function<void()> onStop);
    // Ends the waiting thread (without running onStop if no signal came).
    ~ShutdownSignals();
    ShutdownSignals(const ShutdownSignals&) = delete;
    ShutdownSignals& operator=(const ShutdownSignals&) = delete;

    // The signal that asked for the stop, 0 when none came.
    int Received() const { return m_received.load(); }

private:
    void Wait();

    std::function<void()> m_onStop;
    std::atomic<int> m_received{0};
    std::atomic<bool> m_ending{false};
    std::thread m_thread;
};

}  // namespace kxhost

#endif
