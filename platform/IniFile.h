// INI files with the semantics of the original platform's profile functions.
//
// Written here rather than taken from a Debian INI library: none of them reads
// UTF-16LE files with a byte-order mark, matches section and key names
// without regard to case, and cuts values to a caller's buffer the way the
// profile functions do. The document model keeps every line as read, so that
// writing a value can leave the rest of the file untouched.
#ifndef PLATFORM_INIFILE_H
#define PLATFORM_INIFILE_H

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/Text.h"

namespace plat {

class IniDocument {
public:
    enum class Encoding { Utf8, Utf8Bom, Utf16Le, Utf16Be };

    // Reads and parses a file. False when it cannot be opened or read.
    bool Load(WStringView path);
    // Parses file bytes (with or without a byte-order mark).
    void Parse(std::string_view bytes);

    // The value of a key: leading and trailing white space removed. Section
    // and key names match without regard to ASCII case; the first match wins.
    std::optional<WString> Get(WStringView section, WStringView key) const;

    Encoding encoding() const { return m_encoding; }
    const std::vector<WString>& lines() const { return m_lines; }

private:
    Encoding m_encoding = Encoding::Utf8;
    std::vector<WString> m_lines;  // raw text of each line, without line ends
};

// GetPrivateProfileStringW: copies the value (or the default when the file,
// section or key is missing) into buf, cut to size - 1 characters and
// terminated; a value enclosed in matching quotes loses them. Returns the
// number of characters copied, without the terminator.
uint32_t GetPrivateProfileString(WStringView section, WStringView key, WStringView def,
                                 char16_t* buf, uint32_t size, WStringView path);

// The same read returning the text; bufChars is the size of the buffer the
// caller would have used (the value is cut to bufChars - 1 characters).
WString GetPrivateProfileText(WStringView section, WStringView key, WStringView def,
                              uint32_t bufChars, WStringView path);

// GetPrivateProfileIntW: the default when the file, section or key is missing
// or the value is empty; else the decimal number the value starts with
// (leading white space and a sign accepted, 0 when there are no digits).
int32_t GetPrivateProfileInt(WStringView section, WStringView key, int32_t def, WStringView path);

}  // namespace plat

#endif
