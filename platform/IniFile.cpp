/*
 * Reads, queries, edits and rewrites INI text, and wraps this in profile calls that take a path
 * and work on the file directly. Bytes come in through ReadIniFileBytes and Parse turns them into
 * two parallel lists, the text of the lines and how each was stored; lookups scan the text, edits
 * change both lists, and Serialize joins them again for Save. Because untouched 8-bit lines keep
 * their original bytes, an edit disturbs only the lines it concerns. Save writes a temporary file
 * beside the target and renames it into place, so a reader sees the old file or the new one.
 * Failures are reported through the last-error value, and the write calls use it or the returned
 * status to tell a missing file, which they may create, from a refused one, which they leave
 * alone.
 */
#include "platform/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include "platform/LastError.h"
#include "platform/Path.h"
#include "platform/UniqueFd.h"

namespace plat {

namespace {

constexpr int kTempNameAttempts = 100;  // temporary names tried before giving up
constexpr mode_t kPrivateMode = 0600;    // a replacement, until it has the old file's mode
constexpr mode_t kNewFileMode = 0666;    // a new file: what the umask leaves
constexpr mode_t kAllModeBits = 07777;
constexpr int64_t kNsPerSecond = 1000000000;

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\v' || c == u'\f'; }

// The result is a view into the caller's text, so it is valid only as long as that text is neither
// changed nor freed.
WStringView Trim(WStringView s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Section header name, or nullopt when the line is not a header.
std::optional<WStringView> SectionName(WStringView line) {
    WStringView t = Trim(line);
    if (t.empty() || t.front() != u'[') return std::nullopt;
    // The last bracket closes the name, so "[a]b] x" names the section "a]b" and whatever follows
    // is ignored. A line with "[" but no "]" is no header, and the lookups then treat it as an
    // ordinary entry line.
    size_t close = t.rfind(u']');
    if (close == WStringView::npos) return std::nullopt;
    return Trim(t.substr(1, close - 1));
}

// Device and inode identify the file, while size and times show a change to it. Both times become
// one nanosecond count: 5 s and 7 ns give 5000000007.
IniFileStamp StampOf(const struct stat& st) {
    IniFileStamp s;
    s.dev = static_cast<uint64_t>(st.st_dev);
    s.ino = static_cast<uint64_t>(st.st_ino);
    s.size = static_cast<uint64_t>(st.st_size);
    s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * kNsPerSecond + st.st_mtim.tv_nsec;
    s.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * kNsPerSecond + st.st_ctim.tv_nsec;
    return s;
}

// The status with its last-error code; err, when the status came from one,
// is kept beside the code.
IniFileStatus Fail(IniFileStatus status, int err = 0) {
    SetLastErrorWithErrno(status == IniFileStatus::kMissing ? KX_ERROR_FILE_NOT_FOUND : KX_ERROR_ACCESS_DENIED, err);
    return status;
}

// ENOTDIR counts as missing too, since a path that leads through a non-directory names no file.
// All else, including the ELOOP of a refused link, is kRefused, which keeps the write functions
// from starting a new file over an existing one.
IniFileStatus FailWithErrno(int err) {
    return Fail(err == ENOENT || err == ENOTDIR ? IniFileStatus::kMissing : IniFileStatus::kRefused, err);
}

}  // namespace

// Uses lstat, so a symbolic link is judged as itself and refused, in line with O_NOFOLLOW in
// ReadIniFileBytes. The stamp is written only on success.
IniFileStatus StatIniFile(const std::string& sysPath, IniFileStamp& stamp) {
    struct stat st {};
    if (::lstat(sysPath.c_str(), &st) != 0) return FailWithErrno(errno);
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxIniFileBytes) return Fail(IniFileStatus::kRefused);
    stamp = StampOf(st);
    return IniFileStatus::kOk;
}

// On failure bytes is empty and the stamp is left as it was. The stamp describes the file as fstat
// saw it before the first read.
IniFileStatus ReadIniFileBytes(const std::string& sysPath, std::string& bytes, IniFileStamp* stamp) {
    bytes.clear();
    // O_NONBLOCK: opening a FIFO must not wait for a writer; O_NOFOLLOW: a
    // link planted in place of the file is refused (ELOOP).
    UniqueFd fd(::open(sysPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) return FailWithErrno(errno);
    struct stat st {};
    IniFileStatus status = IniFileStatus::kOk;
    int err = 0;  // the errno of a failed read
    // The checks are made on the open descriptor, so they hold for the very file that is read,
    // even if the name is given to another one meanwhile.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxIniFileBytes) {
        status = IniFileStatus::kRefused;
    } else {
        // Read to the end, one byte past the cap at most: a file that grew
        // beyond it since fstat is refused too.
        bytes.resize(static_cast<size_t>(st.st_size) + 1);
        size_t got = 0;
        for (;;) {
            // A full buffer means the file has grown since fstat. The buffer doubles but stops at
            // one byte past the cap; filling that last byte proves the file too large and ends the
            // loop. An unchanged file of 100 bytes never gets here: its buffer has 101, so the
            // read that reports the end still has room.
            if (got == bytes.size()) {
                if (got > kMaxIniFileBytes) break;
                bytes.resize(std::min<size_t>(bytes.size() * 2, kMaxIniFileBytes + 1));
            }
            const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                status = IniFileStatus::kRefused;
                err = errno;
            }
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got > kMaxIniFileBytes) status = IniFileStatus::kRefused;
        // Cuts off the spare room, so that the caller sees only bytes that were really read.
        bytes.resize(got);
    }
    // Closing comes before Fail, and err already holds the errno of the read, so the close cannot
    // disturb the reported error.
    fd.reset();
    if (status != IniFileStatus::kOk) {
        bytes.clear();
        return Fail(status, err);
    }
    if (stamp) *stamp = StampOf(st);
    return IniFileStatus::kOk;
}

