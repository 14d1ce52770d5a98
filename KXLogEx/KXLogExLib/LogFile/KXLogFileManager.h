// Where the logging library keeps its files and what they are called: the
// log directory (set once per process), names for new log and dump files tied
// to a 32-bit file id, the bound of ten prefixed files, and the age cleanup.
#ifndef KXLOGEX_KXLOGFILEMANAGER_H
#define KXLOGEX_KXLOGFILEMANAGER_H

#include <cstdint>
#include <vector>

#include "platform/CriticalSection.h"
#include "platform/Text.h"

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

    // Full path of a name no file has yet (probing a second at a time, 101
    // candidates at most) and its id; 0 on failure. path holds 260 units.
    FileId CreateLogFileName(const char16_t* extension, char16_t* path);
    // Full path of the file with that id and extension; 1, or 0 on failure.
    int GetLogFileName(FileId id, const char16_t* extension, char16_t* path);
    // Deletes "*.log" files last written more than hours ago (0: 168);
    // returns how many it tried to delete.
    int DeleteTimeoutLogFiles(uint32_t hours);

    plat::WString GetLogDir();

private:
    void DeleteOldestLogFile(plat::WStringView dir);
    // Copies LogDir into path (260 units); false when it is not set or too long.
    bool CopyLogDir(char16_t* path, size_t& length);
    void SetLogDirOnce(const plat::WString& dir);

    plat::CriticalSection m_lock;
    char16_t m_szLogDir[260];
};

}  // namespace KXLOGEX

#endif
