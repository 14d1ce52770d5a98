#include "LogCtrl/KXLogCtrl.h"

#include <cstring>
#include <utility>

#include "DiagLog.h"
#include "KernelObjects/ObjectTrust.h"
#include "KernelObjects/KernelObjectName.h"
#include "KernelObjects/SecurityAttr.h"
#include "LogConfig/LogConfig.h"
#include "LogUtils/SpinLockGuard.h"
#include "LogUtils/TextUtils.h"
#include "platform/IniFile.h"
#include "platform/LastError.h"
#include "platform/Text.h"
#include "platform/UniqueHandle.h"
#include "platform/Time.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the DiscardCrc stamp is taken over UTF-16LE bytes");

namespace KXLOGEX {

const char16_t kLogParamSuffix[] = u"LogParam";

static_assert(CKXLogCtrl::kNameChars == kObjectNameChars);

namespace {

// Whether this process already said that it waits for someone else to
// create the block.
int32_t g_lNoBlockNoticed = 0;

// How long an opener waits for a creator in another process that is still
// filling the block (it publishes dwHeaderSize last).
constexpr uint32_t kCreatorWaitMs = 200;
constexpr uint32_t kLockSpinCount = 4000;  // every critical section of the library
constexpr int kCreatorSpins = 64;

// Waits, bounded, until the creator published the block. False when it did
// not within the bound: a creator that died half-way, or someone else's
// bytes; the block is used as it is then, as any other hostile contents.
bool WaitForCreator(const LogParamBlock* block) {
    for (int i = 0; i < kCreatorSpins; ++i)
        if (__atomic_load_n(&block->dwHeaderSize, __ATOMIC_ACQUIRE) == kLogParamHeaderSize) return true;
    const uint32_t start = plat::GetTickCount();
    for (uint32_t pauseMs = 1;; pauseMs = pauseMs < 8 ? pauseMs * 2 : 8) {
        if (__atomic_load_n(&block->dwHeaderSize, __ATOMIC_ACQUIRE) == kLogParamHeaderSize) return true;
        if (plat::GetTickCount() - start >= kCreatorWaitMs) return false;
        plat::Sleep(pauseMs);
    }
}

}  // namespace

CKXLogCtrl::CKXLogCtrl()
    : m_pParamBlock(nullptr),
      m_dwLastTick(0),
      m_lInitLock(0),
      m_bMonitorStarted(0),
      m_bCreateFailed(0),
      m_szName(),
      m_szDir(),
      m_dwDiscardStampLoaded(0),
      m_dwReloadWindowTick(0),
      m_nReloadsInWindow(0),
      m_applied{},
      m_bApplied(false) {
    m_cs.Init(kLockSpinCount);
}

CKXLogCtrl::~CKXLogCtrl() {
    // m_view and m_mapping unmap and close as the members go.
    __atomic_store_n(&m_pParamBlock, nullptr, __ATOMIC_RELEASE);
    m_setDiscardCrc.clear();
    m_cs.Delete();
}

void CKXLogCtrl::SetDumpType(uint32_t dwDumpType) {
    LogParamBlock* block = GetParamBlock();
    if (block) BlockStore(block->dwDumpType, dwDumpType);
}

uint32_t CKXLogCtrl::GetDumpType() {
    LogParamBlock* block = GetParamBlock();
    // Any value: the dump writer writes nothing for a type it does not know.
    return block ? BlockLoad(block->dwDumpType) : 0;
}

void CKXLogCtrl::SetNameAndDir(const char16_t* pszPrefix, const char16_t* pszDir) {
    plat::CriticalSectionGuard guard(m_cs);
    // The first call names the block; later ones change nothing.
    if (!m_szName[0]) {
        BuildObjectName(m_szName, pszPrefix, kLogParamSuffix);
        plat::CopyWString(m_szDir, kDirChars, pszDir);
    }
}

int CKXLogCtrl::Init(const char16_t* pszPrefix, const char16_t* pszDir) {
    if (IsMapped()) return 1;
    SetNameAndDir(pszPrefix, pszDir);
    // The closed mode applies to the first objects this process makes, this
    // block among them.
    char16_t iniPath[kDirChars];
    if (pszDir && KXLogUtils::JoinDirFile(iniPath, pszDir, u"KXLogEx.ini")) {
        char16_t group[64];
        plat::GetPrivateProfileString(u"Default", u"ShareGroup", u"", group, 64, iniPath);
        SetShareGroup(group);
    }
    KXLogUtils::SpinLockGuard lock(&m_lInitLock);
    if (!lock.Lock()) {
        KXDIAG(2, u"CKXLogCtrl::Init Lock failed!!");
        return -1;
    }
    if (IsMapped()) return 1;
    CreateImp();
    const int mapped = IsMapped() ? 1 : 0;
    KXDIAG(4, u"CKXLogCtrl::Init %s, Dir=%s, result: %d", m_szName, pszDir, mapped);
    return mapped;
}

int CKXLogCtrl::CreateImp() {
    KXDIAG(5, u"CKXLogCtrl::CreateImp Begin");
    __atomic_store_n(&m_dwLastTick, plat::GetTickCount(), __ATOMIC_RELAXED);
    if (m_mapping) return 0;

    char16_t name[kNameChars];
    char16_t dir[kDirChars];
    {
        plat::CriticalSectionGuard guard(m_cs);
        std::memcpy(name, m_szName, sizeof(name));
        std::memcpy(dir, m_szDir, sizeof(dir));
    }
    if (!name[0]) return -4;

    bool created = false;
    plat::UniqueHandle mapping(plat::OpenFileMapping(name));
    if (!mapping) {
        if (m_bCreateFailed) {
            const uint32_t error = plat::GetLastError();
            KXDIAG(2, u"CKXLogCtrl::CreateImp OpenFileMapping %s Error : %u", name, error);
            return -2;
        }
        {
            CSecurityAttr security;
            mapping.reset(plat::CreateFileMapping(security.Get(), kLogParamBlockSize, name));
        }
        const uint32_t error = plat::GetLastError();
        if (!mapping) {
            // A folder of the objects that is not trusted is said once, loudly.
            if (!ReportObjectTrust()) KXDIAG(2, u"CKXLogCtrl::CreateImp CreateFileMapping %s Error : %u", name, error);
            m_bCreateFailed = 1;
            return -1;
        }
        created = error != plat::KX_ERROR_ALREADY_EXISTS;
    }

    plat::UniqueView view(plat::MapViewOfFile(mapping.get()));
    if (!view) {
        const uint32_t error = plat::GetLastError();
        KXDIAG(2, u"CKXLogCtrl::CreateImp MapViewOfFile error: %u%s", error, plat::LastErrorCause().c_str());
        return -3;
    }

    LogParamBlock* block = static_cast<LogParamBlock*>(view.get());
    if (created) {
        std::memset(block, 0, kLogParamBlockSize);
        // Filled before it is published, so that no thread of this process
        // sees the block without its configuration; dwHeaderSize last, so
        // that another process that opened it meanwhile waits for the
        // configuration instead of reading level 0.
        ApplyIniConfig(block, dir);
        __atomic_store_n(&block->dwHeaderSize, kLogParamHeaderSize, __ATOMIC_RELEASE);
    } else {
        // Someone else's section: its first 44 bytes must be ours to write.
        // A view always maps read and write here, so what can fail is its
        // size (a section of that name made smaller by someone else).
        if (plat::GetViewSize(block) < kLogParamHeaderSize) {
            view.reset();
            mapping.reset();
            KXDIAG(1, u"CKXLogCtrl::CreateImp IsBadWritePtr, total log disabled");
            return -7;
        }
        // Used as it is: the creator applied the configuration, or is about to.
        if (!WaitForCreator(block))
            KXDIAG(3, u"CKXLogCtrl::CreateImp %s not published by its creator within %u ms, used as it is", name,
                   kCreatorWaitMs);
    }
    // Kept for the life of this object.
    m_mapping = std::move(mapping);
    m_view = std::move(view);
    __atomic_store_n(&m_pParamBlock, block, __ATOMIC_RELEASE);
    KXDIAG(4, u"CKXLogCtrl::CreateImp success");
    return created ? 1 : 2;
}

void CKXLogCtrl::ApplyIniConfig(LogParamBlock* pBlock, const char16_t* pszDir) {
    // Large (the DiscardCrc text alone is 8 KiB) but only on this rare path.
    CKXLogConfig config;
    if (!config.SetPathFromDir(pszDir)) return;  // no configuration: nLogLevel stays 0
    if (!config.Load()) return;
    config.CheckActiveConfig();
    ApplyConfigTo(pBlock, &config);
}

bool CKXLogCtrl::TryCreate() {
    KXLogUtils::SpinLockGuard lock(&m_lInitLock);
    if (lock.IsLocked()) CreateImp();
    return IsMapped();
}

bool CKXLogCtrl::IsNeedDispose(int nLevel) {
    LogParamBlock* block = GetParamBlock();
    if (!block) {
        if (plat::InterlockedCompareExchange(&g_lNoBlockNoticed, 1, 0) == 0)
            KXDIAG(3, u"CKXLogCtrl::IsNeedDispose: we maybe has no SECURITY right, wait other create it, try open it!");
        const uint32_t now = plat::GetTickCount();
        const uint32_t last = GetLastAttemptTick();
        if (last <= now && last + kRetryIntervalMs >= now) return false;
        if (!TryCreate()) return false;
        block = GetParamBlock();
    }
    if (nLevel <= 0) return false;
    return BlockLoad(block->nLogLevel) >= nLevel || BlockLoad(block->nStatsLevel) >= nLevel;
}

bool CKXLogCtrl::IsDiscardCrc(uint32_t dwCrcKey) {
    LogParamBlock* block = GetParamBlock();
    if (!block) return true;
    plat::CriticalSectionGuard guard(m_cs);
    const uint32_t stamp = BlockLoad(block->dwDiscardStamp);
    if (stamp != m_dwDiscardStampLoaded) {
        // Anyone may write the stamp: a stamp that keeps changing costs a few
        // reads of the file per second, never one per statement.
        const uint32_t now = plat::GetTickCount();
        if (now - m_dwReloadWindowTick > kRetryIntervalMs) {
            m_dwReloadWindowTick = now;
            m_nReloadsInWindow = 0;
        }
        if (m_nReloadsInWindow < kReloadsPerWindow) {
            ++m_nReloadsInWindow;
            ReadDiscardCrcList(m_szDir, m_setDiscardCrc);
            m_dwDiscardStampLoaded = stamp;
        }
    }
    return m_setDiscardCrc.count(dwCrcKey) != 0;
}

void CKXLogCtrl::ApplyConfig(const CKXLogConfig* pConfig) {
    AppliedWords w{};
    if (ApplyConfigTo(GetParamBlock(), pConfig, &w)) {
        m_applied = w;
        m_bApplied = true;
    }
}

void CKXLogCtrl::KeepApplied() {
    LogParamBlock* block = GetParamBlock();
    if (!block || !m_bApplied) return;
    const AppliedWords& w = m_applied;
    if (BlockLoad(block->dwHeaderSize) == kLogParamHeaderSize && BlockLoad(block->dwConfigId) == w.dwConfigId &&
        BlockLoad(block->nLogLevel) == w.nLogLevel && BlockLoad(block->nStatsLevel) == w.nStatsLevel &&
        BlockLoad(block->dwLogCrc) == w.dwLogCrc && BlockLoad(block->dwLogParam) == w.dwLogParam &&
        BlockLoad(block->dwDumpType) == w.dwDumpType && BlockLoad(block->dwOutputFlag) == w.dwOutputFlag &&
        BlockLoad(block->dwDiscardStamp) == w.dwDiscardStamp)
        return;
    KXDIAG(3, u"CKXLogCtrl::KeepApplied %s was changed by someone else, applied again", m_szName);
    StoreWords(block, w);
    __atomic_store_n(&block->dwHeaderSize, kLogParamHeaderSize, __ATOMIC_RELEASE);
}

void CKXLogCtrl::StoreWords(LogParamBlock* block, const AppliedWords& w) {
    BlockStore(block->dwDiscardStamp, w.dwDiscardStamp);
    BlockStore(block->dwConfigId, w.dwConfigId);
    BlockStore(block->nLogLevel, w.nLogLevel);
    BlockStore(block->nStatsLevel, w.nStatsLevel);
    BlockStore(block->dwLogCrc, w.dwLogCrc);
    BlockStore(block->dwLogParam, w.dwLogParam);
    BlockStore(block->dwDumpType, w.dwDumpType);
    BlockStore(block->dwOutputFlag, w.dwOutputFlag);
}

bool CKXLogCtrl::ApplyConfigTo(LogParamBlock* block, const CKXLogConfig* pConfig, AppliedWords* pApplied) {
    if (!block || !pConfig) return false;
    // The task queries are not const (they are virtual slots of the layout
    // peers expect); they only read.
    CKXLogTaskConfig* task = const_cast<CKXLogConfig*>(pConfig)->GetActiveConfig();
    if (!task) return false;

    size_t chars = 0;
    while (chars < kDiscardCrcChars && pConfig->m_szDiscardCrc[chars]) ++chars;
    const uint32_t stamp =
        chars ? KXLogUtils::Crc32Update(0, pConfig->m_szDiscardCrc, static_cast<int>(chars * sizeof(char16_t))) : 0;

    AppliedWords w{};
    w.dwDiscardStamp = stamp;
    w.dwConfigId = task->m_dwConfigId;
    w.nLogLevel = task->m_nLogLevel;
    w.nStatsLevel = task->m_nStatsLevel;
    w.dwLogCrc = task->m_dwLogCrc;
    w.dwLogParam = task->m_dwLogParam;
    w.dwDumpType = task->m_dwDumpType;
    w.dwOutputFlag = task->m_dwOutputFlag;
    StoreWords(block, w);
    BlockStore(block->lLogLatch, task->IsLogTaskComplete() ? 1 : 0);
    BlockStore(block->lDumpLatch, task->IsDumpComplete() ? 1 : 0);
    // A block someone scribbled over is whole again for the next opener.
    if (BlockLoad(block->dwHeaderSize) != kLogParamHeaderSize)
        __atomic_store_n(&block->dwHeaderSize, kLogParamHeaderSize, __ATOMIC_RELEASE);
    if (pApplied) *pApplied = w;
    return true;
}

}  // namespace KXLOGEX
