#include "ShowCommand.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include "KXLogMonitor/MonitorStatus.h"
#include "LogFile/KXLogFileManager.h"
#include "LogTypes/LogLevel.h"
#include "LineFields.h"
#include "LogLineFilter.h"
#include "TerminalText.h"
#include "LoggerAccess.h"
#include "platform/Text.h"
#include "platform/UniqueFd.h"

namespace kxlog {

namespace {

constexpr char kPrefix[] = "WendrixEnterprise_";
constexpr size_t kPrefixLength = sizeof kPrefix - 1;
// A logger line is at most 12288 bytes; anything longer is cut here.
constexpr size_t kMaxLineBytes = 65536;
constexpr unsigned kFollowPollMs = 200;
constexpr int kSecondsPerDay = 86400;
// A time of day more than this far below the line before starts a new day.
constexpr int kDayChangeSeconds = 3600;

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

volatile sig_atomic_t g_stopShow = 0;
void OnShowStop(int) { g_stopShow = 1; }

bool TwoDigits(const std::string& s, size_t at, int& v) {
    if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
    v = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return true;
}

// "WendrixEnterprise_MMDD_hh-mm-ss.log": the five fields; the hour may pass
// 23 where the name was moved on by a second past midnight.
bool ParseSeriesName(const std::string& name, int& month, int& day, int& hour, int& minute, int& second) {
    if (name.size() != kPrefixLength + 17 || name.compare(0, kPrefixLength, kPrefix) != 0) return false;
    const size_t p = kPrefixLength;
    if (name[p + 4] != '_' || name[p + 7] != '-' || name[p + 10] != '-' || name.compare(p + 13, 4, ".log") != 0)
        return false;
    if (!TwoDigits(name, p, month) || !TwoDigits(name, p + 2, day) || !TwoDigits(name, p + 5, hour) ||
        !TwoDigits(name, p + 8, minute) || !TwoDigits(name, p + 11, second))
        return false;
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && minute < 60 && second < 60;
}

std::time_t LocalTime(int year, int month, int day, int secondOfDay) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_sec = secondOfDay;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

const char* LevelColour(int level) {
    switch (level) {
        case KXLOGEX::LOG_LEVEL_FATAL: return "\033[1;31m";
        case KXLOGEX::LOG_LEVEL_ERROR: return "\033[31m";
        case KXLOGEX::LOG_LEVEL_WARN: return "\033[33m";
        case KXLOGEX::LOG_LEVEL_TRACE:
        case KXLOGEX::LOG_LEVEL_DEBUG: return "\033[2m";
        default: return nullptr;
    }
}

// Reads one file of the series from an offset on, line by line, and prints
// what passes. Keeps the state a following reader needs between calls.
class SeriesReader {
public:
    SeriesReader(const ShowFilter& filter, bool colour, bool terminal, bool json)
        : m_filter(filter), m_colour(colour), m_terminal(terminal), m_json(json) {}

