// A fixed set of worker threads running the plug-ins' request handlers (the
// signing work), apart from the thread that serves the connections. Each
// connection has at most one request at a worker, so the queue is bounded by
// the connection cap.
#ifndef KXHOST_WORKERPOOL_H
#define KXHOST_WORKERPOOL_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kxhost {

class WorkerPool {
public:
    explicit WorkerPool(size_t threads);
    ~WorkerPool();  // Shutdown()
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a job; jobs start in the order they were queued.
    void Submit(std::function<void()> job);
    // Runs what is queued, then joins the workers.
    void Shutdown();

private:
    void Work();

    std::mutex m_mutex;
    std::condition_variable m_hasWork;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

}  // namespace kxhost

#endif