// If the read fails, the document keeps its former content and the last error tells why; callers
// that want an empty document must reset it themselves.
bool IniDocument::Load(WStringView path) {
    std::string bytes;
    if (ReadIniFileBytes(ToSysPath(path), bytes, nullptr) != IniFileStatus::kOk) return false;
    Parse(bytes);
    return true;
}

// Replaces the whole content. The encoding follows from the byte order mark alone, and text
// without one is taken as UTF-8. The mark is not kept in the lines; Serialize writes it again from
// m_encoding.
void IniDocument::Parse(std::string_view bytes) {
    WString text;
    auto b = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    bool eightBit = false;
    if (bytes.size() >= 2 && (b(0) == 0xFF && b(1) == 0xFE)) {
        m_encoding = Encoding::Utf16Le;
        // Takes two bytes per unit, low byte first: 41 00 becomes "A". An odd byte at the end
        // forms no unit and is dropped.
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) text.push_back(static_cast<char16_t>(b(i) | (b(i + 1) << 8)));
    } else if (bytes.size() >= 2 && (b(0) == 0xFE && b(1) == 0xFF)) {
        m_encoding = Encoding::Utf16Be;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) text.push_back(static_cast<char16_t>((b(i) << 8) | b(i + 1)));
    } else if (bytes.size() >= 3 && b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) {
        m_encoding = Encoding::Utf8Bom;
        eightBit = true;
        bytes.remove_prefix(3);
    } else {
        m_encoding = Encoding::Utf8;
        eightBit = true;
    }
    // The two lists share their index: m_sources[i] describes m_lines[i]. Whatever inserts or
    // erases in one must do the same in the other.
    m_lines.clear();
    m_sources.clear();
    // CR and LF are single bytes that never occur inside a UTF-8 sequence, so
    // 8-bit text is split into lines first and each line converted: the same
    // text as converting the whole, with each line's bytes kept for writing.
    auto split = [&](auto&& unit, size_t size, auto&& emit) {
        size_t start = 0;
        for (size_t i = 0; i < size; ++i) {
            if (unit(i) == '\r' || unit(i) == '\n') {
                // Line end codes: 0 none, 1 CR LF, 2 LF, 3 CR. Serialize uses them as an index
                // into kEols, so both places must agree.
                uint8_t eol = unit(i) == '\n' ? 2 : 3;
                const size_t end = i;
                // CR LF counts as one line end, and the extra step skips its LF. "a\r\nb" gives
                // the line "a" with code 1 and then "b" with code 0.
                if (unit(i) == '\r' && i + 1 < size && unit(i + 1) == '\n') {
                    eol = 1;
                    ++i;
                }
                emit(start, end - start, eol);
                start = i + 1;
            }
        }
        // Only a last line without a line end is left over here. Text that ends in a line end gets
        // no empty line after it, so "a\n" is one line and is written back the same.
        if (start < size) emit(start, size - start, 0);
    };
    if (eightBit) {
        split([&](size_t i) { return static_cast<char16_t>(b(i)); }, bytes.size(), [&](size_t from, size_t n, uint8_t eol) {
            m_lines.push_back(Utf8ToUtf16(bytes.substr(from, n)));
            // The raw bytes let Serialize return an untouched line exactly, even one whose bytes
            // are not valid UTF-8 and would not survive the conversion there and back.
            m_sources.push_back(LineSource{std::string(bytes.substr(from, n)), true, eol});
        });
    } else {
        split([&](size_t i) { return text[i]; }, text.size(), [&](size_t from, size_t n, uint8_t eol) {
            m_lines.emplace_back(text, from, n);
            m_sources.push_back(LineSource{std::string(), false, eol});
        });
    }
}

