// Shared pieces of the logger tests: a private namespace and product folder
// per process, statements made the way the log client makes them, and the
// text of the shared ring.
#ifndef TESTS_LOGGER_LOGGERTESTSUPPORT_H
#define TESTS_LOGGER_LOGGERTESTSUPPORT_H

#include <cstdarg>
#include <cstdint>
#include <string>

#include "LogTypes/IKXLogEx.h"
#include "LogTypes/LogRecord.h"

namespace loggertest {

// A fresh folder with "objects/" (the named-object root), "tmp/" and a
// product folder "product/"; sets KXLOG_OBJECT_ROOT, TMPDIR and
// KX_REGISTRY_FILE (to a file that does not exist) for this process.
std::string MakeIsolatedRoot();

// Writes product/KXLogEx.ini.
void WriteIni(const std::string& productDir, const std::string& text);

// One statement with a narrow format, as the log client packs it.
int32_t LogNarrow(KXLOGEX::IKXLogEx* logger, uint32_t* keyCell, int level, uint32_t param, const char16_t* file,
                  int line, const char16_t* function, const char* format, ...);
// The same with a wide format.
int32_t LogWide(KXLOGEX::IKXLogEx* logger, uint32_t* keyCell, int level, uint32_t param, const char16_t* file,
                int line, const char16_t* function, const char16_t* format, ...);

// Everything in the ring of the named logger from position 0 (waits until
// writers are idle so nothing is held back).
std::string RingText(const char16_t* loggerName);

// The statement key of a site in file (a bare file name, as the logger keeps
// it) with this narrow format: what LogCrc= names to trigger on it.
uint32_t KeyOf(const char16_t* file, const char* narrowFormat);

}  // namespace loggertest

#endif
