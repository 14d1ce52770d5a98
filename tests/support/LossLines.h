// The monitor's loss lines as the tests read them: "<header>: N bytes of
// log text lost (cause)", perhaps followed by ", M more suppressed" (N then
// covers every loss the line stands for).
#ifndef KX_TESTS_SUPPORT_LOSSLINES_H
#define KX_TESTS_SUPPORT_LOSSLINES_H

#include <cstdint>
#include <regex>
#include <string>

namespace kxtest {

struct LossLine {
    uint64_t bytes = 0;  // the amount the line names
    std::string cause;   // the text in parentheses
};

// True, with the amount and cause, when the line is a loss line.
inline bool ParseLossLine(const std::string& line, LossLine* note) {
    static const std::regex kNote(R"(\]: +(\d+) bytes of log text lost \(([^)]*)\))");
    std::smatch m;
    if (!std::regex_search(line, m, kNote)) return false;
    note->bytes = std::stoull(m[1]);
    note->cause = m[2];
    return true;
}

}  // namespace kxtest

#endif
