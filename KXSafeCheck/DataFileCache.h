// One data file of another component, parsed once per version: the parsed
// document is reused while the file's device, inode, size, modification
// and change times stay the same (one lstat per use), and read afresh when the file was
// replaced or rewritten.
#ifndef KXSAFECHECK_DATAFILECACHE_H
#define KXSAFECHECK_DATAFILECACHE_H

#include <memory>
#include <mutex>
#include <string>

#include "platform/IniFile.h"

class CDataFileCache {
public:
    struct Snapshot {
        plat::IniFileStatus status = plat::IniFileStatus::kMissing;
        std::shared_ptr<const plat::IniDocument> doc;  // an empty document unless kOk
    };

    // The file at sysPath as it is now. The lock is held only to look at or
    // swap the cached document, never while the file is read or parsed.
    Snapshot Get(const std::string& sysPath);

private:
    std::mutex m_mutex;
    std::string m_path;
    plat::IniFileStamp m_stamp;
    std::shared_ptr<const plat::IniDocument> m_doc;  // null: nothing cached
};

#endif
