/*
 * Turns the command line's name and directory, or their defaults, into an initialised process-wide
 * logger. OpenLogger gets both values from LoggerNameOf and LoggerDirOf, which open nothing and
 * can be used alone.
 */
#include "LoggerAccess.h"

#include "ShareLogger/ShareLogClient.h"
#include "ShareLogger/ShareLogger.h"
#include "platform/Registry.h"
#include "platform/System.h"

namespace kxlog {

namespace {

// The install folder is a Windows-sized path (MAX_PATH, with the NUL).
constexpr size_t kMaxPathChars = 260;

}  // namespace

plat::WString LoggerNameOf(const Options& o) {
    return o.hasName ? plat::Utf8ToUtf16(o.name) : plat::WString(KXLOGEX::kGlobalLoggerName);
}

plat::WString LoggerDirOf(const Options& o) {
    // The flag decides, not the text: a --dir given with an empty value is still used as it is.
    if (o.hasDir) return plat::Utf8ToUtf16(o.dir);
    char16_t installDir[kMaxPathChars];
    if (plat::RegistryReadValuePath(KXLOGEX::kInstallDirValue, installDir, kMaxPathChars)) {
        // Ends the text inside the buffer even if the value filled it completely.
        installDir[kMaxPathChars - 1] = 0;
        return plat::WString(installDir);
    }
    const plat::WString exe = plat::GetExecutablePath();
    const size_t cut = exe.find_last_of(u"/\\");
    // "/opt/kx/kxlog" gives "/opt/kx".
    return cut == plat::WString::npos ? exe : exe.substr(0, cut);
}

KXLOGEX::CShareLogger* OpenLogger(const Options& o) {
    KXLOGEX::CShareLogger* logger = KXLOGEX::CShareLogger::Instance();
    if (!logger) return nullptr;
    const plat::WString name = LoggerNameOf(o);
    const plat::WString dir = LoggerDirOf(o);
    logger->Init(name.c_str(), dir.c_str());
    return logger;
}

}  // namespace kxlog
