#include "LogFile/ResumeRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "platform/UniqueFd.h"

namespace KXLOGEX {

namespace {

constexpr const char* kRecordName = "KXLogMonitor.resume";
constexpr const char* kTempName = "KXLogMonitor.resume.new";

}  // namespace

bool SaveResumeRecord(int dirFd, const ResumeRecord& r) {
    if (dirFd < 0) return false;
    char text[160];
    const int n = std::snprintf(text, sizeof(text),
                                "file=%u drained=%" PRIu64 " skipped=%" PRIu64 " abandoned=%" PRIu64 " files=%u\n",
                                r.dwFileId, r.qwDrained, r.qwSkipped, r.qwAbandoned, r.dwFilesWritten);
    if (n <= 0 || n >= static_cast<int>(sizeof(text))) return false;
    ::unlinkat(dirFd, kTempName, 0);  // whatever lies there, never written through
    bool written = false;
    {
        const plat::UniqueFd fd{
            ::openat(dirFd, kTempName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
        if (!fd) return false;
        written = ::write(fd.get(), text, static_cast<size_t>(n)) == n;
    }
    if (!written || ::renameat(dirFd, kTempName, dirFd, kRecordName) != 0) {
        ::unlinkat(dirFd, kTempName, 0);
        return false;
    }
    return true;
}

bool LoadResumeRecord(int dirFd, ResumeRecord* pRecord) {
    if (dirFd < 0 || !pRecord) return false;
    char text[160] = {};
    ssize_t got = -1;
    {
        const plat::UniqueFd fd{::openat(dirFd, kRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        if (!fd) return false;
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size < 160)
            got = ::read(fd.get(), text, sizeof(text) - 1);
    }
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
