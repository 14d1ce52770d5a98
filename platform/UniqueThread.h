// A thread handle from BeginThread with one owner: released (CloseThread)
// when the owner goes or is given another, so that no exit path has to do it
// by hand. Releasing does not wait: a thread that still runs goes on and
// frees its own object when it ends; wait with WaitThread(get(), ...) first
// where the thread must be over. Move-only; null is "no thread".
#ifndef PLATFORM_UNIQUETHREAD_H
#define PLATFORM_UNIQUETHREAD_H

#include "platform/Thread.h"

namespace plat {

class UniqueThread {
public:
    UniqueThread() noexcept = default;
    explicit UniqueThread(THREAD thread) noexcept : m_thread(thread) {}
    UniqueThread(UniqueThread&& other) noexcept : m_thread(other.release()) {}
    UniqueThread& operator=(UniqueThread&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueThread(const UniqueThread&) = delete;
    UniqueThread& operator=(const UniqueThread&) = delete;
    ~UniqueThread() { reset(); }

    THREAD get() const noexcept { return m_thread; }
    explicit operator bool() const noexcept { return m_thread != nullptr; }

    // Gives the handle up without releasing it.
    THREAD release() noexcept {
        THREAD t = m_thread;
        m_thread = nullptr;
        return t;
    }

    // Releases the handle held, if any, and owns thread instead.
    // (CloseThread leaves the last-error code as it was.)
    void reset(THREAD thread = nullptr) noexcept {
        if (m_thread && m_thread != thread) CloseThread(m_thread);
        m_thread = thread;
    }

private:
    THREAD m_thread = nullptr;
};

}  // namespace plat

#endif
