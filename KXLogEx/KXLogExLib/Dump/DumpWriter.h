// The dump writer: a core dump of the calling process into the log
// directory, when the statement trigger asks for one. The control block's
// DumpType decides whether a dump is written and how much it holds.
#ifndef KXLOGEX_DUMP_DUMPWRITER_H
#define KXLOGEX_DUMP_DUMPWRITER_H

#include <cstdint>

namespace KXLOGEX {

// Values of the control block's DumpType.
enum {
    DUMP_TYPE_NONE = 0,
    DUMP_TYPE_NORMAL = 1,  // the calling thread's stack and the modules' data
    DUMP_TYPE_FULL = 2,    // all readable memory
};

// Whether a dump type writes a dump at all (1 and 2 do; every other value not).
bool IsDumpWanted(uint32_t dwDumpType);

// Writes a dump of the calling process to pszPath (a full path of at most 259
// characters), replacing a file of that name. The dump describes a breakpoint
// in this function: the calling thread's registers are captured here, and a
// debugger opening the dump shows WriteDumpFile as the innermost frame. The
// file is private to the user (mode 0600). Returns 1 when the dump was
// written and kept; 0 otherwise, and then no file is left. A dump type that
// writes no dump returns 0 at once.
int WriteDumpFile(const char16_t* pszPath, uint32_t dwDumpType);

// The naming step in front of WriteDumpFile: the file manager's
// CreateLogFileName for an extension, which writes a new full path into
// pszPath (260 characters) and returns its FileId, 0 on failure.
typedef uint32_t (*PFN_CreateLogFileName)(void* pContext, const char16_t* pszExt, char16_t* pszPath);

// Takes a new "dmp" name through pfnCreateName and writes the dump there.
// Returns the dump file's FileId, or 0 when the dump type writes no dump (no
// name is taken then), the name cannot be had, or the dump fails.
uint32_t WriteNamedDumpFile(uint32_t dwDumpType, PFN_CreateLogFileName pfnCreateName, void* pContext,
                            char16_t* pszPath);

}  // namespace KXLOGEX

#endif
