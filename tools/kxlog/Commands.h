// The subcommands of kxlog. Each returns the process's exit code.
#ifndef TOOLS_KXLOG_COMMANDS_H
#define TOOLS_KXLOG_COMMANDS_H

#include "Options.h"

namespace kxlog {

int RunMonitor(const Options& o);
int RunWrite(const Options& o);
int RunKey(const Options& o);
int RunStatus(const Options& o);
int RunReload(const Options& o);
int RunTail(const Options& o);

}  // namespace kxlog

#endif
