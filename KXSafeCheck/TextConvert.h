// Numbers and narrow text for the report.
#ifndef KXSAFECHECK_TEXTCONVERT_H
#define KXSAFECHECK_TEXTCONVERT_H

#include <cstdint>
#include <string>

#include "platform/Text.h"

// Formatted stream extraction of an unsigned number: white space skipped,
// digits read up to the first non-digit. The variable keeps its value when
// nothing can be extracted.
void StrToUInt32(const char* text, uint32_t& value);
// The same for a signed 64-bit number (an optional sign is accepted).
void StrToInt64(const char* text, int64_t& value);

// Wide text to the thread's narrow code page; null gives an empty text.
std::string ToNarrowText(const char16_t* text);

#endif
