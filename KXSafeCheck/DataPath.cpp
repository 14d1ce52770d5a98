#include "KXSafeCheck/DataPath.h"

#include "KXSafeCheck/OnceObject.h"
#include "KXSafeCheck/TextConvert.h"
#include "platform/IniFile.h"
#include "platform/Path.h"
#include "platform/System.h"

namespace {
constexpr uint32_t kValueChars = 260;  // value buffers hold 259 characters and a NUL
}

plat::WString CDataPath::GetDataFolder() const {
    plat::WString folder = plat::PathAddSeparator(plat::GetCommonAppDataFolder(true));
    if (folder.empty()) folder = GetModuleFolder();
    folder += u"Halvarn";
    folder.push_back(plat::kPathSep);
    plat::CreateDirectory(folder);
    folder += u"ReduDiriro";
    folder.push_back(plat::kPathSep);
    plat::CreateDirectory(folder);
    return folder;
}

plat::WString CDataPath::GetModuleFolder() const {
    static const int kAnchor = 0;  // any address inside this library
    plat::WString file = plat::GetModuleFileNameOf(&kAnchor);
    return plat::PathCanonicalize(plat::PathAddSeparator(plat::PathRemoveFileSpec(file)));
}

plat::WString CDataPath::GetDataFilePath(plat::WStringView fileName) const {
    plat::WString path = GetDataFolder();
    path.append(fileName);
    return path;
}

std::string CDataPath::GetEnterpriseMid() const {
    plat::WString mid = plat::GetPrivateProfileText(u"enterprise", u"mid", u"", kValueChars,
                                                    GetDataFilePath(u"Enterprise_GlobalMgr.db"));
    return ToNarrowText(mid.c_str());
}

CDataPath* GetDataPath() { return OnceObject<CDataPath>::Get(); }
