#include "Dump/DumpWriter.h"

#include <cstring>

#include "LogFile/KXLogFileManager.h"
#include "platform/CoreDump.h"
#include "platform/LastError.h"
#include "platform/Text.h"
#include "platform/UniqueFd.h"

namespace KXLOGEX {

namespace {

// Dump paths are bounded as Windows paths are (MAX_PATH, with the NUL).
constexpr size_t kMaxPathChars = 260;

}  // namespace

bool IsDumpWanted(uint32_t dwDumpType) { return dwDumpType == DUMP_TYPE_NORMAL || dwDumpType == DUMP_TYPE_FULL; }

// The capture is never resumed a second time, so nothing can be clobbered.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wclobbered"
// Not inlined: the capture below must happen in a frame of this name.
__attribute__((noinline)) int WriteDumpFile(const char16_t* pszPath, uint32_t dwDumpType) {
    if (!IsDumpWanted(dwDumpType) || !pszPath || !*pszPath) return 0;
    const size_t len = plat::WStrLen(pszPath);
    if (len >= kMaxPathChars) {
        plat::SetLastError(plat::KX_ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    plat::ThreadContext context;
    std::memset(&context, 0, sizeof(context));
    if (PLAT_CAPTURE_THREAD_CONTEXT(&context) != 0) return 0;
    plat::CoreDumpContents contents =
        dwDumpType == DUMP_TYPE_FULL ? plat::kCoreDumpAllMemory : plat::kCoreDumpThreadAndData;
    return plat::WriteCoreDump(plat::WStringView(pszPath, len), contents, &context) ? 1 : 0;
}
#pragma GCC diagnostic pop

uint32_t WriteNamedDumpFile(uint32_t dwDumpType, PFN_CreateLogFileName pfnCreateName, void* pContext,
                            char16_t* pszPath) {
    if (!IsDumpWanted(dwDumpType) || !pfnCreateName || !pszPath) return 0;
    // The file manager names the dump (CreateLogFileName with "dmp").
    uint32_t fileId = pfnCreateName(pContext, u"dmp", pszPath);
    if (fileId == 0) return 0;
    // A name in the log folder is written into the folder that was checked,
    // whatever its path leads to by now.
    plat::UniqueFd folder;
    CKXLogFileManager* files = CKXLogFileManager::Instance();
    const plat::WString target = files ? files->HeldFolderPath(pszPath, folder) : plat::WString(pszPath);
    if (target.empty()) return 0;
    return WriteDumpFile(target.c_str(), dwDumpType) ? fileId : 0;
}

}  // namespace KXLOGEX