    // Starts on a file; its lines are dated from its name's day on.
    void Start(int dirFd, const SeriesFile& file) {
        Finish();
        m_file = file;
        m_fd.reset(::openat(dirFd, file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (m_fd && (::fstat(m_fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) m_fd.reset();
        if (!m_fd) std::fprintf(stderr, "kxlog show: cannot open %s: %s\n", file.name.c_str(), std::strerror(errno));
        m_offset = 0;
        m_dayOffset = 0;
        m_lastSecond = -1;
        m_pass = !Filtering();
        m_level = 0;
        m_partial.clear();
        m_cutting = false;
    }

    // Prints what the file holds beyond what was read; at its end a line
    // without its line break is kept back for the next call, or printed
    // when `final`. A file that got shorter was started anew: read again.
    void ReadMore(bool final) {
        if (!m_fd) return;
        struct stat st {};
        if (::fstat(m_fd.get(), &st) == 0 && static_cast<uint64_t>(st.st_size) < m_offset) {
            m_offset = 0;
            m_partial.clear();
            m_cutting = false;
        }
        char buf[65536];
        for (;;) {
            const ssize_t n = ::pread(m_fd.get(), buf, sizeof buf, static_cast<off_t>(m_offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            size_t from = 0;
            if (m_offset == 0 && n >= 3 && std::memcmp(buf, "\xEF\xBB\xBF", 3) == 0) from = 3;
            m_offset += static_cast<uint64_t>(n);
            Feed(buf + from, static_cast<size_t>(n) - from);
        }
        if (final && !m_partial.empty()) {
            Line(m_partial);
            m_partial.clear();
        }
        // The lines that go with a record come in the same write as its
        // header: a record is complete at the end of what was read.
        FlushRecord();
        std::fflush(stdout);
    }

    void Finish() {
        if (m_fd) ReadMore(true);
        m_fd.reset();
    }

    ~SeriesReader() { Finish(); }

    const std::string& Name() const { return m_file.name; }

private:
    bool Filtering() const { return m_filter.maxLevel || m_filter.pid || m_filter.since || !m_filter.grep.empty(); }

    void Feed(const char* p, size_t n) {
        while (n) {
            const void* nl = std::memchr(p, '\n', n);
            const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - p) : n;
            if (!m_cutting) {
                const size_t room = kMaxLineBytes - m_partial.size();
                m_partial.append(p, take < room ? take : room);
                if (take > room) m_cutting = true;
            }
            if (!nl) return;
            Line(m_partial);
            m_partial.clear();
            m_cutting = false;
            p += take + 1;
            n -= take + 1;
        }
    }

    void Line(std::string& line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (const std::optional<LogLineHeader> h = ParseLogLineHeader(line)) {
            // Lines come in the order they were logged: a time of day far
            // below the one before means the day changed.
            if (m_lastSecond >= 0 && h->secondOfDay + kDayChangeSeconds < m_lastSecond) ++m_dayOffset;
            m_lastSecond = h->secondOfDay;
            const std::time_t when = m_file.dayStart + static_cast<std::time_t>(m_dayOffset) * kSecondsPerDay + h->secondOfDay;
            m_pass = LinePasses(m_filter, *h, when, line);
            m_level = h->level;
        }
        if (m_json) {
            JsonLine(line);
            return;
        }
        if (!m_pass) return;
        const char* colour = m_colour ? LevelColour(m_level) : nullptr;
        if (colour) std::fputs(colour, stdout);
        if (m_terminal) {
            m_escaped.clear();
            AppendForTerminal(line, false, m_escaped);
            std::fwrite(m_escaped.data(), 1, m_escaped.size(), stdout);
        } else {
            std::fwrite(line.data(), 1, line.size(), stdout);
        }
        if (colour) std::fputs("\033[0m", stdout);
        std::fputc('\n', stdout);
    }

    // --json: a line with a header starts a record, a line without one is
    // added to the record's message.
    void JsonLine(const std::string& line) {
        if (std::optional<LineFields> fields = ParseLineFields(line)) {
            FlushRecord();
            if (!m_pass) return;
            m_record = std::move(fields);
            const std::time_t day = m_file.dayStart + static_cast<std::time_t>(m_dayOffset) * kSecondsPerDay;
            m_recordTime = Rfc3339Time(day, m_record->secondOfDay, m_record->millisecond);
            return;
        }
        if (m_record) {
            // A continuation line carries its line's marker TAB first.
            m_record->msg += '\n';
            m_record->msg.append(line, !line.empty() && line.front() == '\t' ? 1 : 0, std::string::npos);
        } else if (m_pass) {
            // Text before the first header of a file (a file cut by a roll).
            LineFields orphan;
            orphan.msg = line;
            const std::string text = LineFieldsToJson(orphan, std::string(), m_file.name);
            std::fwrite(text.data(), 1, text.size(), stdout);
        }
    }

    void FlushRecord() {
        if (!m_record) return;
        const std::string text = LineFieldsToJson(*m_record, m_recordTime, m_file.name);
        std::fwrite(text.data(), 1, text.size(), stdout);
        m_record.reset();
    }

    ShowFilter m_filter;
    bool m_colour;
    bool m_terminal;  // control characters are escaped
    bool m_json;
    std::optional<LineFields> m_record;  // --json: the record being collected
    std::string m_recordTime;
    std::string m_escaped;
    SeriesFile m_file{};
    plat::UniqueFd m_fd;
    uint64_t m_offset = 0;
    int m_dayOffset = 0;
    int m_lastSecond = -1;
    bool m_pass = true;
    int m_level = 0;
    std::string m_partial;
    bool m_cutting = false;
};

// A folder the working monitor names (a claim of a block every user may
// write) is read only when it belongs to root, to this user or to the
// service's user and no one else may write into it.
bool TrustedPublishedFolder(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH))) return false;
    if (st.st_uid == 0 || st.st_uid == ::geteuid()) return true;
    const passwd* service = ::getpwnam("kxlog");
    return service && service->pw_uid == st.st_uid;
}

// The log folder: --logdir, else the one the working monitor publishes,
// else the one a monitor of this logger would use here (SavePath of
// "KXLogEx.ini", else the service's or the temporary folder).
std::string ShowFolder(const Options& o) {
    if (!o.logDir.empty()) return o.logDir;
    KXLOGEX::CKXLogFileManager* files = KXLOGEX::CKXLogFileManager::Instance();
    if (!files->InitByLoggerDir(LoggerDirOf(o))) files->Init(LoggerNameOf(o));
    if (KXLOGEX::CShareLogger* logger = OpenLogger(o)) {
        KXLOGEX::MonitorFactsSnapshot snapshot;
        if (KXLOGEX::ReadMonitorFacts(*logger, &snapshot) && snapshot.bPlace && TrustedPublishedFolder(snapshot.logDir))
            return snapshot.logDir;
    }
    return plat::Utf16ToUtf8(files->GetLogDir());
}

}  // namespace

bool ListSeries(const std::string& dir, std::vector<SeriesFile>& files, std::string& error) {
    files.clear();
    plat::UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) {
        error = "cannot open " + dir + ": " + std::strerror(errno);
        return false;
    }
    const std::unique_ptr<DIR, DirCloser> d(::fdopendir(dirFd.get()));
    if (!d) {
        error = "cannot read " + dir + ": " + std::strerror(errno);
        return false;
    }
    dirFd.release();  // the stream owns it now
    while (const dirent* e = ::readdir(d.get())) {
        const std::string name = e->d_name;
        // Later files of the same second carry "_0001" to "_9999" before
        // the extension; their name order is their creation order.
        std::string plain = name;
        if (plain.size() == kPrefixLength + 22 && plain[kPrefixLength + 13] == '_' &&
            std::all_of(plain.begin() + kPrefixLength + 14, plain.begin() + kPrefixLength + 18,
                        [](char c) { return c >= '0' && c <= '9'; }))
            plain.erase(kPrefixLength + 13, 5);
        int month, day, hour, minute, second;
        if (!ParseSeriesName(plain, month, day, hour, minute, second)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(d.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        std::tm changed{};
        const std::time_t mtime = st.st_mtime;
        localtime_r(&mtime, &changed);
        int year = changed.tm_year + 1900;
        if (month > changed.tm_mon + 1 || (month == changed.tm_mon + 1 && day > changed.tm_mday)) --year;
        SeriesFile f;
        f.name = name;
        f.dayStart = LocalTime(year, month, day, 0);
        f.created = LocalTime(year, month, day, hour * 3600 + minute * 60 + second);
        files.push_back(f);
    }
    std::sort(files.begin(), files.end(), [](const SeriesFile& a, const SeriesFile& b) {
        return a.created != b.created ? a.created < b.created : a.name < b.name;
    });
    return true;
}

int RunShow(const Options& o) {
    ShowFilter filter;
    if (o.hasLevel) filter.maxLevel = o.level;
    if (o.hasPid) filter.pid = o.pid;
    filter.grep = o.grep;
    if (!o.since.empty()) {
        std::time_t since = 0;
        if (!ParseSinceTime(o.since, std::time(nullptr), since)) {
            std::fprintf(stderr,
                         "kxlog show: bad --since %s (YYYY-MM-DD hh:mm[:ss], hh:mm[:ss] or an age like 10m, 2h, 1d)\n",
                         o.since.c_str());
            return 2;
        }
        filter.since = since;
    }
    if (o.follow) {
        struct sigaction sa {};
        sa.sa_handler = &OnShowStop;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    }
    const std::string dir = ShowFolder(o);
    const char* noColour = std::getenv("NO_COLOR");
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    const bool colour = terminal && !o.json && !(noColour && *noColour);

    std::vector<SeriesFile> files;
    std::string error;
    if (dir.empty() || !ListSeries(dir, files, error)) {
        std::fprintf(stderr, "kxlog show: %s\n", dir.empty() ? "no log folder" : error.c_str());
        return 1;
    }
    const plat::UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) {
        std::fprintf(stderr, "kxlog show: cannot open %s: %s\n", dir.c_str(), std::strerror(errno));
        return 1;
    }
    SeriesReader reader(filter, colour, terminal, o.json);
    if (files.empty() && !o.follow) std::fprintf(stderr, "kxlog show: no WendrixEnterprise_*.log files in %s\n", dir.c_str());
    // Files started before --since hold nothing newer only when the next
    // file started before it too.
    size_t first = 0;
    if (filter.since)
        while (first + 1 < files.size() && files[first + 1].created <= *filter.since) ++first;
    // Files are told apart by name: a name's date moves with the file's last
    // change (the year is taken from it), so the order is taken afresh from
    // every listing and only names not yet started are read.
    std::set<std::string> started;
    for (const SeriesFile& f : files) started.insert(f.name);
    bool reading = false;
    for (size_t i = first; i < files.size(); ++i) {
        reader.Start(dirFd.get(), files[i]);
        reading = true;
        reader.ReadMore(!o.follow || i + 1 < files.size());
    }
    while (o.follow && !g_stopShow) {
        ::usleep(kFollowPollMs * 1000);
        if (reading) reader.ReadMore(false);
        // A newer file of the series: finish this one and go on there.
        std::vector<SeriesFile> now;
        if (!ListSeries(dir, now, error)) continue;
        // The current file gone (cleaned up): every name not yet started is newer.
        bool afterCurrent = !reading || std::none_of(now.begin(), now.end(), [&](const SeriesFile& f) {
            return f.name == reader.Name();
        });
        for (const SeriesFile& f : now) {
            if (reading && f.name == reader.Name()) afterCurrent = true;
            if (!afterCurrent || started.count(f.name)) continue;
            started.insert(f.name);
            reader.Start(dirFd.get(), f);  // finishes the one before
            reading = true;
            reader.ReadMore(false);
        }
    }
    reader.Finish();
    return 0;
}

}  // namespace kxlog
