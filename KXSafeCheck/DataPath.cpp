/*
 * Works out the data folder, has it made when needed, and reads two INI-style files in it through
 * one cache each. A report first goes through GetEnterpriseMidFound, which names the folder
 * without looking at it and falls back to GetDataFolder only when the file is missing. The folder
 * it hands back then serves GetSafeStatusIn. The caches and the last logged cause are shared by
 * the whole process.
 */
#include "KXSafeCheck/DataPath.h"

#include <atomic>

#include "KXSafeCheck/DataFileCache.h"
#include "KXSafeCheck/OnceObject.h"
#include "KXSafeCheck/TextConvert.h"
#include "ShareLogger/ShareLogClient.h"
#include "platform/FileSystem.h"
#include "platform/Path.h"
#include "platform/System.h"

namespace {

constexpr uint32_t kValueChars = 260;  // value buffers hold 259 characters and a NUL

// A CDataFileCache remembers a single path, so with one shared object the two files would push
// each other out on each report.
CDataFileCache g_enterpriseFile;
CDataFileCache g_statusFile;

// Why the machine has no enterprise identifier, as last logged.
enum MidCause : int { kMidPresent, kMidNoFile, kMidRefused, kMidNoValue };
std::atomic<int> g_midCause{kMidPresent};

const char* CauseText(int cause) {
    switch (cause) {
        case kMidNoFile: return "the file is missing";
        case kMidRefused: return "not read: a link, FIFO, directory or other non-regular file, or larger than 1 MiB";
        default: return "it has no [enterprise] mid value";
    }
}

void NoteMidCause(int cause, const std::string& file) {
    if (cause == kMidPresent) {
        g_midCause.store(kMidPresent, std::memory_order_relaxed);
        return;
    }
    // The exchange stores the new cause and returns the old one in a single step, so of several
    // threads meeting the same cause only one logs it. A present identifier resets the state
    // above, so missing, present, missing logs twice.
    if (g_midCause.exchange(cause, std::memory_order_relaxed) == cause) return;
    KXLOG(KXLOGEX::LOG_LEVEL_WARN, u"CDataPath::GetEnterpriseMid",
          "no enterprise id, every report answers {\"error\":-1}: %s: %s", file.c_str(), CauseText(cause));
}

}  // namespace

plat::WString CDataPath::GetDataFolderName() const {
    plat::WString base = plat::PathAddSeparator(plat::GetCommonAppDataFolder(false));
    if (base.empty()) base = GetModuleFolder();
    plat::WString folder = base + u"Halvarn";
    folder.push_back(plat::kPathSep);
    folder += u"ReduDiriro";
    folder.push_back(plat::kPathSep);
    return folder;
}

plat::WString CDataPath::GetDataFolder() const {
    const plat::WString common = plat::GetCommonAppDataFolder(false);
    plat::WString base = plat::PathAddSeparator(common);
    if (base.empty()) base = GetModuleFolder();
    plat::WString level = base + u"Halvarn";
    level.push_back(plat::kPathSep);
    plat::WString folder = level + u"ReduDiriro";
    folder.push_back(plat::kPathSep);
    const uint32_t attributes = plat::GetFileAttributes(folder);
    // Something at this path that is not a directory does not count as found and falls through to
    // the creation below.
    if (attributes != plat::INVALID_FILE_ATTRIBUTES && (attributes & plat::FILE_ATTRIBUTE_DIRECTORY)) return folder;
    // Missing: the base folder may be made by the system, then each level.
    if (!common.empty()) plat::GetCommonAppDataFolder(true);
    // The parent comes first, since the second folder is made inside it.
    plat::CreateDirectory(level);
    plat::CreateDirectory(folder);
    return folder;
}

plat::WString CDataPath::GetModuleFolder() const {
    // The address of a static in this library leads the lookup to the library's own file rather
    // than to the host's executable.
    static const int kAnchor = 0;  // any address inside this library
    plat::WString file = plat::GetModuleFileNameOf(&kAnchor);
    return plat::PathCanonicalize(plat::PathAddSeparator(plat::PathRemoveFileSpec(file)));
}

plat::WString CDataPath::GetDataFilePath(plat::WStringView fileName) const {
    plat::WString path = GetDataFolder();
    path.append(fileName);
    return path;
}

std::string CDataPath::GetEnterpriseMid() const { return GetEnterpriseMidIn(GetDataFolder()); }

std::string CDataPath::GetEnterpriseMidIn(const plat::WString& dataFolder) const {
    // A copy, because ReadMid takes the folder by reference; with false it never replaces it.
    plat::WString folder = dataFolder;
    return ReadMid(folder, false);
}

std::string CDataPath::GetEnterpriseMidFound(plat::WString& dataFolder) const {
    dataFolder = GetDataFolderName();
    return ReadMid(dataFolder, true);
}

std::string CDataPath::ReadMid(plat::WString& dataFolder, bool folderUnchecked) const {
    const std::string file = plat::ToSysPath(dataFolder + u"Enterprise_GlobalMgr.db");
    CDataFileCache::Snapshot snap = g_enterpriseFile.Get(file);
    if (folderUnchecked && snap.status == plat::IniFileStatus::kMissing) {
        // The folders are made now, as every report would have made them.
        dataFolder = GetDataFolder();
        // Looks once more after the folders were made; the cause noted below comes from this
        // second result.
        snap = g_enterpriseFile.Get(plat::ToSysPath(dataFolder + u"Enterprise_GlobalMgr.db"));
    }
    // The document is empty unless the status is kOk, so a missing or refused file gives the
    // default empty text here. The status is therefore tested before the empty text, which alone
    // would report each failure as a missing value.
    const plat::WString mid = snap.doc->GetProfileText(u"enterprise", u"mid", u"", kValueChars);
    int cause = kMidPresent;
    if (snap.status == plat::IniFileStatus::kMissing) cause = kMidNoFile;
    else if (snap.status == plat::IniFileStatus::kRefused) cause = kMidRefused;
    else if (mid.empty()) cause = kMidNoValue;
    NoteMidCause(cause, file);
    return ToNarrowText(mid.c_str());
}

// A file that cannot be read looks like one without the values: unfixed becomes -1 and scanTime
// "0".
void CDataPath::GetSafeStatusIn(const plat::WString& dataFolder, int32_t& unfixed, plat::WString& scanTime) const {
    const CDataFileCache::Snapshot snap = g_statusFile.Get(plat::ToSysPath(dataFolder + u"KXNetworkMgr.ini"));
    unfixed = snap.doc->GetProfileInt(u"SafeStatus", u"UnFixed", -1);
    scanTime = snap.doc->GetProfileText(u"SafeStatus", u"ScanTime", u"0", kValueChars);
}

CDataPath* GetDataPath() { return OnceObject<CDataPath>::Get(); }
