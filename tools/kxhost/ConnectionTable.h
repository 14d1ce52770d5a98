// The open connections in the order of their last activity, so that at the
// connection cap the one idle longest is closed first.
#ifndef KXHOST_CONNECTIONTABLE_H
#define KXHOST_CONNECTIONTABLE_H

#include <cstddef>
#include <list>
#include <vector>

namespace kxhost {

class HttpConnection;

class ConnectionTable {
public:
    using Slot = std::list<HttpConnection*>::iterator;

    explicit ConnectionTable(size_t cap) : m_cap(cap) {}

    Slot Add(HttpConnection* connection);
    void Remove(Slot slot);
    // The connection was active just now: it becomes the last to be closed.
    void Touch(Slot slot);

    bool Full() const { return m_list.size() >= m_cap; }
    bool Empty() const { return m_list.empty(); }
    size_t Size() const { return m_list.size(); }
    // The connection idle longest (waiting for its client), or null when all are busy.
    HttpConnection* OldestIdle() const;
    // All of them, for a stop.
    std::vector<HttpConnection*> All() const { return {m_list.begin(), m_list.end()}; }

private:
    const size_t m_cap;
    std::list<HttpConnection*> m_list;  // least recently active first
};

}  // namespace kxhost

#endif
