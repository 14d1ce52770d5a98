// INI files with the semantics of the Windows profile functions.
//
// Written here rather than taken from a Debian INI library: none of them reads
// UTF-16LE files with a byte-order mark, matches section and key names
// without regard to case, and cuts values to a caller's buffer the way the
// profile functions do. The document model keeps every line as read (for
// 8-bit files the very bytes, with each line's own line end), so that writing
// a value leaves the rest of the file untouched.
#ifndef PLATFORM_INIFILE_H
#define PLATFORM_INIFILE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Text.h"

namespace plat {

// INI files are written by other components and users: a reader opens them
// without blocking (a FIFO), without following a link, only as regular files,
// and reads at most this many bytes (far beyond any real INI file).
inline constexpr uint64_t kMaxIniFileBytes = 1024 * 1024;

// What identifies one version of a file: a replaced or rewritten file differs
// in device and inode, size or modification time.
struct IniFileStamp {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t size = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;  // an in-place rewrite with its mtime put back still moves it
    bool operator==(const IniFileStamp&) const = default;
};

enum class IniFileStatus {
    kOk,       // a regular file, read whole
    kMissing,  // no such file or folder
    kRefused,  // a link, FIFO, device, directory, larger than kMaxIniFileBytes, or unreadable
};

// The file's stamp without opening it (lstat: a link is refused, not followed).
IniFileStatus StatIniFile(const std::string& sysPath, IniFileStamp& stamp);

// Reads the whole file the way every INI reader here does (see
// kMaxIniFileBytes); stamp, when given, is that of the bytes read. Sets the
// last error: FILE_NOT_FOUND for kMissing, ACCESS_DENIED for kRefused.
IniFileStatus ReadIniFileBytes(const std::string& sysPath, std::string& bytes, IniFileStamp* stamp);

class IniDocument {
public:
    enum class Encoding { Utf8, Utf8Bom, Utf16Le, Utf16Be };

    // Reads (ReadIniFileBytes) and parses a file. False when it is missing
    // (last error FILE_NOT_FOUND) or refused (ACCESS_DENIED).
    bool Load(WStringView path);
    // Parses file bytes (with or without a byte-order mark).
    void Parse(std::string_view bytes);

    // The value of a key: leading and trailing white space removed. Section
    // and key names match without regard to ASCII case; the first match wins.
    std::optional<WString> Get(WStringView section, WStringView key) const;

    // GetPrivateProfileString's answer from this document: the value without
    // matching enclosing quotes, or the default (trimmed), cut to bufChars - 1.
    WString GetProfileText(WStringView section, WStringView key, WStringView def, uint32_t bufChars) const;
    // GetPrivateProfileInt's answer from this document.
    int32_t GetProfileInt(WStringView section, WStringView key, int32_t def) const;

    // Edits act on the first matching section, as Get reads it.
    // Sets key=value: replaces the key's line (keeping the stored key's
    // spelling) or adds the line after the section's last entry; a missing
    // section is added at the end.
    void Set(WStringView section, WStringView key, WStringView value);
    // Removes the key's line; nothing when section or key is missing.
    void DeleteKey(WStringView section, WStringView key);
    // Removes the section header and every line up to the next section.
    void DeleteSection(WStringView section);

    // The file bytes in the document's encoding.
    std::string Serialize() const;
    // Replaces the file atomically: a temporary file in the same directory,
    // flushed once, renamed over the old one (whose permission bits it
    // takes), so a reader sees the old or the new file, never a part, also
    // after a crash (which may leave the old one). A link or other non-file
    // at the path is refused, never followed. False (last error set) on
    // failure, leaving the old file as it was.
    bool Save(WStringView path) const;

    Encoding encoding() const { return m_encoding; }
    void set_encoding(Encoding e) { m_encoding = e; }
    const std::vector<WString>& lines() const { return m_lines; }

private:
    struct LineSource {
        std::string raw;  // the line's bytes as read (8-bit encodings), without its end
        bool rawValid = false;
        uint8_t eol = 0;  // 0 none (last line), 1 CR LF, 2 LF, 3 CR
    };
    void InsertLine(size_t at, WString text);
    void EraseLines(size_t from, size_t to);
    // [header, end) of the first matching section; header npos when missing.
    void FindSection(WStringView section, size_t& header, size_t& end) const;
    uint8_t DefaultEol() const;
    // A line ending in a lone CR followed by an empty line ending in LF would
    // read back as one CR LF and lose the empty line: that CR becomes CR LF.
    void KeepLineApart(size_t first);

    Encoding m_encoding = Encoding::Utf8;
    std::vector<WString> m_lines;  // raw text of each line, without line ends
    std::vector<LineSource> m_sources;  // parallel to m_lines
};

// WritePrivateProfileStringW: sets a value (value null deletes the key; key
// null deletes the section), creating the file, section or key when missing
// and keeping every other line, comment and the file's encoding. A new file
// is UTF-8 without a byte-order mark with CR LF line ends. The file is
// replaced atomically. Section, key and value must not contain line ends
// (they would turn into other lines); a key must not contain '=' or start with
// '[' or ';'. Returns false (last error set) on failure.
bool WritePrivateProfileString(const char16_t* section, const char16_t* key, const char16_t* value,
                               WStringView path);

// One key of a section write-back.
struct IniKeyValue {
    const char16_t* key;
    const char16_t* value;
};

// Sets several keys of one section, in the given order, as that many calls of
// WritePrivateProfileString would, but in one atomic rewrite of the file: a
// reader sees all of them or none. When the file already reads exactly so
// (every key with that value, nothing else changed), it is left untouched:
// no rewrite, no flush. Returns false (last error set) on failure, leaving
// the old file as it was.
bool WritePrivateProfileKeys(const char16_t* section, const IniKeyValue* entries, size_t count, WStringView path);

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