// Only the first section of that name is searched, and its first matching key wins. The value is
// trimmed but keeps its quotes, which GetProfileText removes. An empty text means the key is there
// without a value, nullopt that it is absent.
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
        // Without "=" eq is npos and substr takes the whole line, so a bare word is a key with an
        // empty value.
        WStringView k = Trim(t.substr(0, eq));
        if (!EqualsIgnoreAsciiCase(k, key)) continue;
        if (eq == WStringView::npos) return WString();
        return WString(Trim(t.substr(eq + 1)));
    }
    return std::nullopt;
}

namespace {

// Key of an entry line, as Get matches it; nullopt for blank and comment lines.
std::optional<WStringView> EntryKey(WStringView line) {
    WStringView t = Trim(line);
    if (t.empty() || t.front() == u';') return std::nullopt;
    return Trim(t.substr(0, t.find(u'=')));
}

// A null text has no line end, so optional arguments can be passed unchecked. Writers refuse text
// with a line end because it would be read back as additional lines.
bool HasLineEnd(const char16_t* s) {
    for (; s && *s; ++s)
        if (*s == u'\r' || *s == u'\n') return true;
    return false;
}

// Any encoding other than Utf16Le is written high byte first, so this is for UTF-16 documents
// only. U+4E2D becomes 2D 4E in Utf16Le and 4E 2D in Utf16Be.
void AppendUnit(std::string& out, char16_t c, IniDocument::Encoding e) {
    if (e == IniDocument::Encoding::Utf16Le) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    } else {
        out.push_back(static_cast<char>(c >> 8));
        out.push_back(static_cast<char>(c & 0xFF));
    }
}

}  // namespace

void IniDocument::FindSection(WStringView section, size_t& header, size_t& end) const {
    header = WString::npos;
    end = m_lines.size();
    for (size_t i = 0; i < m_lines.size(); ++i) {
        std::optional<WStringView> name = SectionName(m_lines[i]);
        if (!name) continue;
        if (header != WString::npos) {
            end = i;
            return;
        }
        if (EqualsIgnoreAsciiCase(*name, section)) header = i;
    }
}

