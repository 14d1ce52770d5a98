/*
 * Derives from a task's stored fields which work is needed and which is done, and selects the
 * configuration in force. Work that is not needed counts as complete, so the combined tests can
 * simply join the single ones, and the completion time follows from them.
 */
#include "DiagLog.h"
#include "LogConfig/LogConfig.h"
#include "platform/Time.h"

namespace KXLOGEX {

// A nonzero LogCrc rules out the plain log and asks for the shared one, so the two needs never
// hold together: FileSize 10 with LogCrc 7 needs only the shared log.
bool CKXLogTaskConfig::IsNeedLog() { return m_dwFileSize != 0 && m_dwLogCrc == 0; }

bool CKXLogTaskConfig::IsLogComplete() { return !IsNeedLog() || (m_dwCompleteFlag & COMPLETE_LOG) != 0; }

bool CKXLogTaskConfig::IsNeedShareLog() { return m_dwLogCrc != 0; }

bool CKXLogTaskConfig::IsShareLogComplete() {
    return !IsNeedShareLog() || (m_dwCompleteFlag & COMPLETE_SHARELOG) != 0;
}

bool CKXLogTaskConfig::IsNeedDump() { return m_dwLogCrc != 0 && m_dwDumpType != 0; }

bool CKXLogTaskConfig::IsDumpComplete() { return !IsNeedDump() || (m_dwCompleteFlag & COMPLETE_DUMP) != 0; }

bool CKXLogTaskConfig::IsLogTaskComplete() { return IsLogComplete() && IsShareLogComplete(); }

// With LogCrc 5, DumpType 1, COMPLETE_SHARELOG set and COMPLETE_DUMP clear, IsLogTaskComplete is
// true but this is still false.
bool CKXLogTaskConfig::IsAllComplete() { return IsLogComplete() && IsShareLogComplete() && IsDumpComplete(); }

// Every configuration counts as applicable; the Local one is asked first and
// therefore always wins.
void CKXLogTaskConfig::UpdateState() { m_nState = CONFIG_STATE_ACTIVE; }

void CKXLogTaskConfig::UpdateCompleteTime() {
    if (IsAllComplete()) {
        // Repeated calls keep the first completion time; it is cleared once some needed work is
        // open again.
        if (m_llCompleteTime == CONFIG_TIME_NONE) m_llCompleteTime = plat::GetUnixTime();
    } else {
        m_llCompleteTime = CONFIG_TIME_NONE;
    }
}

void CKXLogConfig::CheckActiveConfig() {
    m_LocalConfig.UpdateState();
    if (m_LocalConfig.m_nState == CONFIG_STATE_ACTIVE) {
        m_dwActiveConfig = m_LocalConfig.m_dwConfigId;
        KXDIAG(5, u"CKXLogConfig::CheckActiveConfig return Local config");
        return;
    }
    m_CloudConfig.UpdateState();
    if (m_CloudConfig.m_nState == CONFIG_STATE_ACTIVE) {
        m_dwActiveConfig = m_CloudConfig.m_dwConfigId;
        KXDIAG(5, u"CKXLogConfig::CheckActiveConfig return Cloud config");
        return;
    }
    m_dwActiveConfig = CONFIG_DEFAULT;
    KXDIAG(5, u"CKXLogConfig::CheckActiveConfig return Default config");
}

}  // namespace KXLOGEX
