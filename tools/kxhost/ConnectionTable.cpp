#include "ConnectionTable.h"

#include "HttpConnection.h"

namespace kxhost {

ConnectionTable::Slot ConnectionTable::Add(HttpConnection* connection) {
    return m_list.insert(m_list.end(), connection);
}

void ConnectionTable::Remove(Slot slot) { m_list.erase(slot); }

void ConnectionTable::Touch(Slot slot) { m_list.splice(m_list.end(), m_list, slot); }

HttpConnection* ConnectionTable::OldestIdle() const {
    for (HttpConnection* c : m_list)
        if (c->IsIdle()) return c;
    return nullptr;
}

}  // namespace kxhost
