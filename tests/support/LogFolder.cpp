/*
 * Gathers a folder's log files in name order and turns their bytes into one text, which
 * SplitLines() can then cut into lines.
 */
#include "support/LogFolder.h"

#include <algorithm>
#include <system_error>

#include "support/Files.h"

namespace kxtest {

namespace fs = std::filesystem;

std::vector<fs::path> LogFiles(const fs::path& folder, const std::string& ext) {
    std::vector<fs::path> files;
    // With an error code a missing folder gives an empty loop instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.is_regular_file(ec) && e.path().extension() == ext) files.push_back(e.path());
    // The directory iterator promises no order.
    std::sort(files.begin(), files.end());
    return files;
}

std::string LogBody(const std::string& file) {
    if (file.size() >= 3 && file.compare(0, 3, "\xEF\xBB\xBF") == 0) return file.substr(3);
    return file;
}

std::string AllLogText(const fs::path& folder) {
    std::string all;
    for (const fs::path& f : LogFiles(folder)) all += LogBody(ReadFile(f));
    return all;
}

// "a\r\nb" gives "a" and "b"; "a\r\n" gives only "a", without an empty last line. A lone "\n"
// stays inside its line.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t crlf = text.find("\r\n", start);
        if (crlf == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, crlf - start));
        start = crlf + 2;
    }
    return lines;
}

}  // namespace kxtest
