// The open connections in the order of their last activity, so that at the
// connection cap the one idle longest is closed first. Used from every
// serving thread: each call takes the table's lock.
#ifndef KXHOST_CONNECTIONTABLE_H
#define KXHOST_CONNECTIONTABLE_H

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace kxhost {

class HttpConnection;

class ConnectionTable {
public:
    using Slot = std::list<HttpConnection*>::iterator;

    explicit ConnectionTable(size_t cap) : m_cap(cap) {}

    Slot Add(HttpConnection* connection);
    // True when the table is empty afterwards.
    bool Remove(Slot slot);
    // The connection was active just now: it becomes the last to be closed.
    void Touch(Slot slot);

    bool Full() const;
    bool Empty() const;
    // The connection idle longest (waiting for its client), or null when
    // every connection has a request in flight or is being closed.
    std::shared_ptr<HttpConnection> OldestIdle() const;
    // All of them, for a stop.
    std::vector<std::shared_ptr<HttpConnection>> All() const;

private:
    const size_t m_cap;
    mutable std::mutex m_mutex;
    std::list<HttpConnection*> m_list;  // least recently active first
};

}  // namespace kxhost

#endif
