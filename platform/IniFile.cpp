#include "platform/IniFile.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/LastError.h"
#include "platform/Path.h"

namespace plat {

namespace {

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\v' || c == u'\f'; }

WStringView Trim(WStringView s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

bool ReadWholeFile(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0) {
            SetLastErrorFromErrno();
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// Section header name, or nullopt when the line is not a header.
std::optional<WStringView> SectionName(WStringView line) {
    WStringView t = Trim(line);
    if (t.empty() || t.front() != u'[') return std::nullopt;
    size_t close = t.rfind(u']');
    if (close == WStringView::npos) return std::nullopt;
    return Trim(t.substr(1, close - 1));
}

}  // namespace

bool IniDocument::Load(WStringView path) {
    std::string bytes;
    if (!ReadWholeFile(ToSysPath(path), bytes)) return false;
    Parse(bytes);
    return true;
}

void IniDocument::Parse(std::string_view bytes) {
    WString text;
    auto b = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() >= 2 && (b(0) == 0xFF && b(1) == 0xFE)) {
        m_encoding = Encoding::Utf16Le;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) text.push_back(static_cast<char16_t>(b(i) | (b(i + 1) << 8)));
    } else if (bytes.size() >= 2 && (b(0) == 0xFE && b(1) == 0xFF)) {
        m_encoding = Encoding::Utf16Be;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) text.push_back(static_cast<char16_t>((b(i) << 8) | b(i + 1)));
    } else if (bytes.size() >= 3 && b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) {
        m_encoding = Encoding::Utf8Bom;
        text = Utf8ToUtf16(bytes.substr(3));
    } else {
        m_encoding = Encoding::Utf8;
        text = Utf8ToUtf16(bytes);
    }
    m_lines.clear();
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'\r' || text[i] == u'\n') {
            m_lines.emplace_back(text, start, i - start);
            if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
            start = i + 1;
        }
    }
    if (start < text.size()) m_lines.emplace_back(text, start, WString::npos);
}

std::optional<WString> IniDocument::Get(WStringView section, WStringView key) const {
    bool inSection = false;
    for (const WString& line : m_lines) {
        if (std::optional<WStringView> name = SectionName(line)) {
            if (inSection) return std::nullopt;  // the first matching section ended
            inSection = EqualsIgnoreAsciiCase(*name, section);
            continue;
        }
        if (!inSection) continue;
        WStringView t = Trim(line);
        if (t.empty() || t.front() == u';') continue;
        size_t eq = t.find(u'=');
        WStringView k = Trim(t.substr(0, eq));
        if (!EqualsIgnoreAsciiCase(k, key)) continue;
        if (eq == WStringView::npos) return WString();
        return WString(Trim(t.substr(eq + 1)));
    }
    return std::nullopt;
}

uint32_t GetPrivateProfileString(WStringView section, WStringView key, WStringView def,
                                 char16_t* buf, uint32_t size, WStringView path) {
    if (!buf || size == 0) return 0;
    WString value;
    IniDocument doc;
    std::optional<WString> found;
    if (doc.Load(path)) found = doc.Get(section, key);
    if (found) {
        value = std::move(*found);
        if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
    } else {
        value.assign(Trim(def));
    }
    uint32_t n = static_cast<uint32_t>(value.size() < size - 1 ? value.size() : size - 1);
    value.copy(buf, n);
    buf[n] = 0;
    return n;
}

WString GetPrivateProfileText(WStringView section, WStringView key, WStringView def,
                              uint32_t bufChars, WStringView path) {
    if (bufChars == 0) return WString();
    WString buf(bufChars, u'\0');
    uint32_t n = GetPrivateProfileString(section, key, def, buf.data(), bufChars, path);
    buf.resize(n);
    return buf;
}

int32_t GetPrivateProfileInt(WStringView section, WStringView key, int32_t def, WStringView path) {
    char16_t buf[30];
    if (GetPrivateProfileString(section, key, u"", buf, 30, path) == 0) return def;
    const char16_t* p = buf;
    while (*p == u' ' || *p == u'\t') ++p;
    bool negative = false;
    if (*p == u'+' || *p == u'-') negative = (*p++ == u'-');
    uint32_t v = 0;
    while (*p >= u'0' && *p <= u'9') v = v * 10 + static_cast<uint32_t>(*p++ - u'0');
    return static_cast<int32_t>(negative ? 0u - v : v);
}

}  // namespace plat
