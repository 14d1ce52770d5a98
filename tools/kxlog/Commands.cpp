#include "Commands.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "FileReadyCommand.h"
#include "StatusFacts.h"
#include "TerminalText.h"
#include "KXLogMonitor/KXLogMonitor.h"
#include "KernelObjects/KernelObjectName.h"
#include "KernelObjects/ObjectTrust.h"
#include "KXLogMonitor/MonitorFacts.h"
#include "LogConfig/LogConfig.h"
#include "LogFile/KXLogFileManager.h"
#include "LogFile/LineSinks.h"
#include "LogTypes/LogRecord.h"
#include "ShareLogger/LogLineFormat.h"
#include "ShareLogger/ShareLogClient.h"
#include "ShareLogger/ShareLogger.h"
#include "platform/Format.h"
#include "platform/KernelObjects.h"
#include "platform/LastError.h"
#include "platform/Registry.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "platform/Time.h"

namespace kxlog {

using KXLOGEX::CShareLogger;

namespace {

// How long kxlog monitor waits to see its monitor take the right before it
// says that it waits for another one.
constexpr int kRightWaitMs = 500;

plat::WString LoggerName(const Options& o) {
    return o.hasName ? plat::Utf8ToUtf16(o.name) : plat::WString(KXLOGEX::kGlobalLoggerName);
}

// The product directory as the log client finds it: InstallDir from the
// registry, else the directory of the executable.
plat::WString LoggerDir(const Options& o) {
    if (o.hasDir) return plat::Utf8ToUtf16(o.dir);
    char16_t installDir[260];
    if (plat::RegistryReadValuePath(KXLOGEX::kInstallDirValue, installDir, 260)) {
        installDir[259] = 0;
        return plat::WString(installDir);
    }
    const plat::WString exe = plat::GetExecutablePath();
    const size_t cut = exe.find_last_of(u"/\\");
    return cut == plat::WString::npos ? exe : exe.substr(0, cut);
}

CShareLogger* InitLogger(const Options& o) {
    CShareLogger* logger = CShareLogger::Instance();
    if (!logger) return nullptr;
    const plat::WString name = LoggerName(o);
    const plat::WString dir = LoggerDir(o);
    logger->Init(name.c_str(), dir.c_str());
    return logger;
}

std::string Narrow(const plat::WString& text) { return plat::Utf16ToUtf8(text); }

// The message as the narrow (code page 936) format of a statement.
std::string NarrowFormat(const std::string& utf8) {
    const plat::WString wide = plat::Utf8ToUtf16(utf8);
    std::string out(wide.size() * 2 + 1, '\0');
    const size_t n = plat::WideToCp936(wide.c_str(), static_cast<ptrdiff_t>(wide.size()), out.data(), out.size());
    out.resize(n);
    return out;
}

// The file part of a source path, as the logger keeps it.
plat::WString SourceFileName(const std::string& file) {
    plat::WString w = plat::Utf8ToUtf16(file);
    const size_t cut = w.find_last_of(u"/\\");
    return cut == plat::WString::npos ? w : w.substr(cut + 1);
}

// A statement format without arguments: every '%' must be part of "%%".
bool HasNoConversions(const std::string& format) {
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        if (i + 1 < format.size() && format[i + 1] == '%') {
            ++i;
            continue;
        }
        return false;
    }
    return true;
}

// Hands the record to the logger with an (empty) argument list of its own.
// "error 5, Permission denied (errno 13)": the last-error code and, when it
// came from the system, its cause.
std::string LastErrorNote() {
    const uint32_t code = plat::GetLastError();
    const int err = plat::GetLastErrno();
    std::string note = "error " + std::to_string(code);
    if (err != 0) note += ", " + plat::ErrnoText(err);
    return note;
}

// Why the shared objects could not be had: the last error, with the trust
// check's reason when the objects were refused.
std::string ObjectsRefusedNote() {
    const std::string why = KXLOGEX::ObjectTrustProblem();
    return why.empty() ? LastErrorNote() : why + "; " + LastErrorNote();
}

void LogRecordNoArgs(CShareLogger* logger, KXLOGEX::LogRecord* record, ...) {
    va_list args;
    va_start(args, record);
    record->pArgs = &args;
    logger->Log(record);
    va_end(args);
}

void BlockStopSignals(sigset_t& set) {
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

volatile sig_atomic_t g_stop = 0;

// How long a starting monitor waits for a ring another process is making.
constexpr uint32_t kMapBudgetMs = 2000;
void OnStopSignal(int) { g_stop = 1; }

}  // namespace

int RunMonitor(const Options& o) {
    // Blocked before any thread exists, so the monitor thread inherits the
    // mask and the signals reach sigwait below.
    sigset_t stopSignals;
    BlockStopSignals(stopSignals);

    // A folder that is not there would leave the monitor without its
    // configuration, silently writing nothing.
    struct stat dirStat {};
    if (o.hasDir && (stat(o.dir.c_str(), &dirStat) != 0 || !S_ISDIR(dirStat.st_mode))) {
        std::fprintf(stderr, "kxlog monitor: --dir %s is not a folder\n", o.dir.c_str());
        return 1;
    }
    CShareLogger* logger = InitLogger(o);
    if (!logger) {
        std::fprintf(stderr, "kxlog monitor: no logger\n");
        return 1;
    }
    bool drains = false;  // the active configuration fills log files
    plat::WString iniPath;
    // Keep the shared log buffer mapped for as long as the monitor runs:
    // it then outlives every short-lived writer, and a monitor taking over
    // finds the hand-over request in it. Made at the configured size when
    // this process is the first.
    {
        KXLOGEX::CKXLogConfig config;
        if (config.SetPathFromDir(LoggerDir(o).c_str()) && config.Load()) {
            const uint32_t kib = config.m_dwShareLogSizeKiB;
            logger->ShareFile().SetCreateLogSize(kib > KXLOGEX::kShareLogMaxLogSize / 1024 ? KXLOGEX::kShareLogMaxLogSize
                                                                                           : kib * 1024u);
            config.CheckActiveConfig();
            const KXLOGEX::CKXLogTaskConfig* active = config.GetActiveConfig();
            drains = active && active->m_dwFileSize != 0;
        }
        iniPath = config.m_szIniPath;
    }
    // A writer may be making the ring at this very moment: its header is
    // written a moment after the section appears.
    if (!KXLOGEX::MapShareLogPatiently(logger->ShareFile(), kMapBudgetMs)) {
        std::fprintf(stderr, "kxlog monitor: the shared log buffer cannot be mapped (%s)\n", ObjectsRefusedNote().c_str());
        return 1;
    }
    // The other outputs, on before the monitor drains its first line.
    if (o.journal && !KXLOGEX::CLineSinks::Instance().EnableJournal(o.journalSocket.c_str())) {
        std::fprintf(stderr, "kxlog monitor: no journal output (%s)\n", plat::ErrnoText(errno).c_str());
        return 1;
    }
    if (o.syslog && !KXLOGEX::CLineSinks::Instance().EnableSyslog(o.syslogSocket.c_str())) {
        std::fprintf(stderr, "kxlog monitor: no syslog output (%s)\n", plat::ErrnoText(errno).c_str());
        return 1;
    }
    FileReadyHook onFile(logger, o);  // --on-file: registered before the first report, removed last
    if (!onFile.Ok()) return 1;
    logger->StartMonitor(o.token);
    if (!logger->Monitor().IsThreadRunning() || logger->Monitor().GetOwnerToken() != o.token) {
        std::fprintf(stderr, "kxlog monitor: the monitor could not be started (%s)\n", LastErrorNote().c_str());
        logger->StopMonitor(o.token);
        return 1;
    }
    const plat::WString logDir = KXLOGEX::CKXLogFileManager::Instance()->GetLogDir();
    // The monitor thread takes the right as it starts, or once a second
    // while another monitor holds it; the facts name the holder's process.
    // (Only the holder's pid, an atomic word: this process's monitor thread
    // is writing the rest.)
    bool holds = false;
    for (int waited = 0; !holds && waited < kRightWaitMs; waited += 10) {
        const KXLOGEX::ShareLogMonitorFacts* facts = logger->ShareFile().GetMonitorFacts();
        holds = KXLOGEX::MonitorFactsValid(facts) &&
                __atomic_load_n(&facts->dwPid, __ATOMIC_ACQUIRE) == plat::GetCurrentProcessId();
        if (!holds) plat::SleepMs(10);
    }
    if (holds)
        std::printf("monitor started\nlog directory: %s\n", Narrow(logDir).c_str());
    else
        std::printf("monitor waiting: another monitor holds the monitor right; this one takes over when it "
                    "ends\nlog directory: %s\n", Narrow(logDir).c_str());
    std::fflush(stdout);
    if (!drains)
        std::fprintf(stderr,
                     "kxlog monitor: WARN nothing to drain: [Local] FileSize is 0 or missing in %s, so no log file "
                     "is written (set FileSize, then run kxlog reload)\n",
                     Narrow(iniPath).c_str());

    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    logger->StopMonitor(o.token);
    std::printf("monitor stopped\n");
    std::fflush(stdout);
    return 0;
}

int RunWrite(const Options& o) {
    const std::string& message = o.args[0];
    if (!HasNoConversions(message)) {
        std::fprintf(stderr, "kxlog write: MESSAGE is a format without arguments; write %%%% for a percent sign\n");
        return 2;
    }
    CShareLogger* logger = InitLogger(o);
    if (!logger) {
        std::fprintf(stderr, "kxlog write: no logger\n");
        return 1;
    }
    // Without the control block every level reads as unwanted: say why the
    // objects are missing instead.
    if (!logger->Ctrl().GetParamBlock()) {
        std::fprintf(stderr, "kxlog write: the shared control block cannot be had (%s; nothing written)\n",
                     ObjectsRefusedNote().c_str());
        return 4;
    }
    if (!logger->ShareFile().IsMapped() && !logger->ShareFile().TryCreate()) {
        std::fprintf(stderr, "kxlog write: the shared log buffer cannot be mapped (%s; nothing written)\n",
                     ObjectsRefusedNote().c_str());
        return 4;
    }
    if (!logger->IsNeedDispose(o.level)) {
        std::fprintf(stderr, "kxlog write: level %d is not wanted (nothing written)\n", o.level);
        return 3;
    }
    const std::string format = NarrowFormat(message);
    const plat::WString file = plat::Utf8ToUtf16(o.file);
    const plat::WString function = plat::Utf8ToUtf16(o.function);
    // The key cell of this one statement site, as a static cell of a site
    // in code would be.
    uint32_t keyCell = 0;
    for (uint32_t i = 0; i < o.repeat; ++i) {
        KXLOGEX::LogRecord record = KXLOGEX::MakeLogRecord(
            o.noKey ? nullptr : &keyCell, o.level, o.param, u"kxlog", file.c_str(), o.line,
            o.hasFunction ? function.c_str() : nullptr, format.c_str(), nullptr, nullptr);
        LogRecordNoArgs(logger, &record);
    }
    return 0;
}

int RunKey(const Options& o) {
    const std::string format = NarrowFormat(o.format);
    const plat::WString file = SourceFileName(o.file);
    const KXLOGEX::LogRecord record =
        KXLOGEX::MakeLogRecord(nullptr, 0, 0, nullptr, file.c_str(), 0, nullptr, format.c_str(), nullptr, nullptr);
    const uint32_t key = KXLOGEX::StatementKey(record);
    std::printf("%08x %u\n", key, key);
    return 0;
}

int RunStatus(const Options& o) {
    // One snapshot of the facts for this text and for --json.
    const StatusFacts facts = CollectStatusFacts(o);
    const std::string text = StatusFactsToText(facts);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return facts.controlBlock ? 0 : 1;
}

int RunReload(const Options& o) {
    CShareLogger* logger = InitLogger(o);
    if (!logger || !logger->NotifyConfigUpdate()) {
        std::fprintf(stderr, "kxlog reload: the configuration update event could not be signalled (%s)\n",
                     LastErrorNote().c_str());
        return 1;
    }
    // The event is auto-reset: with no monitor it waits for the next one,
    // which reads the file when it starts anyway.
    char16_t rightName[KXLOGEX::kObjectNameChars];
    KXLOGEX::BuildObjectName(rightName, LoggerName(o).c_str(), u"MonitorRight");
    if (plat::HANDLE right = plat::AcquireRight(rightName)) {
        plat::CloseHandle(right);
        std::fprintf(stderr, "kxlog reload: no monitor is running (the next one reads KXLogEx.ini when it starts)\n");
        return 3;
    }
    return 0;
}

int RunTail(const Options& o) {
    if (o.follow) {
        struct sigaction sa {};
        sa.sa_handler = &OnStopSignal;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    }
    CShareLogger* logger = InitLogger(o);
    if (!logger || !logger->ShareFile().TryCreate()) {
        std::fprintf(stderr, "kxlog tail: the shared log buffer cannot be mapped (%s)\n", LastErrorNote().c_str());
        return 1;
    }
    // This process's own reader object: reading here moves no position of
    // the monitor and takes no message. It starts a 32nd of a ring back,
    // text the monitor has not cleared for the writers yet.
    KXLOGEX::CShareLogFile& share = logger->ShareFile();
    const uint32_t ring = share.GetLogSize();
    const uint32_t back = KXLOGEX::ShareLogReadSlack(ring);
    const uint32_t end = share.GetLogEnd();
    uint32_t pos = end > back ? end - back : 0;
    bool skipPartial = pos != 0;  // the oldest byte read may be inside a line
    static char buffer[KXLOGEX::kShareLogMaxIo];
    // Only whole lines are printed: the start of a line that a chunk cuts
    // waits here for its rest.
    std::string partial;
    // What other processes wrote must not steer the operator's terminal.
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    std::string escaped;
    uint32_t quietRounds = 0;
    for (;;) {
        if (g_stop) break;
        uint32_t got = 0;
        KXLOGEX::ShareLogReadNote note{};
        const uint32_t left = share.ReadEx(&pos, buffer, KXLOGEX::kShareLogMaxIo, &got, &note);
        if (note.cbSkipped || note.cbAbandoned) {
            // Writers overtook this reader (or a write was never finished):
            // what was cut is dropped and the gap is marked.
            partial.clear();
            skipPartial = true;  // the text after a gap may begin inside a line
            std::printf("--- kxlog tail: %u bytes skipped ---\n", note.cbSkipped + note.cbAbandoned);
        }
        if (got) {
            const char* p = buffer;
            size_t n = got;
            if (skipPartial) {
                const void* nl = std::memchr(p, '\n', n);
                if (nl) {
                    skipPartial = false;
                    n -= static_cast<const char*>(nl) + 1 - p;
                    p = static_cast<const char*>(nl) + 1;
                } else {
                    n = 0;
                }
            }
            partial.append(p, n);
            const size_t lastNl = partial.rfind('\n');
            if (lastNl != std::string::npos) {
                if (terminal) {
                    escaped.clear();
                    AppendForTerminal(std::string_view(partial.data(), lastNl + 1), true, escaped);
                    std::fwrite(escaped.data(), 1, escaped.size(), stdout);
                } else {
                    std::fwrite(partial.data(), 1, lastNl + 1, stdout);
                }
                partial.erase(0, lastNl + 1);
            }
            quietRounds = 0;
            continue;
        }
        std::fflush(stdout);
        if (!o.follow) {
            // Nothing left, or only a write still being copied: that is
            // settled within the dead-writer wait, so a few rounds do.
            if (left == 0 || ++quietRounds > 100) break;
        }
        plat::SleepMs(20);
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace kxlog
