/*
 * Keeps a one-line text record in a folder given as an open descriptor, and reads it back. Save
 * checks that its cached descriptor belongs to that same folder and still has its one name, calls
 * Open if not, and overwrites the text from offset 0. LoadResumeRecord uses a descriptor of its
 * own and parses the same fields in the same order, so the two format strings must change
 * together.
 */
#include "LogFile/ResumeRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "platform/UniqueFd.h"

namespace KXLOGEX {

namespace {

constexpr const char* kRecordName = "KXLogMonitor.resume";

}  // namespace

bool CResumeRecordFile::Open(int dirFd) {
    m_fd.reset();
    struct stat folder {};
    if (::fstat(dirFd, &folder) != 0) return false;
    plat::UniqueFd fd{::openat(dirFd, kRecordName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644)};
    struct stat st {};
    // With a second hard link, a save would also change the file under its other name.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
        // Whatever lies there is not this monitor's record: a fresh one.
        fd.reset();
        ::unlinkat(dirFd, kRecordName, 0);
        // O_EXCL makes this fail if something took the name again after the unlink, instead of
        // opening it.
        fd.reset(::openat(dirFd, kRecordName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd) return false;
    }
    m_fd = std::move(fd);
    m_folderDev = folder.st_dev;
    m_folderIno = folder.st_ino;
    return true;
}

bool CResumeRecordFile::Save(int dirFd, const ResumeRecord& r) {
    if (dirFd < 0) return false;
    // Fixed width, so that each save overwrites the last one whole.
    char text[160];
    // Zero-padded to the widest value of each type, 10 digits for 32 bits and 20 for 64, the text
    // is 122 bytes whatever the values.
    const int n = std::snprintf(text, sizeof(text),
                                "file=%010u drained=%020" PRIu64 " skipped=%020" PRIu64 " abandoned=%020" PRIu64
                                " files=%010u\n",
                                r.dwFileId, r.qwDrained, r.qwSkipped, r.qwAbandoned, r.dwFilesWritten);
    if (n <= 0 || n >= static_cast<int>(sizeof(text))) return false;
    struct stat folder {};
    struct stat st {};
    // A removed record still has a working descriptor, but its link count is 0; without that test
    // saves would go into a file no successor can find.
    const bool same = m_fd && ::fstat(dirFd, &folder) == 0 && folder.st_dev == m_folderDev &&
                      folder.st_ino == m_folderIno && ::fstat(m_fd.get(), &st) == 0 && st.st_nlink == 1;
    const bool opened = !same;
    if (opened && !Open(dirFd)) return false;
    if (::pwrite(m_fd.get(), text, static_cast<size_t>(n), 0) != n) {
        m_fd.reset();  // opened again at the next save
        return false;
    }
    // A file that held something longer (not written by this monitor) ends with the record.
    if (opened && ::ftruncate(m_fd.get(), n) != 0) return false;
    return true;
}

bool LoadResumeRecord(int dirFd, ResumeRecord* pRecord) {
    if (dirFd < 0 || !pRecord) return false;
    char text[160] = {};
    ssize_t got = -1;
    {
        // Without O_NONBLOCK, opening a FIFO at this name would wait for a writer.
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
    // %n sets end only after the five fields matched, so comparing it with got refuses trailing
    // text. Parsing into a local leaves *pRecord untouched on failure.
    if (std::sscanf(text, "file=%" SCNu32 " drained=%" SCNu64 " skipped=%" SCNu64 " abandoned=%" SCNu64 " files=%" SCNu32 "\n%n",
                    &r.dwFileId, &r.qwDrained, &r.qwSkipped, &r.qwAbandoned, &r.dwFilesWritten, &end) != 5 ||
        end != got)
        return false;
    *pRecord = r;
    return true;
}

}  // namespace KXLOGEX
