/*
 * Counts how often each numbered line of each writer and thread came, and answers from those
 * counts what is missing or repeated. Add() fills a nested sorted map, stream to number to times,
 * which the queries walk. Its order makes FirstRepeated() the lowest by writer, thread and number,
 * not the earliest to arrive. FirstMissing() has text only after a Missing() call has found a gap.
 */
#include "support/SequenceChecker.h"

namespace kxtest {

void SequenceChecker::Add(int writer, int thread, long number) {
    ++m_seen[{writer, thread}][number];
    ++m_lines;
}

void SequenceChecker::AddMalformed(const std::string& line) {
    if (m_malformed++ == 0) m_firstMalformed = line;
}

size_t SequenceChecker::Distinct() const {
    size_t n = 0;
    for (const auto& [stream, numbers] : m_seen) n += numbers.size();
    return n;
}

long SequenceChecker::Times(int writer, int thread, long number) const {
    const auto s = m_seen.find({writer, thread});
    if (s == m_seen.end()) return 0;
    const auto n = s->second.find(number);
    return n == s->second.end() ? 0 : n->second;
}

long SequenceChecker::Highest(int writer, int thread) const {
    const auto s = m_seen.find({writer, thread});
    return s == m_seen.end() || s->second.empty() ? 0 : s->second.rbegin()->first;
}

long SequenceChecker::Missing(int writer, int thread, long last) {
    long found = 0;
    const auto s = m_seen.find({writer, thread});
    // Only numbers from 1 to last count, and each just once: with 2, 5 and 5 seen and last 3,
    // found is 1 and missing is 2.
    if (s != m_seen.end())
        for (auto n = s->second.lower_bound(1); n != s->second.end() && n->first <= last; ++n) ++found;
    const long missing = last > 0 ? last - found : 0;
    // The name is kept from the first call that finds a gap; later calls leave it as it is, even
    // when they ask about a lower stream.
    if (missing > 0 && m_firstMissing.empty())
        for (long n = 1; n <= last; ++n)
            if (Times(writer, thread, n) == 0) {
                m_firstMissing = Name(writer, thread, n);
                break;
            }
    return missing;
}

long SequenceChecker::Missing(int writers, int threads, long last, int firstThread) {
    long missing = 0;
    for (int w = 1; w <= writers; ++w)
        for (int t = firstThread; t < firstThread + threads; ++t) missing += Missing(w, t, last);
    return missing;
}

long SequenceChecker::Repeated() const {
    long repeated = 0;
    for (const auto& [stream, numbers] : m_seen) repeated += Repeated(stream.first, stream.second);
    return repeated;
}

long SequenceChecker::Repeated(int writer, int thread) const {
    long repeated = 0;
    const auto s = m_seen.find({writer, thread});
    // Three arrivals of one number add 2 here.
    if (s != m_seen.end())
        for (const auto& [number, times] : s->second)
            if (times > 1) repeated += times - 1;
    return repeated;
}

std::string SequenceChecker::FirstRepeated() const {
    for (const auto& [stream, numbers] : m_seen)
        for (const auto& [number, times] : numbers)
            if (times > 1) return Name(stream.first, stream.second, number) + " (" + std::to_string(times) + " times)";
    return std::string();
}

std::string SequenceChecker::Name(int writer, int thread, long number) {
    return "writer " + std::to_string(writer) + " thread " + std::to_string(thread) + " line " + std::to_string(number);
}

}  // namespace kxtest
