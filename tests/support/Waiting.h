// Waiting for a condition of the file system or of another process with a
// bound: across these process boundaries there is no event to wait for.
#ifndef KX_TESTS_SUPPORT_WAITING_H
#define KX_TESTS_SUPPORT_WAITING_H

#include <chrono>
#include <functional>
#include <thread>

namespace kxtest {

// Generous: the tests run on a loaded two-core machine, under sanitizers too.
constexpr int kWaitMs = 60000;

// Polls until the condition holds; false when it still does not at the end.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = kWaitMs, int pollMs = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return true;
}

// Milliseconds left until the deadline (for poll()), 0 once it has passed.
inline int MsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

inline void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace kxtest

#endif
