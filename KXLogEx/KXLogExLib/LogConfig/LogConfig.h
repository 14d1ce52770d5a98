// The logging configuration: "KXLogEx.ini" in the logger directory, with a few
// global keys and three configurations (sections "Default", "Cloud" and
// "Local"), and the choice of the one that is active.
//
// The objects are plain holders read and written by one thread at a time:
// the thread that creates the control block (a temporary object on its
// stack) or the monitor thread (its own object). The file itself may change
// under them at any time; a reload reads everything again.
#ifndef KXLOGEX_LOGCONFIG_LOGCONFIG_H
#define KXLOGEX_LOGCONFIG_LOGCONFIG_H

#include <cstddef>
#include <cstdint>
#include <set>

namespace KXLOGEX {

// Configuration ids; each selects its section.
constexpr uint32_t CONFIG_DEFAULT = 0;
constexpr uint32_t CONFIG_CLOUD = 1;
constexpr uint32_t CONFIG_LOCAL = 2;

// State of a configuration once UpdateState ran.
constexpr int CONFIG_STATE_ACTIVE = 3;

// CompleteFlag bits: tasks already done.
constexpr uint32_t COMPLETE_LOG = 1;       // the continuous log file is full
constexpr uint32_t COMPLETE_SHARELOG = 2;  // the triggered save of the shared log happened
constexpr uint32_t COMPLETE_DUMP = 4;      // the dump on trigger was written

// A time value (seconds since 1970) that is not set.
constexpr int64_t CONFIG_TIME_NONE = -1;

constexpr size_t kConfigPathChars = 260;
constexpr size_t kDiscardCrcChars = 4096;
constexpr size_t kConfigTimeChars = 32;
// FileTimeout of a configuration that was never loaded (hours).
constexpr uint32_t kDefaultFileTimeoutHours = 168;
constexpr uint32_t kDefaultShareLogSizeKiB = 2048;

// The configuration file's name in the logger directory.
extern const char16_t kLogConfigFileName[];  // "KXLogEx.ini"

// Section of a configuration id; null for any other id.
const char16_t* GetConfigSectionName(uint32_t dwConfigId);

// One configuration: the tasks it asks for and what of them is done. The
// fields are public because the control block and the monitor copy and
// update them directly.
class CKXLogTaskConfig {
public:
    // pszIniPath stays owned by the caller (the CKXLogConfig that embeds this).
    CKXLogTaskConfig(const char16_t* pszIniPath, uint32_t dwConfigId);
    virtual ~CKXLogTaskConfig() = default;
    CKXLogTaskConfig(const CKXLogTaskConfig&) = delete;
    CKXLogTaskConfig& operator=(const CKXLogTaskConfig&) = delete;

    // Read / write this configuration's section. False, touching nothing,
    // when the id selects no section.
    virtual bool Load();
    virtual bool Save();

    // The tasks. Each one goes through the lower ones virtually, so an
    // override of a lower one changes the higher ones.
    virtual bool IsNeedLog();           // a continuous log file of FileSize KiB
    virtual bool IsLogComplete();       // not wanted, or COMPLETE_LOG
    virtual bool IsNeedShareLog();      // a save of the shared log on LogCrc
    virtual bool IsShareLogComplete();  // not wanted, or COMPLETE_SHARELOG
    virtual bool IsNeedDump();          // a dump on LogCrc
    virtual bool IsDumpComplete();      // not wanted, or COMPLETE_DUMP
    virtual bool IsLogTaskComplete();   // log and shared log both complete
    virtual bool IsAllComplete();       // log, shared log and dump complete
    virtual void UpdateState();         // makes the configuration active
    // Stamps CompleteTime with the current time when every wanted task is
    // done (keeping an earlier stamp), else clears it.
    virtual void UpdateCompleteTime();

