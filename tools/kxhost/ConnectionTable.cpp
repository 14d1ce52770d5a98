/*
 * Keeps non-owning pointers to the open connections in a list, longest without activity at the
 * front. Add and Touch put a connection at the back, and OldestIdle searches from the front. The
 * slot from Add stays usable until Remove erases it, so Remove must run once per slot.
 */
#include "ConnectionTable.h"

#include "HttpConnection.h"

namespace kxhost {

ConnectionTable::Slot ConnectionTable::Add(HttpConnection* connection) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_list.insert(m_list.end(), connection);
}

bool ConnectionTable::Remove(Slot slot) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_list.erase(slot);
    // Read under the same lock as the erase, so of several threads removing at once, only the one
    // that empties the list gets true.
    return m_list.empty();
}

void ConnectionTable::Touch(Slot slot) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // splice relinks the node without copying it, so the caller's slot stays valid: touching A in
    // A, B, C gives B, C, A.
    m_list.splice(m_list.end(), m_list, slot);
}

bool ConnectionTable::Full() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_list.size() >= m_cap;
}

bool ConnectionTable::Empty() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_list.empty();
}

// A connection leaves the table (under this lock) before it is destroyed, so
// one found here is alive or already unowned: lock() tells which.
std::shared_ptr<HttpConnection> ConnectionTable::OldestIdle() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (HttpConnection* c : m_list)
        if (c->IsIdle())
            if (std::shared_ptr<HttpConnection> owned = c->weak_from_this().lock()) return owned;
    return nullptr;
}

std::vector<std::shared_ptr<HttpConnection>> ConnectionTable::All() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<HttpConnection>> all;
    all.reserve(m_list.size());
    for (HttpConnection* c : m_list)
        if (std::shared_ptr<HttpConnection> owned = c->weak_from_this().lock()) all.push_back(std::move(owned));
    return all;
}

}  // namespace kxhost
