#include "LogFile/ResumeRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "platform/Text.h"

namespace KXLOGEX {

namespace {

constexpr const char* kRecordName = "KXLogMonitor.resume";

std::string RecordPath(const char16_t* pszDir, const char* pszSuffix) {
    std::string dir = plat::Utf16ToUtf8(pszDir ? pszDir : u"");
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + kRecordName + pszSuffix;
}

}  // namespace

bool SaveResumeRecord(const char16_t* pszDir, const ResumeRecord& r) {
    if (!pszDir || !*pszDir) return false;
    char text[160];
    const int n = std::snprintf(text, sizeof(text),
                                "file=%u drained=%" PRIu64 " skipped=%" PRIu64 " abandoned=%" PRIu64 " files=%u\n",
                                r.dwFileId, r.qwDrained, r.qwSkipped, r.qwAbandoned, r.dwFilesWritten);
    if (n <= 0 || n >= static_cast<int>(sizeof(text))) return false;
    const std::string temp = RecordPath(pszDir, ".new");
    const std::string path = RecordPath(pszDir, "");
    ::unlink(temp.c_str());  // whatever lies there, never written through
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = ::write(fd, text, static_cast<size_t>(n)) == n;
    ::close(fd);
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool LoadResumeRecord(const char16_t* pszDir, ResumeRecord* pRecord) {
    if (!pszDir || !*pszDir || !pRecord) return false;
    const std::string path = RecordPath(pszDir, "");
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    char text[160] = {};
    ssize_t got = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size < 160)
        got = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (got <= 0) return false;
    text[got] = 0;
    ResumeRecord r;
    int end = 0;
    if (std::sscanf(text, "file=%" SCNu32 " drained=%" SCNu64 " skipped=%" SCNu64 " abandoned=%" SCNu64 " files=%" SCNu32 "\n%n",
                    &r.dwFileId, &r.qwDrained, &r.qwSkipped, &r.qwAbandoned, &r.dwFilesWritten, &end) != 5 ||
        end != got)
        return false;
    *pRecord = r;
    return true;
}

}  // namespace KXLOGEX