    const char16_t* m_pszIniPath;
    int m_nState;
    uint32_t m_dwConfigId;
    uint32_t m_dwTaskId;
    int32_t m_nLogLevel;
    int32_t m_nStatsLevel;
    uint32_t m_dwLogCrc;
    uint32_t m_dwLogParam;
    uint32_t m_dwFileSize;  // KiB
    uint32_t m_dwDumpType;  // 0 none, 1 normal, 2 full memory
    uint32_t m_dwOutputFlag;
    int64_t m_llStartTime;
    uint32_t m_dwValidTime;
    uint32_t m_dwCompleteFlag;
    int64_t m_llCompleteTime;
};

// The Default configuration: fewer keys, and LogWhenError in place of a key
// of its own.
class CKXLogDefaultConfig : public CKXLogTaskConfig {
public:
    explicit CKXLogDefaultConfig(const char16_t* pszIniPath) : CKXLogTaskConfig(pszIniPath, CONFIG_DEFAULT) {}

    bool Load() override;
    bool Save() override;
};

// The whole file: global keys and the three configurations.
class CKXLogConfig {
public:
    CKXLogConfig();
    CKXLogConfig(const CKXLogConfig&) = delete;
    CKXLogConfig& operator=(const CKXLogConfig&) = delete;

    // Sets the file path to JoinDirFile(directory, "KXLogEx.ini"); when that
    // cannot be built the path is empty. Returns whether a path is set.
    bool SetPathFromDir(const char16_t* pszDir);

    // Reads the global keys and the three configurations. False, reading
    // nothing, when the path is empty. The active id and the states stay.
    bool Load();

    // Chooses the active configuration (always one of the three ids).
    void CheckActiveConfig();

    // The configuration of an id; null for any other id.
    CKXLogTaskConfig* GetConfig(uint32_t dwConfigId);
    const CKXLogTaskConfig* GetConfig(uint32_t dwConfigId) const;
    // The active one; null when the active id is not 0, 1 or 2.
    CKXLogTaskConfig* GetActiveConfig() { return GetConfig(m_dwActiveConfig); }
    const CKXLogTaskConfig* GetActiveConfig() const { return GetConfig(m_dwActiveConfig); }

    char16_t m_szIniPath[kConfigPathChars];
    uint32_t m_dwFileTimeout;  // hours; 0 from a file means the default
    // [Default] ShareLogSize: KiB of the shared log ring a process of the
    // monitor creates (kDefaultShareLogSizeKiB when missing or 0).
    uint32_t m_dwShareLogSizeKiB;
    char16_t m_szDiscardCrc[kDiscardCrcChars];
    uint32_t m_dwActiveConfig;
    CKXLogDefaultConfig m_DefaultConfig;
    CKXLogTaskConfig m_CloudConfig;
    CKXLogTaskConfig m_LocalConfig;
};

// Time texts "%04u.%02u.%02u-%02u:%02u" (local wall-clock time, minutes).
// A text that does not parse or cannot be converted gives CONFIG_TIME_NONE.
int64_t ParseConfigTime(const char16_t* pszText);
// Writes the text of a time value into pszBuffer (kConfigTimeChars); false
// with an empty text for CONFIG_TIME_NONE or a value that has no local time.
bool FormatConfigTime(int64_t llTime, char16_t* pszBuffer);

// Parses a DiscardCrc text: runs of decimal digits are numbers (modulo
// 2^32), every other character separates them; zeros are ignored and
// duplicates collapse. The set is emptied first. Returns its size.
size_t ParseDiscardCrcList(const char16_t* pszText, std::set<uint32_t>& setCrc);
// Reads DiscardCrc of the directory's "KXLogEx.ini" into the set (empty when
// the path cannot be built). Returns the number of entries.
size_t ReadDiscardCrcList(const char16_t* pszDir, std::set<uint32_t>& setCrc);
// Reads SavePath of the directory's "KXLogEx.ini" into pszBuffer
// (kConfigPathChars). Returns the characters read; 0 (empty text) when the
// path cannot be built or the key is empty.
uint32_t ReadSavePath(const char16_t* pszDir, char16_t* pszBuffer);

}  // namespace KXLOGEX

#endif
