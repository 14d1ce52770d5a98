// A fixed set of worker threads with a bounded queue of accepted
// connections. When the queue is full the accepting thread waits, so
// excess clients stay in the kernel's listen backlog instead of piling up
// open descriptors and memory in the host.
#ifndef KXHOST_WORKERPOOL_H
#define KXHOST_WORKERPOOL_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace kxhost {

class WorkerPool final : public httplib::TaskQueue {
public:
    WorkerPool(size_t threads, size_t maxQueued);
    ~WorkerPool() override;

    void enqueue(std::function<void()> fn) override;
    // Runs what is queued, then joins the workers.
    void shutdown() override;

private:
    void Work();

    std::mutex m_mutex;
    std::condition_variable m_hasWork;
    std::condition_variable m_hasRoom;
    std::deque<std::function<void()>> m_jobs;
    const size_t m_maxQueued;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

}  // namespace kxhost

#endif