// New lines take the first line end found in the document, so an LF file stays an LF file.
uint8_t IniDocument::DefaultEol() const {
    for (const LineSource& src : m_sources)
        if (src.eol) return src.eol;
    return 1;  // CR LF, as Windows writes
}

// A line ending in CR directly before an empty line ending in LF would be written as CR LF and
// read back as a single line end, losing the empty line. Turning the CR into CR LF gives CR LF LF,
// which is two lines again. Insertions and deletions call this for each pair of lines they bring
// together.
void IniDocument::KeepLineApart(size_t first) {
    constexpr uint8_t kCrLf = 1, kLf = 2, kCr = 3;
    if (first + 1 >= m_lines.size()) return;
    if (m_sources[first].eol == kCr && m_lines[first + 1].empty() && m_sources[first + 1].eol == kLf)
        m_sources[first].eol = kCrLf;
}

// The index may equal the line count, which appends. The new line has no raw bytes, so Serialize
// converts its text. Appending "b=2" to a lone "a=1" without a line end gives both lines a CR LF.
void IniDocument::InsertLine(size_t at, WString text) {
    const uint8_t eol = DefaultEol();
    // A last line without a line end gets one when a line follows it.
    if (at == m_lines.size() && at > 0 && m_sources[at - 1].eol == 0) m_sources[at - 1].eol = eol;
    m_lines.insert(m_lines.begin() + static_cast<ptrdiff_t>(at), std::move(text));
    m_sources.insert(m_sources.begin() + static_cast<ptrdiff_t>(at), LineSource{std::string(), false, eol});
    KeepLineApart(at);
    if (at > 0) KeepLineApart(at - 1);
}

// Erases the lines [from, to) from both lists. The line before the gap then meets the one after
// it, so that pair is checked.
void IniDocument::EraseLines(size_t from, size_t to) {
    m_lines.erase(m_lines.begin() + static_cast<ptrdiff_t>(from), m_lines.begin() + static_cast<ptrdiff_t>(to));
    m_sources.erase(m_sources.begin() + static_cast<ptrdiff_t>(from), m_sources.begin() + static_cast<ptrdiff_t>(to));
    if (from > 0) KeepLineApart(from - 1);
}

// Changes the first matching key, the one Get returns, and leaves later duplicates as they are. A
// missing section is appended at the end of the document together with the entry.
void IniDocument::Set(WStringView section, WStringView key, WStringView value) {
    size_t header, end;
    FindSection(section, header, end);
    if (header == WString::npos) {
        WString h = u"[";
        h.append(section);
        h.push_back(u']');
        InsertLine(m_lines.size(), std::move(h));
        WString entry(key);
        entry.push_back(u'=');
        entry.append(value);
        InsertLine(m_lines.size(), std::move(entry));
        return;
    }
    // Remembers where a new key belongs: after the last entry, ahead of blank lines and comments
    // that close the section. With the header at 0, "a=1" at 1, a blank line at 2 and the next
    // header at 3, the new key goes in at 2. A section without entries gets it right below the
    // header.
    size_t lastEntry = header;
    for (size_t i = header + 1; i < end; ++i) {
        std::optional<WStringView> k = EntryKey(m_lines[i]);
        if (!k) continue;
        lastEntry = i;
        if (!EqualsIgnoreAsciiCase(*k, key)) continue;
        // The key view points into m_lines[i], so the new text is built in a separate string
        // before that line is replaced. Spaces around the old key and "=" are not carried over.
        WString entry(*k);  // the stored spelling
        entry.push_back(u'=');
        entry.append(value);
        m_lines[i] = std::move(entry);
        // Without this Serialize would write the old bytes and the new value would be lost. The
        // line end code stays as it was.
        m_sources[i].rawValid = false;
        m_sources[i].raw.clear();
        return;
    }
    WString entry(key);
    entry.push_back(u'=');
    entry.append(value);
    InsertLine(lastEntry + 1, std::move(entry));
}

