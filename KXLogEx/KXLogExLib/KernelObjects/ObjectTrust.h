// Whether this process trusts the folders that hold the library's named
// objects, who holds the monitor right, and waiting for a ring another
// process is still making. For the tools (kxlog write, kxlog status,
// kxlog monitor) and the library's own reports.
#ifndef KXLOGEX_KERNELOBJECTS_OBJECTTRUST_H
#define KXLOGEX_KERNELOBJECTS_OBJECTTRUST_H

#include <cstdint>
#include <optional>
#include <string>

namespace KXLOGEX {

class CShareLogFile;

// Why the objects cannot be had because a folder is not trusted: "the
// object folder /dev/shm/kxlogex/global is owned by uid 65534 (nobody), mode
// 0777: not trusted (...)"; empty when no folder was refused. The first
// refusal is reported once per process as an ERROR line on standard error
// and in the diagnostic log (ReportObjectTrust).
std::string ObjectTrustProblem();
// Writes that ERROR line when a folder was refused and it was not written
// yet; true when there is a refusal.
bool ReportObjectTrust();

// Who holds the monitor right of the logger name (pszName as given to the
// logger, e.g. the global logger name): its pid and, when /proc tells it,
// its uid. False when no one holds it (or the holder cannot be seen).
struct MonitorRightHolder {
    uint32_t pid = 0;
    std::optional<uint32_t> uid;
};
bool GetMonitorRightHolder(const char16_t* pszName, MonitorRightHolder* pHolder);

// Whether this process may take the monitor right of that logger name: on
// the machine's object root only root and the service user may drain a
// "Global\" name. False with a sentence saying why.
bool MayTakeMonitorRight(const char16_t* pszName, std::string* pWhy);

// Maps the shared log buffer, trying again for up to budgetMs while another
// process is still making it (a ring whose header is not written yet cannot
// be mapped). True once mapped.
bool MapShareLogPatiently(CShareLogFile& share, uint32_t budgetMs);

}  // namespace KXLOGEX

#endif
