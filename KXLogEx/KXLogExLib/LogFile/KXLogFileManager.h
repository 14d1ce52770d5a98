// Where the logging library keeps its files and what they are called: the
// log directory (set once per process), names for new log and dump files tied
// to a 32-bit file id, the bound of ten prefixed files, and the age cleanup.
#ifndef KXLOGEX_KXLOGFILEMANAGER_H
#define KXLOGEX_KXLOGFILEMANAGER_H

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/CriticalSection.h"
#include "platform/File.h"
#include "platform/LogFileIo.h"
#include "platform/Text.h"
#include "platform/UniqueFd.h"

namespace KXLOGEX {

// Local time packed as month (bits 28-31), day (23-27) and seconds since
// midnight (0-19). Never 0 when valid.
typedef uint32_t FileId;

struct FileIdFields {
    uint32_t month, day, hour, minute, second;
};

FileId PackFileId(const FileIdFields& f);
FileIdFields UnpackFileId(FileId id);

// The folder name derived from a logger prefix: after its first separator, up
// to the first "{", without ":,\/ ;?", at most 31 characters.
plat::WString GetLogFolderName(plat::WStringView prefix);

// The plain files of a directory, in file-system order. False when the
// directory is not given or does not exist.
bool EnumDirFiles(plat::WStringView dir, std::vector<plat::WString>& names);

class CKXLogFileManager {
public:
    static CKXLogFileManager* Instance();

    CKXLogFileManager();
    ~CKXLogFileManager();

    // LogDir from the user's temporary directory and the prefix's folder name.
    int Init(plat::WStringView prefix);
    // LogDir from [Default] SavePath of "KXLogEx.ini" in the logger directory.
    int InitByLoggerDir(plat::WStringView loggerDir);

    // Full path of a name no file has yet and its id (the current second); 0
    // on failure. path holds 260 units. The first name of a second is
    // "WendrixEnterprise_MMDD_hh-mm-ss.<ext>"; later ones in the same second
    // get "_0001" to "_9999" before the dot, so names sort (ordinally) in
    // the order they were handed out and never name a later second. A log
    // folder that has gone is made again, as configured.
    FileId CreateLogFileName(const char16_t* extension, char16_t* path);
    // Full path of the file with that id and extension: the newest existing
    // name of that second (the plain one when there is none); 1, or 0 on
    // failure.
    int GetLogFileName(FileId id, const char16_t* extension, char16_t* path);
    // Deletes "*.log" files last written more than hours ago (0: 168);
    // returns how many it tried to delete.
    int DeleteTimeoutLogFiles(uint32_t hours);

    plat::WString GetLogDir();

    // The log folder is held open from the moment it was checked; every
    // file of the folder is made, probed, listed and deleted through that
    // descriptor, so a rename of the folder and a link planted at its path
    // redirect nothing. Each new name checks the path again: a different
    // folder there is taken only when it passes the same checks.

    // A descriptor of the held folder for the caller to own; empty when
    // LogDir is not set or the folder could not be held.
    plat::UniqueFd HeldFolder();
    // Opens a file named by this manager: a path in LogDir by its name in
    // the held folder, any other path as it is. INVALID_FILE_HANDLE on
    // failure (last error 5 when LogDir's folder is not held).
    plat::FileHandle OpenLogFile(const char16_t* path, plat::LogFileOpenMode mode);
    // lstat(2) of a file named by this manager, a path in LogDir by its name
    // in the held folder: 0, or the errno of the failure.
    int StatLogFile(const char16_t* path, struct stat* facts);
    // Deletes a file named by this manager, in the held folder for a path in
    // LogDir.
    bool DeleteLogFile(const char16_t* path);
    // The three above on the process-wide manager, for the log file writer;
    // the path as it is once the manager has gone (at exit).
    static plat::FileHandle OpenNamedFile(const char16_t* path, plat::LogFileOpenMode mode);
    static int StatNamedFile(const char16_t* path, struct stat* facts);
    static bool DeleteNamedFile(const char16_t* path);
    // For writers that take a path (the dump writer): a path in LogDir
    // rewritten to reach the held folder through keep, which the caller
    // holds while it uses the path; any other path unchanged.
    plat::WString HeldFolderPath(const char16_t* path, plat::UniqueFd& keep);

    // Keeping the folder at ten prefixed files is left to a thread of its
    // own from now on (the monitor's choice: deleting a large file takes
    // longer than a roll may); until then, and in processes that never ask,
    // the oldest file goes before each new name. Idempotent.
    bool StartRetentionThread();
    // Ends the thread (after the work it was given) and goes back to
    // deleting before each new name.
    void StopRetentionThread();
    // Waits until the thread has done the work it was given (tests); true
    // when it did within the time.
    bool WaitRetentionIdle(uint32_t dwMilliseconds);

    // What retention deleted in this process so far, for a note.
    struct RetentionTotals {
        uint64_t qwFiles = 0;
        uint64_t qwBytes = 0;
        plat::WString lastName;  // the newest file deleted
    };
    RetentionTotals GetRetentionTotals();

private:
    // Deletes the oldest prefixed files until fewer than dwKeep remain
    // (keep counts a name just handed out as present); returns how many went.
    uint32_t DeleteOldestLogFiles(int dirFd, size_t dwKeep, const plat::WString& justNamed);
    void DeleteOldestLogFile(int dirFd);
    // Deletes one file of the folder and counts it in the totals.
    bool DeleteRetained(int dirFd, const plat::WString& name);
    // The folder for a new name: the held one while the path still leads
    // to it; a folder now at the path (made again when nothing is there)
    // when it passes the checks; else still the held one, with one ERROR
    // line, as long as it exists. Empty when there is none.
    plat::UniqueFd FolderForNewName();
    // The name behind LogDir when path is LogDir plus a plain name.
    bool NameInLogDir(const char16_t* path, plat::WString& name);
    void RetentionThreadMain();
    // Copies LogDir into path (260 units); false when it is not set or too long.
    bool CopyLogDir(char16_t* path, size_t& length);
    void SetLogDirOnce(const plat::WString& dir, plat::UniqueFd folder);

    plat::CriticalSection m_lock;
    char16_t m_szLogDir[260];
    plat::UniqueFd m_folder;      // the checked log folder (under m_lock)
    bool m_folderRefused = false;  // the path leads elsewhere, said once (under m_lock)
    // The last name handed out (under m_lock): the next one of the same
    // second and extension goes on from its number without probing again.
    FileId m_lastId = 0;
    uint32_t m_lastIndex = 0;
    plat::WString m_lastExt;

    std::mutex m_retentionMutex;
    std::condition_variable m_retentionCv;
    std::thread m_retentionThread;
    bool m_retentionRun = false;
    uint64_t m_retentionAsked = 0;  // requests made
    uint64_t m_retentionDone = 0;   // requests done
    plat::WString m_retentionJustNamed;
    RetentionTotals m_retentionTotals;
};

}  // namespace KXLOGEX

#endif
