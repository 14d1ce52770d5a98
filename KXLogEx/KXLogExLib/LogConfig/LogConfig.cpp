/*
 * Loads and saves the logger's settings as sections of one INI file and gives access to the
 * Default, Cloud and Local configurations. CKXLogConfig owns the path buffer and hands it to its
 * three task configurations at construction, so SetPathFromDir has to succeed before Load reads
 * anything. Loading goes key by key, while saving gathers a section's values in a SectionWriter
 * and writes them together. DiscardCrc and SavePath can also be read straight from a folder,
 * without a CKXLogConfig.
 */
#include "LogConfig/LogConfig.h"

#include <cstring>

#include "LogUtils/TextUtils.h"
#include "platform/Format.h"
#include "platform/IniFile.h"

namespace KXLOGEX {

const char16_t kLogConfigFileName[] = u"KXLogEx.ini";

namespace {

const char16_t kSectionDefault[] = u"Default";
const char16_t kSectionCloud[] = u"Cloud";
const char16_t kSectionLocal[] = u"Local";

constexpr uint32_t kNumberChars = 32;
constexpr uint32_t kSavePathChars = 260;

// The cast keeps the bit pattern, so a -1 from the reader becomes 4294967295.
uint32_t ReadU32(const char16_t* section, const char16_t* key, int32_t def, const char16_t* path) {
    return static_cast<uint32_t>(plat::GetPrivateProfileInt(section, key, def, path));
}

int32_t ReadI32(const char16_t* section, const char16_t* key, int32_t def, const char16_t* path) {
    return plat::GetPrivateProfileInt(section, key, def, path);
}

// A missing key yields CONFIG_TIME_NONE, because the empty default already fails the scan of the
// first field.
int64_t ReadTime(const char16_t* section, const char16_t* key, const char16_t* path) {
    char16_t text[kConfigTimeChars];
    plat::GetPrivateProfileString(section, key, u"", text, kConfigTimeChars, path);
    return ParseConfigTime(text);
}

// The values of one section write-back, each in a buffer of its own, written
// in one rewrite of the file (a roll costs one rewrite, not one per key). A
// failed write is not noticed: the next load simply reads what is there.
class SectionWriter {
public:
    void U32(const char16_t* key, uint32_t value) { Add(key, u"%u", value); }
    void I32(const char16_t* key, int32_t value) { Add(key, u"%d", value); }
    // No time keeps the key with an empty value.
    void Time(const char16_t* key, int64_t value) {
        if (m_count == kMaxKeys) return;
        // FormatConfigTime empties the buffer before it checks the value, so its result can be
        // ignored here.
        FormatConfigTime(value, m_text[m_count]);
        m_entries[m_count] = plat::IniKeyValue{key, m_text[m_count]};
        ++m_count;
    }
    void Write(const char16_t* section, const char16_t* path) {
        plat::WritePrivateProfileKeys(section, m_entries, m_count, path);
    }

private:
    // Saving a task section adds exactly 12 keys and fills the table. A 13th would be dropped
    // without notice unless this limit grows too.
    static constexpr size_t kMaxKeys = 12;
    template <typename T>
    void Add(const char16_t* key, const char16_t* format, T value) {
        if (m_count == kMaxKeys) return;
        plat::FormatWide(m_text[m_count], kNumberChars, format, value);
        m_entries[m_count] = plat::IniKeyValue{key, m_text[m_count]};
        ++m_count;
    }
    // Each row has the larger of the two widths, because any slot may take a number or a time.
    char16_t m_text[kMaxKeys][kConfigTimeChars > kNumberChars ? kConfigTimeChars : kNumberChars] = {};
    plat::IniKeyValue m_entries[kMaxKeys] = {};
    size_t m_count = 0;
};

}  // namespace

// An id outside the three gives null, which Load and Save turn into false before they touch the
// file.
const char16_t* GetConfigSectionName(uint32_t dwConfigId) {
    switch (dwConfigId) {
        case CONFIG_DEFAULT: return kSectionDefault;
        case CONFIG_CLOUD: return kSectionCloud;
        case CONFIG_LOCAL: return kSectionLocal;
        default: return nullptr;
    }
}

// --- CKXLogTaskConfig --------------------------------------------------------

CKXLogTaskConfig::CKXLogTaskConfig(const char16_t* pszIniPath, uint32_t dwConfigId)
    : m_pszIniPath(pszIniPath),
      m_nState(0),
      m_dwConfigId(dwConfigId),
      m_dwTaskId(0),
      m_nLogLevel(0),
      m_nStatsLevel(0),
      m_dwLogCrc(0),
      m_dwLogParam(0),
      m_dwFileSize(0),
      m_dwDumpType(0),
      m_dwOutputFlag(0),
      m_llStartTime(CONFIG_TIME_NONE),
      m_dwValidTime(0),
      m_dwCompleteFlag(0),
      m_llCompleteTime(0) {}

// The result says nothing about the file: false means only an unknown configuration id. Missing
// keys get 4 for LogLevel, 2 for StatsLevel, 0 for the other numbers and no time for the two
// times.
bool CKXLogTaskConfig::Load() {
    const char16_t* section = GetConfigSectionName(m_dwConfigId);
    if (!section) return false;
    const char16_t* path = m_pszIniPath;
    m_dwTaskId = ReadU32(section, u"TaskId", 0, path);
    m_nLogLevel = ReadI32(section, u"LogLevel", 4, path);
    m_nStatsLevel = ReadI32(section, u"StatsLevel", 2, path);
    m_dwLogCrc = ReadU32(section, u"LogCrc", 0, path);
    m_dwLogParam = ReadU32(section, u"LogParam", 0, path);
    m_dwFileSize = ReadU32(section, u"FileSize", 0, path);
    m_dwDumpType = ReadU32(section, u"DumpType", 0, path);
    m_dwOutputFlag = ReadU32(section, u"OutputFlag", 0, path);
    m_dwCompleteFlag = ReadU32(section, u"CompleteFlag", 0, path);
    m_llStartTime = ReadTime(section, u"StartTime", path);
    m_dwValidTime = ReadU32(section, u"ValidTime", 0, path);
    m_llCompleteTime = ReadTime(section, u"CompleteTime", path);
    return true;
}

bool CKXLogTaskConfig::Save() {
    const char16_t* section = GetConfigSectionName(m_dwConfigId);
    if (!section) return false;
    SectionWriter w;
    w.U32(u"TaskId", m_dwTaskId);
    w.I32(u"LogLevel", m_nLogLevel);
    w.I32(u"StatsLevel", m_nStatsLevel);
    w.U32(u"LogCrc", m_dwLogCrc);
    w.U32(u"LogParam", m_dwLogParam);
    w.U32(u"FileSize", m_dwFileSize);
    w.U32(u"DumpType", m_dwDumpType);
    w.U32(u"OutputFlag", m_dwOutputFlag);
    w.U32(u"CompleteFlag", m_dwCompleteFlag);
    w.Time(u"StartTime", m_llStartTime);
    w.U32(u"ValidTime", m_dwValidTime);
    // Times are written to the minute, so a completion time loses its seconds when it is loaded
    // again.
    w.Time(u"CompleteTime", m_llCompleteTime);
    w.Write(section, m_pszIniPath);
    return true;
}

// --- CKXLogDefaultConfig -----------------------------------------------------

bool CKXLogDefaultConfig::Load() {
    const char16_t* section = GetConfigSectionName(m_dwConfigId);
    if (!section) return false;
    const char16_t* path = m_pszIniPath;
    m_nLogLevel = ReadI32(section, u"LogLevel", 4, path);
    m_nStatsLevel = ReadI32(section, u"StatsLevel", 2, path);
    m_dwOutputFlag = ReadU32(section, u"OutputFlag", 0, path);
    // "Log when error": every keyed statement triggers a save.
    const uint32_t trigger = ReadI32(section, u"LogWhenError", 0, path) != 0 ? 0xFFFFFFFFu : 0u;
    // Both fields get the same value so that Save can recognise the setting. LogWhenError=5 gives
    // 4294967295 in both and is written back as 1; if only one of them holds that value, 0 is
    // written.
    m_dwLogCrc = trigger;
    m_dwLogParam = trigger;
    // These fields are not read from the Default section, so they are reset on each load. With
    // FileSize and DumpType at 0, neither a plain log nor a dump is needed.
    m_dwFileSize = 0;
    m_dwDumpType = 0;
    m_dwValidTime = 0;
    m_dwCompleteFlag = 0;
    m_llCompleteTime = 0;
    m_llStartTime = CONFIG_TIME_NONE;
    return true;
}

bool CKXLogDefaultConfig::Save() {
    const char16_t* section = GetConfigSectionName(m_dwConfigId);
    if (!section) return false;
    SectionWriter w;
    w.I32(u"LogLevel", m_nLogLevel);
    w.I32(u"StatsLevel", m_nStatsLevel);
    w.I32(u"LogWhenError", (m_dwLogCrc == 0xFFFFFFFFu && m_dwLogParam == 0xFFFFFFFFu) ? 1 : 0);
    w.U32(u"OutputFlag", m_dwOutputFlag);
    w.Write(section, m_pszIniPath);
    return true;
}

// --- CKXLogConfig ------------------------------------------------------------

CKXLogConfig::CKXLogConfig()
    : m_szIniPath(),
      m_dwFileTimeout(kDefaultFileTimeoutHours),
      m_dwShareLogSizeKiB(kDefaultShareLogSizeKiB),
      m_szDiscardCrc(),
      m_dwActiveConfig(CONFIG_DEFAULT),
      m_DefaultConfig(m_szIniPath),
      m_CloudConfig(m_szIniPath, CONFIG_CLOUD),
      m_LocalConfig(m_szIniPath, CONFIG_LOCAL) {}

// A failed join empties the path, and Load then returns false until a later call succeeds.
bool CKXLogConfig::SetPathFromDir(const char16_t* pszDir) {
    if (!KXLogUtils::JoinDirFile(m_szIniPath, pszDir, kLogConfigFileName)) m_szIniPath[0] = 0;
    return m_szIniPath[0] != 0;
}

bool CKXLogConfig::Load() {
    if (!m_szIniPath[0]) return false;
    m_dwFileTimeout = static_cast<uint32_t>(plat::GetPrivateProfileInt(kSectionDefault, u"FileTimeout", 0, m_szIniPath));
    plat::GetPrivateProfileString(kSectionDefault, u"DiscardCrc", u"", m_szDiscardCrc, kDiscardCrcChars, m_szIniPath);
    const int shareLogKiB = plat::GetPrivateProfileInt(kSectionDefault, u"ShareLogSize", 0, m_szIniPath);
    // An absent key reads as 0, so absent, zero and negative sizes all select the default.
    m_dwShareLogSizeKiB = shareLogKiB > 0 ? static_cast<uint32_t>(shareLogKiB) : kDefaultShareLogSizeKiB;
    m_DefaultConfig.Load();
    m_CloudConfig.Load();
    m_LocalConfig.Load();
    return true;
}

CKXLogTaskConfig* CKXLogConfig::GetConfig(uint32_t dwConfigId) {
    switch (dwConfigId) {
        case CONFIG_DEFAULT: return &m_DefaultConfig;
        case CONFIG_CLOUD: return &m_CloudConfig;
        case CONFIG_LOCAL: return &m_LocalConfig;
        default: return nullptr;
    }
}

// Casting const away is harmless here, because the other overload only returns an address and
// changes nothing.
const CKXLogTaskConfig* CKXLogConfig::GetConfig(uint32_t dwConfigId) const {
    return const_cast<CKXLogConfig*>(this)->GetConfig(dwConfigId);
}

// --- DiscardCrc and SavePath -------------------------------------------------

size_t ParseDiscardCrcList(const char16_t* pszText, std::set<uint32_t>& setCrc) {
    // The caller's set is replaced, not extended, and a null text leaves it empty.
    setCrc.clear();
    if (!pszText) return 0;
    uint32_t value = 0;
    for (const char16_t* p = pszText;; ++p) {
        const char16_t c = *p;
        if (c >= u'0' && c <= u'9') {
            // A number too large for 32 bits wraps: 4294967297 is taken as 1.
            value = value * 10u + static_cast<uint32_t>(c - u'0');
            continue;
        }
        // Whatever is not a digit ends a number, so "12,7;12" gives 7 and 12 and a count of 2. A
        // zero is not inserted, which also covers the empty pieces between adjoining separators.
        // The terminator passes through here before the loop ends, so a number at the very end is
        // kept.
        if (value != 0) setCrc.insert(value);
        value = 0;
        if (c == 0) break;
    }
    return setCrc.size();
}

size_t ReadDiscardCrcList(const char16_t* pszDir, std::set<uint32_t>& setCrc) {
    char16_t path[kConfigPathChars];
    char16_t text[kDiscardCrcChars];
    // When the path cannot be joined the text stays empty, and the parser still clears the set and
    // returns 0.
    text[0] = 0;
    if (KXLogUtils::JoinDirFile(path, pszDir, kLogConfigFileName))
        plat::GetPrivateProfileString(kSectionDefault, u"DiscardCrc", u"", text, kDiscardCrcChars, path);
    return ParseDiscardCrcList(text, setCrc);
}

// The buffer must hold at least 260 characters, since that size is assumed and not passed in. When
// the path cannot be joined, the buffer is left empty and 0 is returned.
uint32_t ReadSavePath(const char16_t* pszDir, char16_t* pszBuffer) {
    if (!pszBuffer) return 0;
    pszBuffer[0] = 0;
    char16_t path[kConfigPathChars];
    if (!KXLogUtils::JoinDirFile(path, pszDir, kLogConfigFileName)) return 0;
    return plat::GetPrivateProfileString(kSectionDefault, u"SavePath", u"", pszBuffer, kSavePathChars, path);
}

}  // namespace KXLOGEX
