// The per-process holder of the shared control block (LogParamBlock): opens
// it, or creates it from "KXLogEx.ini" when this process is the first, keeps
// it mapped for the life of the object, and answers the logger's level and
// discard tests.
//
// Threads: IsNeedDispose, IsDiscardCrc and the dump type may be called from
// any thread at any time. Init and TryCreate are serialised by the init lock,
// so only one thread at a time runs CreateImp; TryCreate never waits for it.
#ifndef KXLOGEX_LOGCTRL_KXLOGCTRL_H
#define KXLOGEX_LOGCTRL_KXLOGCTRL_H

#include <cstdint>
#include <set>

#include "LogCtrl/LogParamBlock.h"
#include "platform/CriticalSection.h"
#include "platform/KernelObjects.h"
#include "platform/UniqueHandle.h"

namespace KXLOGEX {

class CKXLogConfig;

class CKXLogCtrl {
public:
    CKXLogCtrl();
    // Not virtual, as in the layout peers expect: the object is a member, never
    // deleted through a base pointer.
    ~CKXLogCtrl();
    CKXLogCtrl(const CKXLogCtrl&) = delete;
    CKXLogCtrl& operator=(const CKXLogCtrl&) = delete;

    // Writes dwDumpType when the block is mapped.
    virtual void SetDumpType(uint32_t dwDumpType);
    // dwDumpType, or 0 while the block is not mapped.
    virtual uint32_t GetDumpType();

    // Maps the block named BuildObjectName(prefix, "LogParam"). The first
    // call fixes the name and the directory of "KXLogEx.ini". Returns 1
    // mapped (now or before), 0 not mapped, -1 the init lock was busy for
    // 100 ms.
    int Init(const char16_t* pszPrefix, const char16_t* pszDir);

    // The naming step of Init on its own: while no name is set, names the
    // block BuildObjectName(prefix, "LogParam") (127 characters at most) and
    // keeps the directory (259 at most); afterwards changes nothing.
    void SetNameAndDir(const char16_t* pszPrefix, const char16_t* pszDir);

    // One attempt to map the block: 1 created by this process, 2 opened an
    // existing one, 0 a mapping is already held, -1 creating failed, -2
    // opening failed after an earlier creation failure, -3 mapping the view
    // failed, -4 no name yet, -7 the existing block is not writable.
    // The caller holds the init lock.
    int CreateImp();

    // One attempt under the init lock if it is free right now (no waiting).
    // Returns whether the block is mapped.
    bool TryCreate();

    // Whether a statement of this level is wanted: mapped (re-attempting at
    // most once per 1000 ms while not), level above 0, and at or below
    // nLogLevel or nStatsLevel.
    bool IsNeedDispose(int nLevel);

    // Whether statements with this key are kept from the statistics
    // callback: listed in DiscardCrc, or the block is not mapped.
    bool IsDiscardCrc(uint32_t dwCrcKey);

    // Copies the active configuration of a loaded configuration into the
    // block (offsets 4 to 43). Nothing when unmapped, without configuration
    // or with an active id other than 0, 1 or 2.
    void ApplyConfig(const CKXLogConfig* pConfig);

    // For the monitor holding the right, on each of its wakes: anyone may
    // write the block, so the configuration words it last applied (all but
    // the latches, which loggers claim) are written again when someone
    // changed them, and dwHeaderSize with them. Nothing before the first
    // ApplyConfig of this object. A few loads when nothing changed.
    void KeepApplied();

    // The mapped block; null until mapped, then stable until destruction.
    LogParamBlock* GetParamBlock() const { return __atomic_load_n(&m_pParamBlock, __ATOMIC_ACQUIRE); }
    bool IsMapped() const { return GetParamBlock() != nullptr; }

    // Set by the logger's StartMonitor / StopMonitor.
    void SetMonitorStarted(bool bStarted) { __atomic_store_n(&m_bMonitorStarted, bStarted ? 1 : 0, __ATOMIC_RELAXED); }
    bool IsMonitorStarted() const { return __atomic_load_n(&m_bMonitorStarted, __ATOMIC_RELAXED) != 0; }

    // Tick count at the start of the last CreateImp.
    uint32_t GetLastAttemptTick() const { return __atomic_load_n(&m_dwLastTick, __ATOMIC_RELAXED); }

    static constexpr uint32_t kRetryIntervalMs = 1000;
    static constexpr uint32_t kNameChars = 128;
    static constexpr uint32_t kDirChars = 260;

private:
    // Fills a block this process created from the directory's "KXLogEx.ini".
    static void ApplyIniConfig(LogParamBlock* pBlock, const char16_t* pszDir);
    // The configuration words ApplyConfig writes, besides the latches.
    struct AppliedWords {
        uint32_t dwConfigId, dwLogCrc, dwLogParam, dwDumpType, dwOutputFlag, dwDiscardStamp;
        int32_t nLogLevel, nStatsLevel;
    };
    static bool ApplyConfigTo(LogParamBlock* pBlock, const CKXLogConfig* pConfig, AppliedWords* pApplied = nullptr);
    static void StoreWords(LogParamBlock* pBlock, const AppliedWords& w);

    // The section and its view, kept from the first mapping to destruction
    // (the view goes first). m_pParamBlock is the view as the lock-free
    // readers load it; it is published once, after both owners are set.
    plat::UniqueHandle m_mapping;
    plat::UniqueView m_view;
    LogParamBlock* m_pParamBlock;
    uint32_t m_dwLastTick;
    volatile int32_t m_lInitLock;
    int32_t m_bMonitorStarted;
    int32_t m_bCreateFailed;
    char16_t m_szName[kNameChars];
    char16_t m_szDir[kDirChars];
    plat::CriticalSection m_cs;
    std::set<uint32_t> m_setDiscardCrc;
    uint32_t m_dwDiscardStampLoaded;
    // Reloads of the discard list in the current second (guarded by m_cs).
    static constexpr int kReloadsPerWindow = 8;
    uint32_t m_dwReloadWindowTick;
    int m_nReloadsInWindow;
    // What this object's ApplyConfig last wrote (the monitor's thread only).
    AppliedWords m_applied;
    bool m_bApplied;
};

}  // namespace KXLOGEX

#endif
