// The two text forms of JSON the check response uses. A process-wide object
// without state (see OnceObject).
#ifndef KXSAFECHECK_JSONTEXT_H
#define KXSAFECHECK_JSONTEXT_H

#include <string>

#include <json/value.h>

class CJsonText {
public:
    // Compact text: no white space, one line feed after the value.
    std::string WriteCompact(const Json::Value& value) const;

    // Styled text: members on lines of their own indented three spaces a
    // level, " : " between key and value, "{}" for an empty object, one line
    // feed after the final "}". Strings are written byte for byte: only the
    // quote, the backslash and bytes 0x01-0x1F are escaped (upper-case hex);
    // bytes from 0x80 up are copied unchanged.
    std::string WriteStyled(const Json::Value& value) const;

    // A JSON string literal as both forms write it.
    static void AppendQuoted(std::string& out, const char* begin, const char* end);
};

CJsonText* GetJsonText();

#endif
