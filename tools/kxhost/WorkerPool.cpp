/*
 * A fixed set of threads runs Work(), taking jobs from a mutex-guarded queue that Submit() fills
 * and Shutdown() lets run empty before joining.
 */
#include "WorkerPool.h"

namespace kxhost {

WorkerPool::WorkerPool(size_t threads) {
    m_threads.reserve(threads);
    for (size_t i = 0; i < threads; ++i) m_threads.emplace_back([this] { Work(); });
}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::Submit(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_hasWork.notify_one();
}

void WorkerPool::Shutdown() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A repeated call, such as the destructor's after an explicit Shutdown(), finds nothing
        // left to join.
        if (m_stopping && m_threads.empty()) return;
        m_stopping = true;
    }
    m_hasWork.notify_all();
    // Joined without the lock, since workers need it to drain the queue.
    for (std::thread& t : m_threads) t.join();
    m_threads.clear();
}

void WorkerPool::Work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_hasWork.wait(lock, [this] { return !m_jobs.empty() || m_stopping; });
            if (m_jobs.empty()) return;  // stopping and drained
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // Run unlocked, so other workers can dequeue meanwhile.
        job();
    }
}

}  // namespace kxhost
