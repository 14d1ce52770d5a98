#include "LogFile/KXLogFileManager.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
constexpr uint32_t kMaxNameIndex = 9999;     // names in one second: the plain one and _0001.._9999
constexpr size_t kKeptFiles = 10;            // prefixed files kept before the oldest goes
constexpr uint32_t kDefaultKeepHours = 168;  // a week
constexpr uint64_t kTicksPerHour = 36000000000ULL;  // 100-nanosecond units

// The file id: seconds of the day in bits 0-19, day in bits 23-27, month from bit 28.
constexpr uint32_t kSecondsPerHour = 3600, kSecondsPerMinute = 60, kMinutesPerHour = 60;
constexpr uint32_t kDayShift = 23, kMonthShift = 28, kDaysPerMonthField = 32;
constexpr uint32_t kDayMask = 31u, kSecondsMask = 0xFFFFFu;

// Appends "WendrixEnterprise_MMDD_hh-mm-ss.<ext>" (index 0) or
// "WendrixEnterprise_MMDD_hh-mm-ss_NNNN.<ext>" behind the directory in path,
// cut to the room left in the 260-unit buffer. '.' sorts before '_', so the
// plain name comes first, then the numbered ones in order.
void AppendFileName(char16_t* path, size_t dirLength, const FileIdFields& f, const char16_t* extension,
                    uint32_t index = 0) {
    char digits[48];
    if (index == 0)
        std::snprintf(digits, sizeof(digits), "%02u%02u_%02u-%02u-%02u.", f.month, f.day, f.hour, f.minute, f.second);
    else
        std::snprintf(digits, sizeof(digits), "%02u%02u_%02u-%02u-%02u_%04u.", f.month, f.day, f.hour, f.minute,
                      f.second, index);
    plat::WString name(kPrefix);
    for (const char* p = digits; *p; ++p) name.push_back(static_cast<char16_t>(*p));
    if (extension) name.append(extension);
    plat::CopyWString(path + dirLength, kPathUnits - dirLength, name);
}

// The order in which retention takes files: oldest first. Names sort in
// creation order within a year; a name whose month and day lie after today
// is from last year and older than every name of this year.
struct RetentionKey {
    bool thisYear = false;
    plat::WString name;
    bool operator<(const RetentionKey& o) const { return thisYear != o.thisYear ? !thisYear : name < o.name; }
};

RetentionKey RetentionKeyOf(const plat::WString& name, uint32_t todayMmdd) {
    uint32_t mmdd = 0;
    bool digits = name.size() >= kPrefixLength + 4;
    for (size_t i = 0; digits && i < 4; ++i) {
        const char16_t c = name[kPrefixLength + i];
        if (c < u'0' || c > u'9') digits = false;
        else mmdd = mmdd * 10 + static_cast<uint32_t>(c - u'0');
    }
    return RetentionKey{!digits || mmdd <= todayMmdd, name};
}

uint32_t TodayMmdd() {
    plat::SYSTEMTIME now{};
    plat::GetLocalTime(&now);
    return static_cast<uint32_t>(now.wMonth) * 100u + now.wDay;
}

bool EndsWithSeparator(plat::WStringView s) { return !s.empty() && plat::IsPathSep(s.back()); }

// The folder that may hold the library's files, held open: created when
// missing (create), never a link, owned by root, the service user or this
// user and writable by no one else. Empty when refused.
plat::UniqueFd UsableFolder(const plat::WString& dir, bool create) { return plat::OpenOwnDirectory(dir, create); }

plat::UniqueFd DupFd(const plat::UniqueFd& fd) {
    return fd ? plat::UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)) : plat::UniqueFd();
}

// The plain files of a folder held open, in file-system order.
bool EnumHeldFiles(int dirFd, std::vector<plat::WString>& names) {
    std::vector<plat::DirEntry> entries;
    if (dirFd < 0 || !plat::ListDirectoryAt(dirFd, entries)) return false;
    for (plat::DirEntry& e : entries)
        if (!e.isDirectory) names.push_back(std::move(e.name));
    return true;
}

// Whether a folder held open still has a name (it was not deleted).
bool StillLinked(int dirFd) {
    struct stat st {};
    return ::fstat(dirFd, &st) == 0 && st.st_nlink > 0;
}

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

