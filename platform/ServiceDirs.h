// Folders that the service manager hands a service it starts.
#ifndef PLATFORM_SERVICEDIRS_H
#define PLATFORM_SERVICEDIRS_H

#include "platform/Text.h"

namespace plat {

// The service's own log folder: the first entry of LOGS_DIRECTORY, which
// systemd sets for a unit with LogsDirectory=, ending with a separator. Used
// only when it is an absolute path of at most 228 characters to a directory
// owned by the effective user and writable by no one else; empty otherwise
// (also when the setting is missing).
WString GetServiceLogsDirectory();

}  // namespace plat

#endif
