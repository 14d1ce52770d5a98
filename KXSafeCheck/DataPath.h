// Where the plug-in finds the files other components of the product write,
// and how it reads them. A process-wide object (see OnceObject); the parsed
// data files it reads are kept per file version (CDataFileCache).
#ifndef KXSAFECHECK_DATAPATH_H
#define KXSAFECHECK_DATAPATH_H

#include <cstdint>
#include <string>

#include "platform/Text.h"

class CDataPath {
public:
    // The machine-wide application data folder (or, when the system cannot
    // name it, the plug-in's own folder) followed by "Halvarn/" and
    // "ReduDiriro/". The sub-folders are created only when the last one is
    // not there as a directory (one lstat otherwise); a failed creation is
    // ignored. Always ends with a separator.
    plat::WString GetDataFolder() const;

    // The path GetDataFolder() gives, without looking at or making folders.
    plat::WString GetDataFolderName() const;

    // The folder of the plug-in library itself, canonical, with a trailing separator.
    plat::WString GetModuleFolder() const;

    // GetDataFolder() followed by the name.
    plat::WString GetDataFilePath(plat::WStringView fileName) const;

    // [enterprise] mid of "Enterprise_GlobalMgr.db", narrow; empty when the
    // machine has no enterprise identifier. Why it is empty is logged at
    // WARN, once each time the cause changes.
    std::string GetEnterpriseMid() const;
    // The same in a data folder the caller already has.
    std::string GetEnterpriseMidIn(const plat::WString& dataFolder) const;
    // The same in the data folder by its name: the folders are looked at
    // (and made, as GetDataFolder does) only when the file is not there, so
    // an ordinary read costs one lstat, that of the file. The folder is set.
    std::string GetEnterpriseMidFound(plat::WString& dataFolder) const;

    // [SafeStatus] UnFixed (default -1) and ScanTime (default "0", at most
    // 259 characters) of "KXNetworkMgr.ini" in the data folder.
    void GetSafeStatusIn(const plat::WString& dataFolder, int32_t& unfixed, plat::WString& scanTime) const;

private:
    // The mid of the file in dataFolder; with folderUnchecked, a missing file
    // has the folders made (dataFolder then is GetDataFolder()'s).
    std::string ReadMid(plat::WString& dataFolder, bool folderUnchecked) const;
};

CDataPath* GetDataPath();

#endif
