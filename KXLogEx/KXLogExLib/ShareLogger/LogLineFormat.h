// How a statement becomes one log line: the header in its six forms, the
// message with its error texts, the statement key, and the write of the line
// into the shared buffer as UTF-8 ending in CR LF.
#ifndef KXLOGEX_LOGLINEFORMAT_H
#define KXLOGEX_LOGLINEFORMAT_H

#include <cstdint>

#include "LogTypes/LogRecord.h"

namespace KXLOGEX {

class CKXLogCtrl;
class CShareLogFile;

constexpr int32_t kFormatFaultCode = static_cast<int32_t>(0x8000FFFFu);
constexpr int kLineBufferChars = 4096;  // the line buffer on the caller's stack
constexpr int kLineCapacity = 4094;     // what the formatter may use; CR LF always fit
constexpr int kUtf8Bytes = 12288;       // a line's UTF-8 bytes, CR LF included

// Header and message for the statement into buffer (capacity characters,
// terminator included); returns the characters written. errorCell starts at
// 0 for a statement and is shared by both formatting passes: the run-time
// error number of a failed format, or 0x8000FFFF after an unreadable argument.
int FormatLine(const LogContext& ctx, uint32_t triggerBits, const CKXLogCtrl& ctrl, char16_t* buffer, int capacity,
               int32_t& errorCell);

// The line of a statement with a narrow format, straight into the UTF-8
// bytes the shared buffer takes (kUtf8Bytes), with its line breaks marked and
// one CR LF: the same bytes WriteLine writes for FormatLine's line without
// trigger bits. -1 when the line needs the wide way: a wide format, a
// header text that is not ASCII or was cut, or a failed format (the wide way
// then writes the error text).
int FormatLineUtf8(const LogContext& ctx, const CKXLogCtrl& ctrl, char* bytes);

// The line (length in characters) as UTF-8 with one CR LF into the shared
// buffer; bytes written, 0 when nothing was.
uint32_t WriteLine(CShareLogFile& shareFile, const char16_t* line, int length);

// Keeps a line's own text from starting a line of its own in the shared log:
// in the UTF-8 bytes[0, length) each line break (CR LF, a lone CR or LF) is
// followed by a TAB, the continuation mark syslog daemons use, and each zero
// byte (U+0000) becomes U+2400 "\xE2\x90\x80" (readers take a zero for a
// line still being written). In place; returns the new length, cut to fit
// capacity bytes (a text of n UTF-16 units never needs more than 3 n).
int MarkLineBreaks(char* bytes, int length, int capacity);

// The part of a wide text after the last unit that is a or b (the whole
// text when there is none). Reads eight units at a time, never past the page
// of the terminator.
const char16_t* AfterLastOf(const char16_t* text, char16_t a, char16_t b);

// The statement's 32-bit key from its file name (case-folded) and format.
uint32_t StatementKey(const LogRecord& record);

// The executable's file name, filled once per process.
const char16_t* ExeFileName();

}  // namespace KXLOGEX

#endif
