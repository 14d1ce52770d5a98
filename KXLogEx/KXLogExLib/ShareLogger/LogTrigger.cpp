/*
 * Turns a statement's key into trigger bits and carries out what the bits ask for.
 * CShareLogger::Log gets them from TriggerMatch before formatting; Dispatch then writes the
 * capture line, posts the log request and requests the dump, in that order. The latches live in
 * the shared control block and nothing here resets them, so a caller has to act on the bits it
 * receives.
 */
#include "ShareLogger/LogTrigger.h"

#include <cstring>
#include <memory>
#include <new>

#include "Dump/DumpWriter.h"
#include "LogCtrl/KXLogCtrl.h"
#include "LogFile/KXLogFileManager.h"
#include "LogUtils/LogUtils.h"
#include "ShareLogFile/ShareLogFile.h"
#include "ShareLogger/LogLineFormat.h"
#include "platform/Format.h"
#include "platform/KernelObjects.h"
#include "platform/Process.h"
#include "platform/Text.h"

namespace KXLOGEX {

uint32_t LogTrigger::TriggerMatch(const LogContext& ctx, CKXLogCtrl& ctrl) {
    if (ctx.dwCrcKey == 0) return 0;
    LogParamBlock* block = ctrl.GetParamBlock();
    // A configured parameter of 0 matches every statement with the key; a configured 5 matches
    // only dwParam 5.
    const bool matched = block && BlockLoad(block->dwLogCrc) == ctx.dwCrcKey &&
                         (BlockLoad(block->dwLogParam) == ctx.pRecord->dwParam || BlockLoad(block->dwLogParam) == 0);
    // Both words all ones let any statement with a non-zero key claim the capture, but not the
    // dump, which needs matched.
    if (!matched && !(block && BlockLoad(block->dwLogCrc) == 0xFFFFFFFFu && BlockLoad(block->dwLogParam) == 0xFFFFFFFFu)) return 0;
    uint32_t bits = 0;
    // The exchange returns the old value, so of several callers at once only the one that turns 0
    // into 1 gets the bit.
    if (plat::InterlockedCompareExchange(&block->lLogLatch, 1, 0) == 0) bits |= TRIGGER_CAPTURE;
    // The dump type is tested first, so with type 0 the latch stays unclaimed.
    if (matched && ctrl.GetDumpType() > 0 && plat::InterlockedCompareExchange(&block->lDumpLatch, 1, 0) == 0)
        bits |= TRIGGER_DUMP;
    return bits;
}

uint32_t LogTrigger::WriteCaptureLine(CShareLogFile& shareFile, const char16_t* line, int length) {
    while (length > 0 && (line[length - 1] == u'\r' || line[length - 1] == u'\n')) --length;
    const size_t lineChars = static_cast<size_t>(length) + 2;
    // The capture is rare: the one statement path that may allocate.
    std::unique_ptr<char16_t[]> text(new (std::nothrow) char16_t[lineChars + 2048]);
    if (!text) return WriteLine(shareFile, line, length);
    std::memcpy(text.get(), line, static_cast<size_t>(length) * sizeof(char16_t));
    text[length] = u'\r';
    text[length + 1] = u'\n';
    const char16_t* commandLine = plat::GetCommandLine();
    int n = plat::FormatWide(text.get() + lineChars, 2048, u"[SYSTEM_CRC]CMD: %s", commandLine);
    // Only a cut counts as text; any other failure leaves the buffer empty.
    if (n == plat::kFormatTruncated) n = static_cast<int>(plat::WStrLen(text.get() + lineChars));
    if (n < 0) n = 0;
    const size_t total = lineChars + static_cast<size_t>(n);
    // A UTF-16 unit needs at most 3 UTF-8 bytes; the 2 extra hold the final CR LF. With length 10
    // and n 20, total is 32, cap 96 and the buffer 98 bytes.
    std::unique_ptr<char[]> bytes(new (std::nothrow) char[total * 3 + 2]);
    uint32_t written = 0;
    if (bytes) {
        // The statement's line and the command line each keep their own
        // breaks from starting lines; the CR LF between them ends the first.
        const int cap = static_cast<int>(total * 3);
        int b = ToUtf8(text.get(), length, bytes.get(), cap);
        if (b < 0) b = 0;
        b = MarkLineBreaks(bytes.get(), b, cap);
        bytes[b++] = '\r';
        bytes[b++] = '\n';
        int c = ToUtf8(text.get() + lineChars, n, bytes.get() + b, cap - b);
        if (c < 0) c = 0;
        while (c > 0 && (bytes[b + c - 1] == '\r' || bytes[b + c - 1] == '\n')) --c;
        // Trailing breaks are trimmed before this, because marking puts a TAB after each and would
        // hide them from the trim.
        c = MarkLineBreaks(bytes.get() + b, c, cap - b);
        b += c;
        while (b > 0 && (bytes[b - 1] == '\r' || bytes[b - 1] == '\n')) --b;
        // With no command line text, the trim above also removes the separating CR LF, so one
        // still ends the write.
        bytes[b++] = '\r';
        bytes[b++] = '\n';
        written = shareFile.Write(bytes.get(), static_cast<uint32_t>(b));
    }
    return written;
}

int LogTrigger::PostDisposeLog(const LogContext& ctx, CShareLogFile& shareFile) {
    ShareLogMessage msg{};
    msg.dwType = SHARELOG_MSG_DISPOSE_LOG;
    msg.dwParam1 = ctx.dwCrcKey;
    msg.dwParam2 = ctx.pRecord->dwParam;
    // Dispatch posts after writing, so this position takes in the capture line.
    msg.dwParam3 = shareFile.IsMapped() ? shareFile.GetLogEnd() : 0;
    return shareFile.PostMessage(&msg);
}

int LogTrigger::RequestDump(const LogContext& ctx, CKXLogCtrl& ctrl, CShareLogFile& shareFile) {
    CKXLogFileManager* files = CKXLogFileManager::Instance();
    if (!files) return 0;
    // The dump writer takes a new "dmp" name from the file manager only for a
    // dump type that writes a dump, and the control block's DumpType itself.
    char16_t path[260];
    const FileId id = WriteNamedDumpFile(
        ctrl.GetDumpType(),
        [](void* manager, const char16_t* ext, char16_t* out) -> uint32_t {
            return static_cast<CKXLogFileManager*>(manager)->CreateLogFileName(ext, out);
        },
        files, path);
    if (id == 0) return 0;
    ShareLogMessage msg{};
    msg.dwType = SHARELOG_MSG_DISPOSE_DUMP;
    msg.dwParam1 = id;
    msg.dwParam2 = ctx.dwCrcKey;
    msg.dwParam3 = ctx.pRecord->dwParam;
    return shareFile.PostMessage(&msg);
}

}  // namespace KXLOGEX