// Works on the first section of that name only, the one Get reads. It goes from the last line to
// the first, so an erased line does not shift those still to be looked at.
void IniDocument::DeleteKey(WStringView section, WStringView key) {
    size_t header, end;
    FindSection(section, header, end);
    if (header == WString::npos) return;
    // Every match goes, so that no later duplicate shows through.
    for (size_t i = end; i-- > header + 1;) {
        std::optional<WStringView> k = EntryKey(m_lines[i]);
        if (k && EqualsIgnoreAsciiCase(*k, key)) EraseLines(i, i + 1);
    }
}

// Removes every section of that name with its comments and blank lines; otherwise a second one
// would become the first and its keys would show through. Each round erases at least a header, so
// the loop ends.
void IniDocument::DeleteSection(WStringView section) {
    for (;;) {
        size_t header, end;
        FindSection(section, header, end);
        if (header == WString::npos) return;
        EraseLines(header, end);
    }
}

// An 8-bit document that has not been edited comes out byte for byte as it was parsed, which
// WritePrivateProfileKeys relies on to see that nothing changed.
std::string IniDocument::Serialize() const {
    std::string out;
    const bool eightBit = m_encoding == Encoding::Utf8 || m_encoding == Encoding::Utf8Bom;
    switch (m_encoding) {
        case Encoding::Utf8: break;
        case Encoding::Utf8Bom: out.append("\xEF\xBB\xBF"); break;
        case Encoding::Utf16Le: out.append("\xFF\xFE"); break;
        case Encoding::Utf16Be: out.append("\xFE\xFF"); break;
    }
    static const char16_t* const kEols[] = {u"", u"\r\n", u"\n", u"\r"};
    for (size_t i = 0; i < m_lines.size(); ++i) {
        const LineSource& src = m_sources[i];
        WStringView eol = kEols[src.eol < 4 ? src.eol : 1];
        if (eightBit) {
            if (src.rawValid) out.append(src.raw);
            else out.append(Utf16ToUtf8(m_lines[i]));
            for (char16_t c : eol) out.push_back(static_cast<char>(c));
        } else {
            for (char16_t c : m_lines[i]) AppendUnit(out, c, m_encoding);
            for (char16_t c : eol) AppendUnit(out, c, m_encoding);
        }
    }
    return out;
}

bool IniDocument::Save(WStringView path) const {
    const std::string target = ToSysPath(path);
    const size_t slash = target.rfind('/');
    // The temporary file must be in the target's own folder, because rename cannot cross file
    // systems. "a.ini" gives ".", "/a.ini" gives "/" and "/x/a.ini" gives "/x".
    const std::string dir = slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : target.substr(0, slash));
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.empty()) {
        SetLastError(KX_ERROR_INVALID_NAME);
        return false;
    }
    struct stat old {};
    const bool exists = ::lstat(target.c_str(), &old) == 0;
    // Rename would replace a link itself rather than the file it points to, so anything but a
    // regular file is refused.
    if (exists && !S_ISREG(old.st_mode)) {
        SetLastError(KX_ERROR_ACCESS_DENIED);
        return false;
    }

    // The process id keeps the names of different processes apart, the counter those of threads
    // and successive saves in one process, as in ".a.ini.tmp-42-0".
    static std::atomic<uint32_t> s_counter{0};
    std::string temp;
    UniqueFd fd;
    for (int attempt = 0; attempt < kTempNameAttempts && !fd; ++attempt) {
        temp = dir + "/." + base + ".tmp-" + std::to_string(::getpid()) + "-" +
               std::to_string(s_counter.fetch_add(1, std::memory_order_relaxed));
        // Never through a link, never over a file someone else made.
        fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        exists ? kPrivateMode : kNewFileMode));
        // Only a name already taken is worth another try; any other error, such as a folder
        // without write permission, would come back each time.
        if (!fd && errno != EEXIST) break;
    }
    if (!fd) {
        SetLastErrorFromErrno();
        return false;
    }
    const std::string bytes = Serialize();
    bool ok = true;
    // A write may take only part of the data, so the loop goes on from where the last one stopped.
    for (size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    // The order matters: changing the owner can clear the set-user-ID and set-group-ID bits, so
    // the mode is set afterwards. A refused owner change is tolerated and the file then belongs to
    // the writer.
    if (ok && exists) {
        // The new file keeps the old one's permissions and, where allowed, its owner.
        if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
        }
        ::fchmod(fd.get(), old.st_mode & kAllModeBits);
    }
    if (ok && ::fsync(fd.get()) != 0) ok = false;
    // The error is recorded before the close and the unlink below, either of which could overwrite
    // errno.
    if (!ok) SetLastErrorFromErrno();
    fd.reset();
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
        SetLastErrorFromErrno();
        ok = false;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // The folder is not flushed: a crash before it reaches the disk leaves
    // the old file, which is whole too; the one flush above is what keeps a
    // crash from leaving an empty or partial file under the name.
    SetLastError(KX_ERROR_SUCCESS);
    return true;
}

