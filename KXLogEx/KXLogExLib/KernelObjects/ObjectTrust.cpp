/*
 * Answers what has to be known before the shared objects are used: whether a folder was refused,
 * who holds the monitor right, whether this process may take it, and whether the log buffer can be
 * mapped yet. The refusal text of the platform layer drives both the error report and the early
 * end of the mapping wait.
 */
#include "KernelObjects/ObjectTrust.h"

#include <unistd.h>

#include <cstdio>

#include "DiagLog.h"
#include "KernelObjects/KernelObjectName.h"
#include "ShareLogFile/ShareLogFile.h"
#include "platform/ObjectNamespace.h"
#include "platform/RightHolder.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "platform/Time.h"

namespace KXLOGEX {

namespace {

int32_t g_bTrustReported = 0;
constexpr uint32_t kMapRetryMs = 5;

}  // namespace

std::string ObjectTrustProblem() { return plat::DescribeNamespaceRefusal(); }

bool ReportObjectTrust() {
    const std::string why = ObjectTrustProblem();
    if (why.empty()) return false;
    // The exchange lets one caller see 0, so racing threads print the line once while each still
    // returns true.
    if (__atomic_exchange_n(&g_bTrustReported, 1, __ATOMIC_ACQ_REL) == 0) {
        std::fprintf(stderr, "kxlogex: ERROR: %s; nothing is logged\n", why.c_str());
        const plat::WString wide = plat::Utf8ToUtf16(why);
        KXDIAG(2, u"CKXLogCtrl::CreateImp %s", wide.c_str());
    }
    return true;
}

bool GetMonitorRightHolder(const char16_t* pszName, MonitorRightHolder* pHolder) {
    char16_t szRight[kObjectNameChars];
    BuildObjectName(szRight, pszName, u"MonitorRight");
    const std::optional<plat::RightHolder> holder = plat::GetRightHolder(szRight);
    if (!holder) return false;
    if (pHolder) {
        pHolder->pid = holder->pid;
        pHolder->uid = holder->uid;
    }
    return true;
}

bool MayTakeMonitorRight(const char16_t* pszName, std::string* pWhy) {
    char16_t szRight[kObjectNameChars];
    BuildObjectName(szRight, pszName, u"MonitorRight");
    plat::ObjectPlace place;
    // Refusal needs all four: a name that maps, a global place, machine rules in force and an
    // effective uid that is no machine user.
    if (!plat::MapObjectName(szRight, &place) || !place.global || !plat::MachineRulesApply() ||
        plat::IsMachineUser(::geteuid()))
        return true;
    if (pWhy)
        *pWhy = "only root or the service user drains the machine's log (this is uid " + std::to_string(::geteuid()) +
                "); a monitor of another user needs an object root of its own (KXLOG_OBJECT_ROOT)";
    return false;
}

bool MapShareLogPatiently(CShareLogFile& share, uint32_t budgetMs) {
    const uint32_t start = plat::GetTickCount();
    for (;;) {
        if (share.TryCreate()) return true;
        // A refused folder ends the wait at once, and a budget of 0 still gets one attempt.
        if (!ObjectTrustProblem().empty() || plat::GetTickCount() - start >= budgetMs) return false;
        plat::SleepMs(kMapRetryMs);
    }
}

}  // namespace KXLOGEX
