// kxlog show: the log folder's files of one series, oldest first, filtered
// by level, process, time and text, coloured by level on a terminal, and
// with --follow kept open on the newest file and on into the next one.
#ifndef TOOLS_KXLOG_SHOWCOMMAND_H
#define TOOLS_KXLOG_SHOWCOMMAND_H

#include <ctime>
#include <string>
#include <vector>

#include "Options.h"

namespace kxlog {

struct SeriesFile {
    std::string name;      // "WendrixEnterprise_MMDD_hh-mm-ss.log"
    std::time_t created;   // local time the name stands for
    std::time_t dayStart;  // local midnight of that day
};

// The log files of a folder in the order they were started. A name holds
// month and day only; the year is the one of the file's last change, or the
// year before when the name's day lies after that change. Entries that are
// not plain files (links included) are left out. False when the folder
// cannot be read.
bool ListSeries(const std::string& dir, std::vector<SeriesFile>& files, std::string& error);

// kxlog show: 0, 1 when the folder cannot be read, 2 for a bad --since.
int RunShow(const Options& o);

}  // namespace kxlog

#endif
