// Log text bound for an operator's terminal: what any process wrote into a
// line must not reach the terminal as a control sequence (a title change,
// a cursor move, a cleared screen). Control characters, DEL, the C1 controls
// and bytes that are not UTF-8 are written as "\xHH" (C1 as "\u00HH"); TAB
// and the line break stay.
#ifndef TOOLS_KXLOG_TERMINALTEXT_H
#define TOOLS_KXLOG_TERMINALTEXT_H

#include <string>
#include <string_view>

namespace kxlog {

// Appends text to out with every control escaped; "\n" and a "\r" right
// before it are kept when keepLineBreaks.
void AppendForTerminal(std::string_view text, bool keepLineBreaks, std::string& out);

}  // namespace kxlog

#endif
