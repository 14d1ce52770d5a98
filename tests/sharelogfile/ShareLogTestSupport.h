// Shared pieces of the shared-log-buffer tests: a private object root per
// test, a capture of the diagnostic log, the numbered records the writers
// append and the checker that reassembles them from the ring.
#ifndef TESTS_SHARELOGFILE_SHARELOGTESTSUPPORT_H
#define TESTS_SHARELOGFILE_SHARELOGTESTSUPPORT_H

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ShareLogFile/ShareLogFile.h"
#include "platform/Time.h"
#include "support/DiagCapture.h"

namespace sltest {

using kxtest::DiagCapture;

// Every test gets its own KXLOG_OBJECT_ROOT (inherited by helper processes)
// and a fresh diagnostic capture at the highest level. Memory-backed like
// the default object root, so that touching a page of a section never waits
// for a disk.
class ShareLogTest : public kxtest::DiagObjectRootTest {
protected:
    ShareLogTest() : kxtest::DiagObjectRootTest("/dev/shm/kxsl-test-", "/tmp/kxsl-test-") {}
};

constexpr const char16_t* kPrefix = u"Global\\KXShareLogTest";
constexpr const char* kPrefixUtf8 = "Global\\KXShareLogTest";

// --- numbered records ------------------------------------------------------

// "W<id> <seq> <len>|<payload>\r\n" with a payload that depends on id, seq
// and position, so a torn, shifted or mixed record cannot pass the check.
// Every 500th record fills the largest run one write takes.
inline size_t PayloadLength(unsigned id, unsigned seq) {
    return (seq * 37u + id * 11u) % 180u + 1u;
}
inline char PayloadChar(unsigned id, unsigned seq, size_t i) {
    return static_cast<char>('a' + (id * 7u + seq * 3u + i) % 26u);
}
inline size_t MakeRecord(unsigned id, unsigned seq, char* out, size_t cap) {
    char head[40];
    int h = std::snprintf(head, sizeof(head), "W%u %u ", id, seq);
    size_t payload = PayloadLength(id, seq);
    if (seq % 500u == 499u) payload = KXLOGEX::kShareLogMaxIo - 2 - static_cast<size_t>(h) - 7;
    int h2 = std::snprintf(head + h, sizeof(head) - static_cast<size_t>(h), "%06zu|", payload);
    size_t n = static_cast<size_t>(h + h2);
    if (n + payload + 2 > cap) return 0;
    std::memcpy(out, head, n);
    for (size_t i = 0; i < payload; ++i) out[n + i] = PayloadChar(id, seq, i);
    out[n + payload] = '\r';
    out[n + payload + 1] = '\n';
    return n + payload + 2;
}

// Shared between the test's writers and its reader (a section of its own).
// The reader publishes how far it has read, so writers never overrun text it
// has not read yet. Each writer publishes, around every Write, a lower bound
// of the position it reserves (plus one; 0 when it is not writing).
//
// The reader's bound is conservative (a writer is marked before it
// reserves), so the test only counts chunks past it; what is checked is that
// the buffer's own reads never hand out a byte whose copy is unfinished, even
// when a writer is preempted between its reservation and its copy, and that
// appends and reads lose, tear and mix nothing.
struct RingProgress {
    volatile uint32_t readPos;
    volatile uint32_t inflight[15];
};
constexpr unsigned kMaxWriters = 15;

inline bool GuardedWrite(KXLOGEX::CShareLogFile& log, RingProgress* p, unsigned id, const char* data, uint32_t n) {
    const uint32_t limit = log.GetLogSize() / 2;
    while (log.GetLogEnd() + n - __atomic_load_n(&p->readPos, __ATOMIC_SEQ_CST) > limit) plat::Sleep(1);
    __atomic_store_n(&p->inflight[id], log.GetLogEnd() + 1, __ATOMIC_SEQ_CST);
    const bool ok = log.Write(data, n) == n;
    __atomic_store_n(&p->inflight[id], 0u, __ATOMIC_SEQ_CST);
    return ok;
}

// Below this position no writer can still be copying.
inline uint32_t CopiedBound(KXLOGEX::CShareLogFile& log, RingProgress* p) {
    uint32_t bound = log.GetLogEnd();
    for (unsigned i = 0; i < kMaxWriters; ++i) {
        uint32_t v = __atomic_load_n(&p->inflight[i], __ATOMIC_SEQ_CST);
        if (v && v - 1 < bound) bound = v - 1;
    }
    return bound;
}

// Reassembles the records from the chunks the reader gets and checks that
// each writer's records arrive whole, in order and without a gap.
class RecordChecker {
public:
    explicit RecordChecker(unsigned writers) : m_next(writers, 0) {}

    void Feed(const char* data, size_t n) {
        m_carry.append(data, n);
        size_t pos = 0;
        for (;;) {
            size_t crlf = m_carry.find("\r\n", pos);
            if (crlf == std::string::npos) break;
            CheckLine(m_carry.substr(pos, crlf - pos));
            pos = crlf + 2;
        }
        m_carry.erase(0, pos);
    }
    unsigned Next(unsigned id) const { return m_next[id]; }
    size_t Records() const { return m_records; }
    const std::string& FirstError() const { return m_error; }
    bool Complete(unsigned perWriter) const {
        if (!m_error.empty() || !m_carry.empty()) return false;
        for (unsigned v : m_next)
            if (v != perWriter) return false;
        return true;
    }

private:
    void Fail(const std::string& why, const std::string& line) {
        if (m_error.empty()) m_error = why + ": \"" + line.substr(0, 80) + "\"";
    }
    void CheckLine(const std::string& line) {
        unsigned id = 0, seq = 0;
        size_t payload = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "W%u %u %zu|%n", &id, &seq, &payload, &used) != 3 || used <= 0)
            return Fail("malformed record", line);
        if (id >= m_next.size()) return Fail("unknown writer", line);
        if (line.size() != static_cast<size_t>(used) + payload) return Fail("record of wrong length", line);
        for (size_t i = 0; i < payload; ++i)
            if (line[static_cast<size_t>(used) + i] != PayloadChar(id, seq, i)) return Fail("torn payload", line);
        if (seq != m_next[id]) return Fail("sequence gap (expected " + std::to_string(m_next[id]) + ")", line);
        ++m_next[id];
        ++m_records;
    }

    std::vector<unsigned> m_next;
    std::string m_carry;
    std::string m_error;
    size_t m_records = 0;
};

}  // namespace sltest

#endif