// A null key deletes the whole section, a null value deletes the key, and otherwise the value is
// set. Arguments are checked before the file is opened.
bool WritePrivateProfileString(const char16_t* section, const char16_t* key, const char16_t* value,
                               WStringView path) {
    if (!section || HasLineEnd(section) || HasLineEnd(key) || HasLineEnd(value)) {
        SetLastError(KX_ERROR_INVALID_PARAMETER);
        return false;
    }
    const WStringView sectionName = Trim(section);
    WStringView keyName;
    if (key) {
        keyName = Trim(key);
        // Such keys could not be read back: "a=b" with the value "c" would be stored as "a=b=c"
        // and found as key "a" with the value "b=c". A leading ";" would make the line a comment,
        // and a leading "[" could make it a header.
        if (keyName.find(u'=') != WStringView::npos || (!keyName.empty() && (keyName.front() == u';' || keyName.front() == u'['))) {
            SetLastError(KX_ERROR_INVALID_PARAMETER);
            return false;
        }
    }
    IniDocument doc;
    if (!doc.Load(path)) {
        // Only a missing file is started afresh; one that cannot be read is left alone.
        if (GetLastError() != KX_ERROR_FILE_NOT_FOUND) return false;
        if (!key || !value) {
            SetLastError(KX_ERROR_SUCCESS);
            return true;  // nothing to delete
        }
        doc = IniDocument();
    }
    if (!key) doc.DeleteSection(sectionName);
    else if (!value) doc.DeleteKey(sectionName, keyName);
    else doc.Set(sectionName, keyName, value);
    return doc.Save(path);
}

// Sets several keys of one section with a single read and at most one save. All entries are
// checked first, so a bad one leaves the file untouched. If a key occurs twice, the later value
// stays, as Set replaces the earlier one.
bool WritePrivateProfileKeys(const char16_t* section, const IniKeyValue* entries, size_t count, WStringView path) {
    if (!section || HasLineEnd(section) || (count && !entries)) {
        SetLastError(KX_ERROR_INVALID_PARAMETER);
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        if (!entries[i].key || !entries[i].value || HasLineEnd(entries[i].key) || HasLineEnd(entries[i].value)) {
            SetLastError(KX_ERROR_INVALID_PARAMETER);
            return false;
        }
        const WStringView keyName = Trim(entries[i].key);
        if (keyName.empty() || keyName.find(u'=') != WStringView::npos || keyName.front() == u';' ||
            keyName.front() == u'[') {
            SetLastError(KX_ERROR_INVALID_PARAMETER);
            return false;
        }
    }
    if (count == 0) {
        SetLastError(KX_ERROR_SUCCESS);
        return true;
    }
    std::string bytes;
    IniDocument doc;
    // Reads the bytes itself instead of calling Load, because they are needed again for the
    // comparison below.
    const IniFileStatus status = ReadIniFileBytes(ToSysPath(path), bytes, nullptr);
    if (status == IniFileStatus::kOk) {
        doc.Parse(bytes);
    } else if (status != IniFileStatus::kMissing) {
        return false;  // one that cannot be read is left alone
    }
    const WStringView sectionName = Trim(section);
    for (size_t i = 0; i < count; ++i) doc.Set(sectionName, Trim(entries[i].key), entries[i].value);
    // The comparison is of bytes, not of values: setting "a" to "1" where the file has "a = 1"
    // yields "a=1", which differs and is saved. A missing file is always written.
    if (status == IniFileStatus::kOk && doc.Serialize() == bytes) {
        SetLastError(KX_ERROR_SUCCESS);
        return true;  // the file says so already
    }
    return doc.Save(path);
}

