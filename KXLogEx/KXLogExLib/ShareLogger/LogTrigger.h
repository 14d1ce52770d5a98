// The statement trigger: the active configuration picks out one statement by
// its key (and parameter); its first execution anywhere captures the line with
// the process's command line, asks the monitor to save the shared log up to
// that point, and, when configured, writes a dump of the process. Two latches
// in the shared control block make each happen once until re-armed.
#ifndef KXLOGEX_LOGTRIGGER_H
#define KXLOGEX_LOGTRIGGER_H

#include <cstdint>

#include "LogTypes/LogRecord.h"

namespace KXLOGEX {

class CKXLogCtrl;
class CShareLogFile;

constexpr uint32_t TRIGGER_CAPTURE = 1;  // bit 0: capture line and DisposeLog request
constexpr uint32_t TRIGGER_DUMP = 2;     // bit 1: dump and DisposeDump request

class LogTrigger {
public:
    // The trigger bits of a statement; fires the latches it claims.
    static uint32_t TriggerMatch(const LogContext& ctx, CKXLogCtrl& ctrl);

    // The line, CR LF, then "[SYSTEM_CRC]CMD: " and the command line, as one
    // write into the shared buffer; bytes written.
    static uint32_t WriteCaptureLine(CShareLogFile& shareFile, const char16_t* line, int length);

    // Posts the DisposeLog request for the statement (position: dwLogEnd now).
    static int PostDisposeLog(const LogContext& ctx, CShareLogFile& shareFile);

    // Writes a dump for dump types 1 and 2 and posts the DisposeDump request;
    // the result of posting, or 0.
    static int RequestDump(const LogContext& ctx, CKXLogCtrl& ctrl, CShareLogFile& shareFile);
};

}  // namespace KXLOGEX

#endif
