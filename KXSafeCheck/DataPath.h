// Where the plug-in finds the files other components of the product write,
// and how it reads the enterprise identifier. A process-wide object without
// state (see OnceObject); every call works on locals and repeats its steps.
#ifndef KXSAFECHECK_DATAPATH_H
#define KXSAFECHECK_DATAPATH_H

#include <string>

#include "platform/Text.h"

class CDataPath {
public:
    // The machine-wide application data folder (or, when the system cannot
    // name it, the plug-in's own folder) followed by "Halvarn/" and
    // "ReduDiriro/"; both sub-folders are created when missing, and a failed
    // creation is ignored. Always ends with a separator.
    plat::WString GetDataFolder() const;

    // The folder of the plug-in library itself, canonical, with a trailing separator.
    plat::WString GetModuleFolder() const;

    // GetDataFolder() followed by the name.
    plat::WString GetDataFilePath(plat::WStringView fileName) const;

    // [enterprise] mid of "Enterprise_GlobalMgr.db", narrow; empty when the
    // machine has no enterprise identifier.
    std::string GetEnterpriseMid() const;
};

CDataPath* GetDataPath();

#endif