CKXLogFileManager::~CKXLogFileManager() {
    StopRetentionThread();
    m_lock.Delete();
}

void CKXLogFileManager::SetLogDirOnce(const plat::WString& dir, plat::UniqueFd folder) {
    plat::CriticalSectionGuard guard(m_lock);
    if (m_szLogDir[0] != 0) return;
    plat::CopyWString(m_szLogDir, kPathUnits, dir);
    m_folder = std::move(folder);
}

plat::UniqueFd CKXLogFileManager::HeldFolder() {
    plat::CriticalSectionGuard guard(m_lock);
    return DupFd(m_folder);
}

bool CKXLogFileManager::NameInLogDir(const char16_t* path, plat::WString& name) {
    if (!path) return false;
    const plat::WStringView p(path);
    plat::CriticalSectionGuard guard(m_lock);
    const size_t length = plat::WStrLen(m_szLogDir);
    if (length == 0 || p.size() <= length || p.compare(0, length, plat::WStringView(m_szLogDir, length)) != 0)
        return false;
    const plat::WStringView rest = p.substr(length);
    if (rest.find_first_of(u"\\/") != plat::WStringView::npos) return false;
    name.assign(rest);
    return true;
}

plat::FileHandle CKXLogFileManager::OpenLogFile(const char16_t* path, plat::LogFileOpenMode mode) {
    plat::WString name;
    if (!NameInLogDir(path, name)) return plat::OpenLogFileForWrite(plat::WStringView(path ? path : u""), mode);
    const plat::UniqueFd folder = HeldFolder();
    if (!folder) {
        plat::SetLastError(plat::KX_ERROR_ACCESS_DENIED);
        return plat::INVALID_FILE_HANDLE;
    }
    return plat::OpenLogFileForWriteAt(folder.get(), name, mode);
}

