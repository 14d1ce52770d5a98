// The one checker of numbered lines: writers (and their threads) number
// their lines 1, 2, 3 ...; whatever the format, each line found is added
// here, and the checker says what is missing and what came twice.
#ifndef KX_TESTS_SUPPORT_SEQUENCECHECKER_H
#define KX_TESTS_SUPPORT_SEQUENCECHECKER_H

#include <map>
#include <string>
#include <utility>

namespace kxtest {

class SequenceChecker {
public:
    // One numbered line of a writer's thread (writers without threads use 0).
    void Add(int writer, int thread, long number);
    // A line that should have been numbered but is not whole or well formed.
    void AddMalformed(const std::string& line);

    long Lines() const { return m_lines; }                    // numbered lines added
    size_t Distinct() const;                                  // different numbered lines
    long Malformed() const { return m_malformed; }
    const std::string& FirstMalformed() const { return m_firstMalformed; }

    // How often that line came.
    long Times(int writer, int thread, long number) const;
    // The highest number of the stream; 0 when none came.
    long Highest(int writer, int thread) const;
    // How many of the numbers 1..last of the stream never came; the first
    // of them all is kept for FirstMissing().
    long Missing(int writer, int thread, long last);
    // The same over writers 1..writers, each with threads
    // firstThread..firstThread+threads-1, numbers 1..last.
    long Missing(int writers, int threads, long last, int firstThread);
    const std::string& FirstMissing() const { return m_firstMissing; }
    // Arrivals beyond the first, of all streams or of one.
    long Repeated() const;
    long Repeated(int writer, int thread) const;
    // The first line that came more than once ("" when none did).
    std::string FirstRepeated() const;

private:
    using Stream = std::pair<int, int>;
    static std::string Name(int writer, int thread, long number);

    std::map<Stream, std::map<long, long>> m_seen;  // stream -> number -> times
    long m_lines = 0;
    long m_malformed = 0;
    std::string m_firstMalformed;
    std::string m_firstMissing;
};

}  // namespace kxtest

#endif
