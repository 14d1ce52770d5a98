// kxlog diag FILE: prints the logging library's diagnostic file (UTF-16LE
// with a byte order mark, lines ending in CR LF) as UTF-8 text.
#ifndef TOOLS_KXLOG_DIAGCOMMAND_H
#define TOOLS_KXLOG_DIAGCOMMAND_H

#include <string>
#include <string_view>

#include "Options.h"

namespace kxlog {

// UTF-16LE bytes (without the byte order mark) as UTF-8, CR LF as LF. An
// unpaired surrogate becomes U+FFFD, a NUL is dropped, a last odd byte is
// ignored: the file wraps and may be cut anywhere.
std::string DiagTextToUtf8(std::string_view utf16le);

// 0; 1 when the file cannot be read or is not a diagnostic file.
int RunDiag(const Options& o);

}  // namespace kxlog

#endif
