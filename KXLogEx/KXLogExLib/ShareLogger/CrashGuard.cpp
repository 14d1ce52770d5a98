#include "ShareLogger/CrashGuard.h"

#include "platform/CrashGuard.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "platform/SharedRecordFile.h"
#include "platform/Text.h"

namespace KXLOGEX {
namespace {

constexpr int kMaxPath = 260;

// Read and increased without interlocking: two simultaneous faults under a
// debugger may both pass with the same count.
volatile int32_t g_nDebuggerPasses = 0;

// The directory-and-name join of the library's path utilities, kept here in a
// form that allocates nothing, because it runs in the fault handler: 0 when
// the path does not fit in kMaxPath characters.
int JoinRecordPath(char16_t* out, const char16_t* pszDir, const char16_t* pszFile) {
    size_t fileLen = plat::WStrLen(pszFile);
    if (fileLen == 0 || fileLen >= kMaxPath) return 0;
    size_t n = 0;
    if (pszDir && *pszDir) {
        size_t dirLen = plat::WStrLen(pszDir);
        if (dirLen + fileLen + 1 >= kMaxPath) return 0;
        for (; n < dirLen; ++n) out[n] = pszDir[n];
        if (!plat::IsPathSep(out[n - 1])) out[n++] = plat::kPathSep;
    } else {
        char16_t exe[kMaxPath];
        size_t len = plat::GetExecutablePathSafe(exe, kMaxPath);
        size_t dirLen = 0;
        for (size_t i = len; i-- > 0;)
            if (plat::IsPathSep(exe[i])) {
                dirLen = i + 1;
                break;
            }
        if (dirLen == 0 || dirLen + fileLen >= kMaxPath) return 0;
        for (; n < dirLen; ++n) out[n] = exe[n];
    }
    for (size_t i = 0; i <= fileLen; ++i) out[n + i] = pszFile[i];
    return 1;
}

// Records the fault when none was passed on in the last twelve hours.
bool RecordFault(const char16_t* pszDir) {
    char16_t path[kMaxPath];
    if (!JoinRecordPath(path, pszDir, kLastExceptionFile)) return false;
    // Shared by every user of the product folder: created 0666, never through a link.
    int fd = plat::FaultSafeOpenSharedRecord(path);
    if (fd < 0) return false;
    unsigned char bytes[8] = {};
    int64_t stored = 0;
    if (plat::FaultSafeRead(fd, bytes, 8, 0) == 8) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
        stored = static_cast<int64_t>(v);
    }
    int64_t now = plat::FaultSafeUnixTime();
    // Anyone may write the record: a time before the epoch or more than the
    // interval ahead of now (no clock set back explains it) is no fault
    // passed on, so an absurd value cannot swallow faults for ever.
    if (stored < 0 || (now >= 0 && stored - now > kPassOnIntervalSeconds)) stored = 0;
    int64_t due;
    bool recorded = false;
    if (!__builtin_add_overflow(stored, kPassOnIntervalSeconds, &due) && now >= due) {
        uint64_t v = static_cast<uint64_t>(now);
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
        recorded = plat::FaultSafeWrite(fd, bytes, 8, 0) == 8;
    }
    plat::FaultSafeClose(fd);
    return recorded;
}

int Filter(void* arg, int /*signo*/) { return CrashGuardFilter(static_cast<const char16_t*>(arg)); }

}  // namespace

int CrashGuardFilter(const char16_t* pszDir) {
    if (plat::IsDebuggerPresent()) {
        if (g_nDebuggerPasses >= kDebuggerPasses) return CRASHGUARD_HANDLE;
        g_nDebuggerPasses = g_nDebuggerPasses + 1;
        return CRASHGUARD_PASS_ON;
    }
    return RecordFault(pszDir) ? CRASHGUARD_PASS_ON : CRASHGUARD_HANDLE;
}

int CrashGuardCall(const char16_t* pszDir, volatile int32_t* pbDisabled, int (*pfnBody)(void*), void* pArg) {
    static_assert(int(CRASHGUARD_PASS_ON) == int(plat::kGuardPassOn) && int(CRASHGUARD_HANDLE) == int(plat::kGuardHandle),
                  "verdicts match the platform guard");
    int result = 0;
    if (!plat::GuardedCall(pfnBody, pArg, Filter, const_cast<char16_t*>(pszDir), &result)) {
        if (pbDisabled) *pbDisabled = 1;
        return 0;
    }
    return result;
}

int32_t CrashGuardDebuggerPasses() { return g_nDebuggerPasses; }

}  // namespace KXLOGEX
