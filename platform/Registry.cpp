/*
 * Answers registry queries from an INI file. RegistryReadValuePath splits a full text into root,
 * key path and value name and hands them to RegistryReadString, which builds the section name and
 * looks the value up. Each read loads its own document, so no state is shared between calls. The
 * caller's buffer is written only on success; failures set the last-error code.
 */
#include "platform/Registry.h"

#include <algorithm>

#include "platform/IniFile.h"
#include "platform/LastError.h"
#include "platform/System.h"

namespace plat {

namespace {

// A key path is at most 259 characters, as on Windows (MAX_PATH less the NUL).
constexpr size_t kMaxKeyPathChars = 259;

}  // namespace

WString GetRegistryFilePath() {
    std::optional<std::string> path = GetSetting("KX_REGISTRY_FILE");
    // Only an absent setting selects the default; an empty one is passed on as an empty path.
    return Utf8ToUtf16(path ? *path : std::string("/etc/halvarn/registry.ini"));
}

bool RegistryReadString(RegRoot root, WStringView keyPath, WStringView valueName, char16_t* buf, size_t cap) {
    if (!buf || cap == 0) {
        SetLastError(KX_ERROR_INVALID_PARAMETER);
        return false;
    }
    IniDocument doc;
    if (!doc.Load(GetRegistryFilePath())) {
        SetLastError(KX_ERROR_FILE_NOT_FOUND);
        return false;
    }
    WString section(root == RegRoot::CurrentUser ? u"HKEY_CURRENT_USER" : u"HKEY_LOCAL_MACHINE");
    // With an empty key path the section is the bare root name, without a backslash.
    if (!keyPath.empty()) {
        section += u'\\';
        section += keyPath;
    }
    std::optional<WString> value = doc.Get(section, valueName);
    if (!value) {
        SetLastError(KX_ERROR_FILE_NOT_FOUND);
        return false;
    }
    // A value is never cut: 9 characters need a cap of at least 10.
    if (value->size() + 1 > cap) {
        SetLastError(KX_ERROR_MORE_DATA);
        return false;
    }
    value->copy(buf, value->size());
    buf[value->size()] = 0;
    return true;
}

bool RegistryReadValuePath(WStringView valuePath, char16_t* buf, size_t cap) {
    static constexpr WStringView kCurrentUser = u"HKEY_CURRENT_USER";
    static constexpr WStringView kLocalMachine = u"HKEY_LOCAL_MACHINE";
    RegRoot root;
    WStringView rest;
    if (valuePath.substr(0, kCurrentUser.size()) == kCurrentUser) {
        root = RegRoot::CurrentUser;
        // For the bare root name, 17 characters long, substr(18) would throw; min gives an empty
        // rest, which is refused below.
        rest = valuePath.substr(std::min(valuePath.size(), kCurrentUser.size() + 1));
    } else if (valuePath.substr(0, kLocalMachine.size()) == kLocalMachine) {
        root = RegRoot::LocalMachine;
        rest = valuePath.substr(std::min(valuePath.size(), kLocalMachine.size() + 1));
    } else {
        SetLastError(KX_ERROR_INVALID_PARAMETER);
        return false;
    }
    size_t slash = rest.rfind(u'\\');
    // slash is also the key path's length: in "SOFTWARE\X\Dir" it is 10. A value directly under
    // the root has no backslash here and is refused.
    if (slash == WStringView::npos || slash > kMaxKeyPathChars) {
        SetLastError(KX_ERROR_INVALID_PARAMETER);
        return false;
    }
    return RegistryReadString(root, rest.substr(0, slash), rest.substr(slash + 1), buf, cap);
}

}  // namespace plat
