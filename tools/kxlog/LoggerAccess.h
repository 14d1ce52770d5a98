// How the operator commands reach the logger: its name and directory from
// the command line (or the product's defaults) and the initialised
// process-wide logger.
#ifndef TOOLS_KXLOG_LOGGERACCESS_H
#define TOOLS_KXLOG_LOGGERACCESS_H

#include "Options.h"
#include "platform/Text.h"

namespace KXLOGEX {
class CShareLogger;
}

namespace kxlog {

// --name, else the global logger name.
plat::WString LoggerNameOf(const Options& o);

// --dir, else InstallDir from the registry file, else the directory of the
// executable: where the log client finds "KXLogEx.ini".
plat::WString LoggerDirOf(const Options& o);

// The process-wide logger initialised with both; null when there is none.
KXLOGEX::CShareLogger* OpenLogger(const Options& o);

}  // namespace kxlog

#endif
