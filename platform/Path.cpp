/*
 * Edits path texts without asking the file system, so links are not resolved and nothing needs to
 * exist. PathCanonicalize rebuilds the text with '/' throughout; the others keep the separators
 * they find and add '/' only where one is missing.
 */
#include "platform/Path.h"

#include <vector>

namespace plat {

WString PathAddSeparator(WString path) {
    if (!path.empty() && !IsPathSep(path.back())) path.push_back(kPathSep);
    return path;
}

WString PathRemoveFileSpec(WString path) {
    size_t pos = path.find_last_of(u"/\\");
    if (pos == WString::npos) return WString();
    // The separator at index 0 is the root itself; cutting at pos would leave an empty text.
    if (pos == 0) return path.substr(0, 1);
    path.resize(pos);
    return path;
}

WStringView PathFindFileName(WStringView path) {
    size_t pos = path.find_last_of(u"/\\");
    return pos == WStringView::npos ? path : path.substr(pos + 1);
}

WString PathCanonicalize(WStringView path) {
    const bool absolute = !path.empty() && IsPathSep(path.front());
    const bool trailing = !path.empty() && IsPathSep(path.back());
    std::vector<WString> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = i;
        while (j < path.size() && !IsPathSep(path[j])) ++j;
        WString part(path.substr(i, j - i));
        if (part == u"..") {
            // A ".." cancels the last real part. With none left, it is dropped below the root but
            // kept in a relative path: "/a/../../b" gives "/b", "a/../../b" gives "../b".
            if (!parts.empty() && parts.back() != u"..") parts.pop_back();
            else if (!absolute) parts.push_back(part);
        } else if (!part.empty() && part != u".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    WString out;
    if (absolute) out.push_back(kPathSep);
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out.push_back(kPathSep);
        out += parts[k];
    }
    // "a/../" ends up empty; adding a separator then would turn a relative path into the root.
    if (trailing && !out.empty() && !IsPathSep(out.back())) out.push_back(kPathSep);
    return out;
}

WString PathJoin(WStringView dir, WStringView name) {
    WString out(dir);
    if (!out.empty() && !IsPathSep(out.back())) out.push_back(kPathSep);
    size_t k = 0;
    while (k < name.size() && IsPathSep(name[k]) && !out.empty()) ++k;
    out.append(name.substr(k));
    return out;
}

}  // namespace plat