// bufChars counts the terminator as the Windows call does, so 4 cuts "hello" to "hel". One pair of
// matching quotes is removed before the cut, and only from a found value; the default is merely
// trimmed.
WString IniDocument::GetProfileText(WStringView section, WStringView key, WStringView def, uint32_t bufChars) const {
    // Also keeps bufChars - 1 below from wrapping round to a huge length.
    if (bufChars == 0) return WString();
    WString value;
    if (std::optional<WString> found = Get(section, key)) {
        value = std::move(*found);
        if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
    } else {
        value.assign(Trim(def));
    }
    if (value.size() > bufChars - 1) value.resize(bufChars - 1);
    return value;
}

namespace {

// The decimal number a profile value starts with, as GetPrivateProfileIntW reads it.
int32_t ProfileNumber(const WString& text, int32_t def) {
    // Only an empty text gives the default. Text without leading digits gives 0, and "12px" gives
    // 12.
    if (text.empty()) return def;
    const char16_t* p = text.c_str();
    while (*p == u' ' || *p == u'\t') ++p;
    bool negative = false;
    if (*p == u'+' || *p == u'-') negative = (*p++ == u'-');
    // Unsigned arithmetic makes an overlong number wrap instead of overflowing a signed one:
    // "4294967295" becomes -1. The string's terminator ends the scan.
    uint32_t v = 0;
    while (*p >= u'0' && *p <= u'9') v = v * 10 + static_cast<uint32_t>(*p++ - u'0');
    return static_cast<int32_t>(negative ? 0u - v : v);
}

constexpr uint32_t kIntChars = 30;  // the buffer GetPrivateProfileIntW reads a number into

}  // namespace

// The empty default makes a missing key look like an empty value, and ProfileNumber answers both
// with def.
int32_t IniDocument::GetProfileInt(WStringView section, WStringView key, int32_t def) const {
    return ProfileNumber(GetProfileText(section, key, u"", kIntChars), def);
}

uint32_t GetPrivateProfileString(WStringView section, WStringView key, WStringView def,
                                 char16_t* buf, uint32_t size, WStringView path) {
    if (!buf || size == 0) return 0;
    IniDocument doc;  // a missing or refused file reads as an empty one: the default
    if (!doc.Load(path)) doc = IniDocument();
    const WString value = doc.GetProfileText(section, key, def, size);
    // GetProfileText returns at most size - 1 characters, so the terminator written at buf[n]
    // always fits. The returned count leaves it out.
    const uint32_t n = static_cast<uint32_t>(value.size());
    value.copy(buf, n);
    buf[n] = 0;
    return n;
}

WString GetPrivateProfileText(WStringView section, WStringView key, WStringView def,
                              uint32_t bufChars, WStringView path) {
    IniDocument doc;
    if (!doc.Load(path)) doc = IniDocument();
    return doc.GetProfileText(section, key, def, bufChars);
}

// Reads and parses the file on each call; for several values from one file, a loaded IniDocument
// with GetProfileInt gives the same results from one read.
int32_t GetPrivateProfileInt(WStringView section, WStringView key, int32_t def, WStringView path) {
    return ProfileNumber(GetPrivateProfileText(section, key, u"", kIntChars, path), def);
}

}  // namespace plat
