#include "LogFile/KXLogFileManager.h"

#include <cstdio>
#include <cstring>

#include "DiagLog.h"
#include "LogUtils/LogUtils.h"
#include "platform/FileSystem.h"
#include "platform/IniFile.h"
#include "platform/LastError.h"
#include "platform/OwnDirectory.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "platform/ServiceDirs.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "platform/Time.h"

namespace KXLOGEX {

namespace {

constexpr size_t kPathUnits = 260;
constexpr char16_t kPrefix[] = u"WendrixEnterprise_";
constexpr size_t kPrefixLength = sizeof(kPrefix) / sizeof(kPrefix[0]) - 1;
constexpr uint32_t kLockSpinCount = 4000;    // every critical section of the library
constexpr size_t kMaxTempPathChars = 228;    // room left for the folder name and the file name
constexpr size_t kMaxFolderNameChars = 31;
constexpr int kNameProbes = 100;             // later seconds tried after the first name
constexpr size_t kKeptFiles = 10;            // prefixed files kept before the oldest goes
constexpr uint32_t kDefaultKeepHours = 168;  // a week
constexpr uint64_t kTicksPerHour = 36000000000ULL;  // 100-nanosecond units

// The file id: seconds of the day in bits 0-19, day in bits 23-27, month from bit 28.
constexpr uint32_t kSecondsPerHour = 3600, kSecondsPerMinute = 60, kMinutesPerHour = 60;
constexpr uint32_t kDayShift = 23, kMonthShift = 28, kDaysPerMonthField = 32;
constexpr uint32_t kDayMask = 31u, kSecondsMask = 0xFFFFFu;

// Appends "WendrixEnterprise_MMDD_hh-mm-ss.<ext>" behind the directory in
// path, cut to the room left in the 260-unit buffer.
void AppendFileName(char16_t* path, size_t dirLength, const FileIdFields& f, const char16_t* extension) {
    char digits[48];
    std::snprintf(digits, sizeof(digits), "%02u%02u_%02u-%02u-%02u.", f.month, f.day, f.hour, f.minute, f.second);
    plat::WString name(kPrefix);
    for (const char* p = digits; *p; ++p) name.push_back(static_cast<char16_t>(*p));
    if (extension) name.append(extension);
    plat::CopyWString(path + dirLength, kPathUnits - dirLength, name);
}

bool EndsWithSeparator(plat::WStringView s) { return !s.empty() && plat::IsPathSep(s.back()); }

// Whether the folder may hold the library's files: created when missing
// (create), never a link, owned by this user and writable by no one else.
// The descriptor is not kept: once checked, the folder is this user's, and
// no one else can swap it in a parent that is sticky or only ours to write.
bool UsableFolder(const plat::WString& dir, bool create) { return plat::CheckOwnDirectory(dir, create); }

}  // namespace

FileId PackFileId(const FileIdFields& f) {
    return (f.hour * kSecondsPerHour + f.minute * kSecondsPerMinute + f.second) |
           ((f.month * kDaysPerMonthField + f.day) << kDayShift);
}

FileIdFields UnpackFileId(FileId id) {
    FileIdFields f;
    f.month = id >> kMonthShift;
    f.day = (id >> kDayShift) & kDayMask;
    const uint32_t s = id & kSecondsMask;
    f.hour = s / kSecondsPerHour;
    f.minute = (s / kSecondsPerMinute) % kMinutesPerHour;
    f.second = s % kSecondsPerMinute;
    return f;
}

plat::WString GetLogFolderName(plat::WStringView prefix) {
    // As on Windows the folder is named after the part behind the namespace
    // prefix; both separators end that prefix here.
    size_t start = prefix.find_first_of(u"\\/");
    start = start == plat::WStringView::npos ? 0 : start + 1;
    plat::WString name;
    for (size_t i = start; i < prefix.size() && name.size() < kMaxFolderNameChars; ++i) {
        const char16_t c = prefix[i];
        if (c == u'{' || c == 0) break;
        if (c == u':' || c == u',' || c == u'\\' || c == u'/' || c == u' ' || c == u';' || c == u'?') continue;
        name.push_back(c);
    }
    return name;
}

bool EnumDirFiles(plat::WStringView dir, std::vector<plat::WString>& names) {
    if (dir.empty()) return false;
    const plat::WString full = plat::GetFullPathName(dir);
    if (full.size() >= kPathUnits || !plat::PathFileExists(full)) return false;
    std::vector<plat::DirEntry> entries;
    if (!plat::ListDirectory(full, entries)) return false;
    for (plat::DirEntry& e : entries)
        if (!e.isDirectory) names.push_back(std::move(e.name));
    return true;
}

CKXLogFileManager* CKXLogFileManager::Instance() { return KXLogUtils::CSingleton<CKXLogFileManager>::Instance(); }

CKXLogFileManager::CKXLogFileManager() {
    m_szLogDir[0] = 0;
    m_lock.Init(kLockSpinCount);
}

CKXLogFileManager::~CKXLogFileManager() { m_lock.Delete(); }

void CKXLogFileManager::SetLogDirOnce(const plat::WString& dir) {
    plat::CriticalSectionGuard guard(m_lock);
    if (m_szLogDir[0] != 0) return;
    plat::CopyWString(m_szLogDir, kPathUnits, dir);
}

plat::WString CKXLogFileManager::GetLogDir() {
    plat::CriticalSectionGuard guard(m_lock);
    return plat::WString(m_szLogDir);
}

int CKXLogFileManager::Init(plat::WStringView prefix) {
    if (m_szLogDir[0] != 0) return 1;
    // A service with a log folder of its own (systemd's LogsDirectory=, the
    // kxlog-monitor unit's) keeps its files there instead of the temporary folder.
    const plat::WString serviceDir = plat::GetServiceLogsDirectory();
    if (!serviceDir.empty()) {
        SetLogDirOnce(serviceDir);
        return 1;
    }
    const plat::WString temp = plat::GetTempDirectory();
    if (temp.empty()) {
        KXDIAG(2, u"CKXLogFileManager::Init GetTempPath failed: %u%s", plat::GetLastError(),
               plat::LastErrorCause().c_str());
        return 0;
    }
    if (temp.size() > kMaxTempPathChars) {
        KXDIAG(2, u"CKXLogFileManager::Init GetTempPath failed, temp path too long");
        return 0;
    }
    plat::WString dir = plat::PathAddSeparator(temp);
    const plat::WString folder = GetLogFolderName(prefix);
    if (!folder.empty()) dir += folder;
    // Also the temporary directory itself, when it is to be the log folder:
    // a shared one (as /tmp is) is refused like a planted folder.
    if (!UsableFolder(dir, !folder.empty())) {
        const uint32_t error = plat::GetLastError();
        if (error == plat::KX_ERROR_ACCESS_DENIED)
            KXDIAG(2, u"CKXLogFileManager::Init refuses log folder %s: a link, another user's or writable by others",
                   dir.c_str());
        else
            KXDIAG(2, u"CKXLogFileManager::Init CreateDirectory failed: %u%s", error, plat::LastErrorCause().c_str());
        return 0;
    }
    if (!folder.empty()) dir.push_back(plat::kPathSep);
    SetLogDirOnce(dir);
    return 1;
}

int CKXLogFileManager::InitByLoggerDir(plat::WStringView loggerDir) {
    if (m_szLogDir[0] != 0) return 1;
    char16_t iniPath[kPathUnits];
    if (!JoinDirFile(iniPath, plat::WString(loggerDir).c_str(), u"KXLogEx.ini")) return 0;
    const plat::WString savePath = plat::GetPrivateProfileText(u"Default", u"SavePath", u"", kPathUnits, iniPath);
    if (savePath.empty()) return 0;
    if (!UsableFolder(savePath, true)) {
        const uint32_t error = plat::GetLastError();
        if (error == plat::KX_ERROR_ACCESS_DENIED)
            KXDIAG(2,
                   u"CKXLogFileManager::InitByLoggerDir refuses log folder %s: a link, another user's or writable by "
                   u"others",
                   savePath.c_str());
        else
            KXDIAG(2, u"CKXLogFileManager::InitByLoggerDir CreateDirectory failed: %u%s", error,
                   plat::LastErrorCause().c_str());
        return 0;
    }
    SetLogDirOnce(EndsWithSeparator(savePath) ? savePath : savePath + plat::kPathSep);
    return 1;
}

bool CKXLogFileManager::CopyLogDir(char16_t* path, size_t& length) {
    plat::CriticalSectionGuard guard(m_lock);
    if (m_szLogDir[0] == 0) return false;
    length = plat::WStrLen(m_szLogDir);
    std::memcpy(path, m_szLogDir, (length + 1) * sizeof(char16_t));
    return length + 16 <= kPathUnits;
}

void CKXLogFileManager::DeleteOldestLogFile(plat::WStringView dir) {
    std::vector<plat::WString> names;
    if (!EnumDirFiles(dir, names)) return;
    const plat::WString* oldest = nullptr;
    size_t counted = 0;
    for (const plat::WString& name : names) {
        if (name.compare(0, kPrefixLength, kPrefix) != 0) continue;
        ++counted;
        // char16_t compares as unsigned code units: ordinal, case-sensitive.
        if (!oldest || name < *oldest) oldest = &name;
    }
    if (counted < kKeptFiles) return;
    plat::WString victim(dir);
    if (!EndsWithSeparator(victim)) victim.push_back(plat::kPathSep);
    victim += *oldest;
    plat::DeleteFile(victim);
}

FileId CKXLogFileManager::CreateLogFileName(const char16_t* extension, char16_t* path) {
    size_t dirLength = 0;
    if (!path || !CopyLogDir(path, dirLength)) return 0;
    DeleteOldestLogFile(plat::WStringView(m_szLogDir));

    plat::SYSTEMTIME now{};
    plat::GetLocalTime(&now);
    FileIdFields f{now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
    for (int attempt = 0;; ++attempt) {
        AppendFileName(path, dirLength, f, extension);
        if (plat::GetFileAttributes(path) == plat::INVALID_FILE_ATTRIBUTES &&
            plat::GetLastError() == plat::KX_ERROR_FILE_NOT_FOUND)
            return PackFileId(f);
        if (attempt >= kNameProbes) return 0;
        if (++f.second == kSecondsPerMinute) {
            f.second = 0;
            if (++f.minute == kMinutesPerHour) {
                f.minute = 0;
                ++f.hour;  // not wrapped: 23:59:59 is followed by 24:00:00
            }
        }
    }
}

int CKXLogFileManager::GetLogFileName(FileId id, const char16_t* extension, char16_t* path) {
    size_t dirLength = 0;
    if (!path || !CopyLogDir(path, dirLength)) return 0;
    AppendFileName(path, dirLength, UnpackFileId(id), extension);
    return 1;
}

int CKXLogFileManager::DeleteTimeoutLogFiles(uint32_t hours) {
    plat::WString dir;
    {
        plat::CriticalSectionGuard guard(m_lock);
        if (m_szLogDir[0] == 0) return 0;
        dir = m_szLogDir;
    }
    if (hours == 0) hours = kDefaultKeepHours;
    const uint64_t cutoff = plat::GetSystemTimeAsFileTime() - static_cast<uint64_t>(hours) * kTicksPerHour;
    // Only our own log files, only regular ones, never through a link.
    return plat::DeleteOwnFilesOlderThan(dir, kPrefix, u".log", cutoff);
}

}  // namespace KXLOGEX
