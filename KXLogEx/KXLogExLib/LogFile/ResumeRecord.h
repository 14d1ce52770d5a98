// What a monitor's successor needs when the shared log buffer is gone: the
// buffer lives only as long as some process maps it, so a monitor killed
// while no writer runs takes its published facts (the file to continue, the
// status totals) with it. The monitor therefore also keeps them in a small
// record in the log folder, "KXLogMonitor.resume"; a monitor that finds a
// buffer with no facts in it (made anew) takes them up from there.
//
// The folder is the product's own, but the record is read as any file there
// is: bounded, no link followed, every value a claim.
#ifndef KXLOGEX_LOGFILE_RESUMERECORD_H
#define KXLOGEX_LOGFILE_RESUMERECORD_H

#include <sys/types.h>

#include <cstdint>

#include "platform/UniqueFd.h"

namespace KXLOGEX {

struct ResumeRecord {
    uint32_t dwFileId = 0;  // the log file being filled, 0 none
    uint64_t qwDrained = 0;
    uint64_t qwSkipped = 0;
    uint64_t qwAbandoned = 0;
    uint32_t dwFilesWritten = 0;
    bool operator==(const ResumeRecord&) const = default;
};

// The record as the monitor writes it: kept open between saves, each save
// one write of a fixed-width text in place (a fast series saves one record a
// file, and a create and a rename each time cost the drain more than the
// file's own text). Opened, through the log folder held open as dirFd, so
// that a link planted at the folder's path redirects nothing; opened again
// when that folder is another one or the record was removed. A file at the
// record's name that is not a plain file of this user's with one name is
// replaced.
class CResumeRecordFile {
public:
    // False when it cannot be written.
    bool Save(int dirFd, const ResumeRecord& record);

private:
    bool Open(int dirFd);

    plat::UniqueFd m_fd;
    dev_t m_folderDev = 0;
    ino_t m_folderIno = 0;
};
// Reads it from the folder held as dirFd; false when there is none or it is
// not well formed.
bool LoadResumeRecord(int dirFd, ResumeRecord* pRecord);

}  // namespace KXLOGEX

#endif
