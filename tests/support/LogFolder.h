// The rolling log files a monitor writes into a folder, read as the tests
// read them: in name order (the order of a series), without the byte order
// mark, split at CR LF.
#ifndef KX_TESTS_SUPPORT_LOGFOLDER_H
#define KX_TESTS_SUPPORT_LOGFOLDER_H

#include <filesystem>
#include <string>
#include <vector>

namespace kxtest {

// The regular files of the folder with that extension, sorted by name;
// none when the folder does not exist.
std::vector<std::filesystem::path> LogFiles(const std::filesystem::path& folder, const std::string& ext = ".log");

// The text of a log file without its byte order mark.
std::string LogBody(const std::string& file);

// The bodies of all ".log" files of the folder, in name order: a line cut
// at a file's end goes on in the next file.
std::string AllLogText(const std::filesystem::path& folder);

// The lines of a text split at CR LF; a final piece without CR LF is kept.
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace kxtest

#endif