int CKXLogFileManager::StatLogFile(const char16_t* path, struct stat* facts) {
    plat::WString name;
    if (!NameInLogDir(path, name)) return plat::LStatPath(plat::ToSysPath(plat::WStringView(path ? path : u"")), facts);
    const plat::UniqueFd folder = HeldFolder();
    if (!folder) return ENOENT;
    return ::fstatat(folder.get(), plat::ToSysPath(name).c_str(), facts, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

bool CKXLogFileManager::DeleteLogFile(const char16_t* path) {
    plat::WString name;
    if (!NameInLogDir(path, name)) return plat::DeleteFile(plat::WStringView(path ? path : u""));
    const plat::UniqueFd folder = HeldFolder();
    if (!folder) {
        plat::SetLastError(plat::KX_ERROR_PATH_NOT_FOUND);
        return false;
    }
    if (::unlinkat(folder.get(), plat::ToSysPath(name).c_str(), 0) == 0) return true;
    plat::SetLastErrorFromErrno();
    return false;
}

plat::FileHandle CKXLogFileManager::OpenNamedFile(const char16_t* path, plat::LogFileOpenMode mode) {
    if (CKXLogFileManager* m = Instance()) return m->OpenLogFile(path, mode);
    return plat::OpenLogFileForWrite(plat::WStringView(path ? path : u""), mode);
}

int CKXLogFileManager::StatNamedFile(const char16_t* path, struct stat* facts) {
    if (CKXLogFileManager* m = Instance()) return m->StatLogFile(path, facts);
    return plat::LStatPath(plat::ToSysPath(plat::WStringView(path ? path : u"")), facts);
}

bool CKXLogFileManager::DeleteNamedFile(const char16_t* path) {
    if (CKXLogFileManager* m = Instance()) return m->DeleteLogFile(path);
    return plat::DeleteFile(plat::WStringView(path ? path : u""));
}

plat::WString CKXLogFileManager::HeldFolderPath(const char16_t* path, plat::UniqueFd& keep) {
    plat::WString name;
    if (!NameInLogDir(path, name)) return plat::WString(path ? path : u"");
    keep = HeldFolder();
    if (!keep) return plat::WString();
    // The descriptor's own entry in /proc names the folder itself, not its path.
    const std::string via = "/proc/self/fd/" + std::to_string(keep.get()) + "/";
    return plat::FromSysPath(via) + name;
}

plat::UniqueFd CKXLogFileManager::FolderForNewName() {
    plat::WString dir;
    {
        plat::CriticalSectionGuard guard(m_lock);
        dir = m_szLogDir;
    }
    while (dir.size() > 1 && plat::IsPathSep(dir.back())) dir.pop_back();
    // Made again when it has gone, as configured; never through a link.
    plat::UniqueFd now = UsableFolder(dir, true);
    plat::CriticalSectionGuard guard(m_lock);
    if (now && m_folder && plat::SameDirectory(now.get(), m_folder.get())) {
        m_folderRefused = false;
        return DupFd(m_folder);
    }
    if (now) {
        // Another folder at the path that passes every check (an old one
        // moved away, this one made again): the files go on there.
        if (m_folder && !StillLinked(m_folder.get()))
            KXDIAG(3, u"CKXLogFileManager::CreateLogFileName the log folder %s had gone, made again", dir.c_str());
        else if (m_folder)
            KXDIAG(3, u"CKXLogFileManager::CreateLogFileName the log folder %s is another folder now, files go on in it",
                   dir.c_str());
        m_folder = std::move(now);
        m_folderRefused = false;
        return DupFd(m_folder);
    }
    const bool held = m_folder && StillLinked(m_folder.get());
    if (!m_folderRefused) {
        m_folderRefused = true;
        if (held)
            KXDIAG(2,
                   u"CKXLogFileManager::CreateLogFileName refuses log folder %s: a link, another user's or writable by "
                   u"others; files stay in the folder checked before",
                   dir.c_str());
        else
            KXDIAG(2,
                   u"CKXLogFileManager::CreateLogFileName refuses log folder %s: a link, another user's or writable by "
                   u"others",
                   dir.c_str());
    }
    return held ? DupFd(m_folder) : plat::UniqueFd();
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
        plat::UniqueFd folder = UsableFolder(serviceDir, false);
        if (folder) {
            SetLogDirOnce(serviceDir, std::move(folder));
            return 1;
        }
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
    plat::UniqueFd held = UsableFolder(dir, !folder.empty());
    if (!held) {
        const uint32_t error = plat::GetLastError();
        if (error == plat::KX_ERROR_ACCESS_DENIED)
            KXDIAG(2, u"CKXLogFileManager::Init refuses log folder %s: a link, another user's or writable by others",
                   dir.c_str());
        else
            KXDIAG(2, u"CKXLogFileManager::Init CreateDirectory failed: %u%s", error, plat::LastErrorCause().c_str());
        return 0;
    }
    if (!folder.empty()) dir.push_back(plat::kPathSep);
    SetLogDirOnce(dir, std::move(held));
    return 1;
}

int CKXLogFileManager::InitByLoggerDir(plat::WStringView loggerDir) {
    if (m_szLogDir[0] != 0) return 1;
    char16_t iniPath[kPathUnits];
    if (!JoinDirFile(iniPath, plat::WString(loggerDir).c_str(), u"KXLogEx.ini")) return 0;
    const plat::WString savePath = plat::GetPrivateProfileText(u"Default", u"SavePath", u"", kPathUnits, iniPath);
    if (savePath.empty()) return 0;
    plat::UniqueFd held = UsableFolder(savePath, true);
    if (!held) {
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
    SetLogDirOnce(EndsWithSeparator(savePath) ? savePath : savePath + plat::kPathSep, std::move(held));
    return 1;
}

bool CKXLogFileManager::CopyLogDir(char16_t* path, size_t& length) {
    plat::CriticalSectionGuard guard(m_lock);
    if (m_szLogDir[0] == 0) return false;
    length = plat::WStrLen(m_szLogDir);
    std::memcpy(path, m_szLogDir, (length + 1) * sizeof(char16_t));
    return length + 16 <= kPathUnits;
}

uint32_t CKXLogFileManager::DeleteOldestLogFiles(int dirFd, size_t dwKeep, const plat::WString& justNamed) {
    std::vector<plat::WString> names;
    if (!EnumHeldFiles(dirFd, names)) return 0;
    const uint32_t today = TodayMmdd();
    std::vector<RetentionKey> counted;
    bool sawJustNamed = justNamed.empty();
    for (plat::WString& name : names) {
        if (name.compare(0, kPrefixLength, kPrefix) != 0) continue;
        if (name == justNamed) sawJustNamed = true;
        counted.push_back(RetentionKeyOf(name, today));
    }
    // The name just handed out counts, made yet or not.
    const size_t present = counted.size() + (sawJustNamed ? 0 : 1);
    if (present < dwKeep) return 0;
    std::sort(counted.begin(), counted.end());
    uint32_t deleted = 0;
    for (size_t i = 0; i < counted.size() && present - deleted >= dwKeep; ++i) {
        if (counted[i].name == justNamed) break;  // never the newest
        if (DeleteRetained(dirFd, counted[i].name)) ++deleted;
    }
    return deleted;
}

bool CKXLogFileManager::DeleteRetained(int dirFd, const plat::WString& name) {
    const std::string victim = plat::ToSysPath(name);
    struct stat st {};
    const uint64_t bytes =
        ::fstatat(dirFd, victim.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // The entry itself in the held folder, never what a link names.
    if (::unlinkat(dirFd, victim.c_str(), 0) != 0) return false;
    KXDIAG(4, u"CKXLogFileManager::DeleteOldestLogFile deleted %s (%llu bytes)", name.c_str(),
           static_cast<unsigned long long>(bytes));
    std::lock_guard<std::mutex> guard(m_retentionMutex);
    ++m_retentionTotals.qwFiles;
    m_retentionTotals.qwBytes += bytes;
    m_retentionTotals.lastName = name;
    return true;
}

void CKXLogFileManager::DeleteOldestLogFile(int dirFd) {
    // One at most before each new name: the folder settles at ten.
    std::vector<plat::WString> names;
    if (!EnumHeldFiles(dirFd, names)) return;
    const uint32_t today = TodayMmdd();
    size_t counted = 0;
    bool have = false;
    RetentionKey oldest;
    for (const plat::WString& name : names) {
        if (name.compare(0, kPrefixLength, kPrefix) != 0) continue;
        ++counted;
        RetentionKey key = RetentionKeyOf(name, today);
        if (!have || key < oldest) {
            oldest = std::move(key);
            have = true;
        }
    }
    if (counted < kKeptFiles) return;
    DeleteRetained(dirFd, oldest.name);
}

bool CKXLogFileManager::StartRetentionThread() {
    std::lock_guard<std::mutex> guard(m_retentionMutex);
    if (m_retentionThread.joinable()) return true;
    m_retentionRun = true;
    m_retentionThread = std::thread(&CKXLogFileManager::RetentionThreadMain, this);
    return true;
}

void CKXLogFileManager::StopRetentionThread() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(m_retentionMutex);
        if (!m_retentionThread.joinable()) return;
        m_retentionRun = false;
        thread = std::move(m_retentionThread);
    }
    m_retentionCv.notify_all();
    thread.join();
}

bool CKXLogFileManager::WaitRetentionIdle(uint32_t dwMilliseconds) {
    std::unique_lock<std::mutex> lock(m_retentionMutex);
    return m_retentionCv.wait_for(lock, std::chrono::milliseconds(dwMilliseconds),
                                  [this] { return m_retentionDone == m_retentionAsked; });
}

CKXLogFileManager::RetentionTotals CKXLogFileManager::GetRetentionTotals() {
    std::lock_guard<std::mutex> guard(m_retentionMutex);
    return m_retentionTotals;
}

void CKXLogFileManager::RetentionThreadMain() {
    // Deleting a large file takes the processor for tens of milliseconds;
    // it runs only when the monitor (on the same processor, maybe) does not
    // want it, or the writers would overtake a monitor kept off its ring.
    sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
    std::unique_lock<std::mutex> lock(m_retentionMutex);
    for (;;) {
        // The work given before a stop is still done.
        m_retentionCv.wait(lock, [this] { return !m_retentionRun || m_retentionDone != m_retentionAsked; });
        if (m_retentionDone == m_retentionAsked) break;
        const uint64_t asked = m_retentionAsked;
        const plat::WString justNamed = m_retentionJustNamed;
        lock.unlock();
        // Several requests make one pass, in the folder held now.
        const plat::UniqueFd folder = HeldFolder();
        if (folder) DeleteOldestLogFiles(folder.get(), kKeptFiles + 1, justNamed);
        lock.lock();
        m_retentionDone = asked;
        m_retentionCv.notify_all();
    }
}

FileId CKXLogFileManager::CreateLogFileName(const char16_t* extension, char16_t* path) {
    size_t dirLength = 0;
    if (!path || !CopyLogDir(path, dirLength)) return 0;
    bool background = false;
    {
        std::lock_guard<std::mutex> guard(m_retentionMutex);
        background = m_retentionThread.joinable();
    }
    // The folder is checked again for every new name (every roll).
    const plat::UniqueFd folder = FolderForNewName();
    if (!folder) return 0;
    if (!background) DeleteOldestLogFile(folder.get());

    plat::SYSTEMTIME now{};
    plat::GetLocalTime(&now);
    const FileIdFields f{now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
    const FileId id = PackFileId(f);
    const plat::WString ext(extension ? extension : u"");
    uint32_t index = 0;
    {
        plat::CriticalSectionGuard guard(m_lock);
        if (m_lastId == id && m_lastExt == ext) index = m_lastIndex + 1;
    }
    for (;;) {
        if (index > kMaxNameIndex) return 0;
        AppendFileName(path, dirLength, f, extension, index);
        struct stat st {};
        if (::fstatat(folder.get(), plat::ToSysPath(path + dirLength).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            ++index;
            continue;
        }
        if (errno == ENOENT) break;
        return 0;  // any other outcome counts as taken
    }
    {
        plat::CriticalSectionGuard guard(m_lock);
        m_lastId = id;
        m_lastIndex = index;
        m_lastExt = ext;
    }
    if (background) {
        {
            std::lock_guard<std::mutex> guard(m_retentionMutex);
            ++m_retentionAsked;
            m_retentionJustNamed.assign(path + dirLength);
        }
        m_retentionCv.notify_all();
    }
    return id;
}

int CKXLogFileManager::GetLogFileName(FileId id, const char16_t* extension, char16_t* path) {
    size_t dirLength = 0;
    if (!path || !CopyLogDir(path, dirLength)) return 0;
    const FileIdFields f = UnpackFileId(id);
    AppendFileName(path, dirLength, f, extension);
    // Several files of that second: the newest is the one a message or a
    // resume point means (each names the file last made for it).
    const plat::WString plain(path + dirLength);
    const size_t dot = plain.rfind(u'.');
    if (dot == plat::WString::npos) return 1;
    const plat::WString stem = plain.substr(0, dot) + u"_";
    const plat::WString tail = plain.substr(dot);
    std::vector<plat::WString> names;
    const plat::UniqueFd folder = HeldFolder();
    if (!folder || !EnumHeldFiles(folder.get(), names)) return 1;
    uint32_t best = 0;
    for (const plat::WString& name : names) {
        if (name.size() != stem.size() + 4 + tail.size() || name.compare(0, stem.size(), stem) != 0 ||
            name.compare(stem.size() + 4, tail.size(), tail) != 0)
            continue;
        uint32_t n = 0;
        bool digits = true;
        for (size_t i = 0; i < 4; ++i) {
            const char16_t c = name[stem.size() + i];
            if (c < u'0' || c > u'9') digits = false;
            else n = n * 10 + static_cast<uint32_t>(c - u'0');
        }
        if (digits && n > best) best = n;
    }
    if (best) AppendFileName(path, dirLength, f, extension, best);
    return 1;
}

int CKXLogFileManager::DeleteTimeoutLogFiles(uint32_t hours) {
    const plat::UniqueFd folder = HeldFolder();
    if (!folder) return 0;
    if (hours == 0) hours = kDefaultKeepHours;
    const uint64_t cutoff = plat::GetSystemTimeAsFileTime() - static_cast<uint64_t>(hours) * kTicksPerHour;
    // Only our own log files, only regular ones, never through a link.
    return plat::DeleteOwnFilesOlderThanAt(folder.get(), kPrefix, u".log", cutoff);
}

}  // namespace KXLOGEX
