/*
 * Carries file-ready reports from the logger's callback to an external command through a bounded
 * queue and one worker thread. OnFileReady queues a copy under m_mutex and wakes Work, which takes
 * the reports in order and gives each to Run or, once the stop deadline has passed, to Drop.
 * FileReadyHook ties this to a scope: it creates, starts and registers the object, and later
 * removes, stops and releases it. The worker uses the object through a plain pointer, so Stop has
 * to join it before the object goes.
 */
#include "FileReadyCommand.h"

#include <cstdio>
#include <new>
#include <system_error>
#include <utility>

#include "CommandRunner.h"
#include "DiagLog.h"
#include "platform/Text.h"

namespace kxlog {

namespace {

// Between SIGTERM and SIGKILL for a command past its time-out.
constexpr unsigned kKillGraceMs = 2000;

plat::WString Wide(const std::string& text) { return plat::Utf8ToUtf16(text); }

}  // namespace

CFileReadyCommand* CFileReadyCommand::Create(std::vector<std::string> command, unsigned timeoutSeconds) {
    return new (std::nothrow) CFileReadyCommand(std::move(command), timeoutSeconds);
}

// The product is unsigned: the largest time-out ParseOptions accepts, 86400 seconds, gives
// 86,400,000 ms and fits in 32 bits.
CFileReadyCommand::CFileReadyCommand(std::vector<std::string> command, unsigned timeoutSeconds)
    : m_command(std::move(command)), m_timeoutMs(timeoutSeconds * 1000u) {}

CFileReadyCommand::~CFileReadyCommand() { Stop(); }

bool CFileReadyCommand::Start() {
    try {
        // When this throws, m_worker stays unjoinable, so a later Stop skips the join.
        m_worker = std::thread(&CFileReadyCommand::Work, this);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void CFileReadyCommand::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only the first call sets the deadline; the destructor calls Stop again and must not move
        // it.
        if (!m_stopping) m_stopDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timeoutMs);
        m_stopping = true;
    }
    m_wake.notify_all();
    // The lock is released by now: Work needs m_mutex to empty the queue and return, so joining
    // while holding it would deadlock.
    if (m_worker.joinable()) m_worker.join();
}

HRESULT CFileReadyCommand::QueryInterface(const IID& riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown) {
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CFileReadyCommand::AddRef() { return static_cast<ULONG>(__atomic_add_fetch(&m_refs, 1, __ATOMIC_ACQ_REL)); }

ULONG CFileReadyCommand::Release() {
    // The count is kept in a local because m_refs is gone after the delete.
    const int32_t left = __atomic_sub_fetch(&m_refs, 1, __ATOMIC_ACQ_REL);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

int32_t CFileReadyCommand::OnStats(KXLOGEX::LogRecord*, const char16_t*) { return 0; }

int32_t CFileReadyCommand::OnLogLine(KXLOGEX::LogRecord*, const char16_t*) { return 0; }

int32_t CFileReadyCommand::OnFileReady(int32_t nKind, const char16_t* pszPath, uint32_t, uint32_t, uint32_t dwMode) {
    if (!pszPath) return 0;
    // The report owns its path, as it is used on the worker thread after this callback has
    // returned. The conversion is done before the lock is taken, to hold it briefly.
    Report report{plat::Utf16ToUtf8(pszPath), nKind, dwMode};
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // With 4096 reports waiting, a new one is dropped and not waited for, so the calling
        // thread is never held up by a slow command.
        if (m_queue.size() < kMaxQueued) {
            m_queue.push_back(std::move(report));
            queued = true;
        }
    }
    if (queued) {
        m_wake.notify_one();
    } else {
        KXDIAG(2, u"CFileReadyCommand::OnFileReady queue full, %s not handed to the command", pszPath);
        std::fprintf(stderr, "kxlog monitor: --on-file queue full, %s not handed to the command\n",
                     plat::Utf16ToUtf8(pszPath).c_str());
    }
    return 0;
}

void CFileReadyCommand::Work() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // A stop does not end the loop while reports are left: the wait returns at once and the
        // queue is drained first.
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty()) return;  // stopping, and nothing is left to hand on
        const Report report = std::move(m_queue.front());
        m_queue.pop_front();
        // Judged anew for each report, and only before it starts. With a time-out of 120 s, a
        // command begun 119 s after the stop still gets its own 120 s.
        const bool late = m_stopping && std::chrono::steady_clock::now() > m_stopDeadline;
        // The command may run for minutes; OnFileReady must be able to queue meanwhile.
        lock.unlock();
        if (late) Drop(report);
        else Run(report);
        lock.lock();
    }
}

void CFileReadyCommand::Drop(const Report& report) {
    const plat::WString path = Wide(report.path);
    KXDIAG(2, u"CFileReadyCommand::Stop %s not handed to the command: stopped", path.c_str());
    std::fprintf(stderr, "kxlog monitor: --on-file: stopped before %s was handed to the command\n", report.path.c_str());
}

void CFileReadyCommand::Run(const Report& report) {
    // Each value becomes an element of its own, so a path with spaces stays one argument: {"pack",
    // "-v"} with a log file becomes pack, -v, PATH, 1, MODE.
    std::vector<std::string> argv = m_command;
    argv.push_back(report.path);
    argv.push_back(std::to_string(report.kind));
    argv.push_back(std::to_string(report.mode));
    // Element 0 exists because FileReadyHook creates no object for an empty command.
    const plat::WString name = Wide(m_command[0]);
    const plat::WString path = Wide(report.path);
    KXDIAG(4, u"CFileReadyCommand::Run %s %s %d %u", name.c_str(), path.c_str(), report.kind, report.mode);
    std::string lastLine;  // shown with a failure: usually what went wrong
    const CommandResult result = RunCommand(argv, m_timeoutMs, kKillGraceMs, [&](const std::string& line) {
        const plat::WString text = Wide(line);
        KXDIAG(4, u"CFileReadyCommand::Run %s: %s", name.c_str(), text.c_str());
        // Empty lines are passed over, so a blank line at the end does not hide the last useful
        // one.
        if (!line.empty()) lastLine = line;
    });
    if (result.Ok()) {
        KXDIAG(4, u"CFileReadyCommand::Run %s done: %s", name.c_str(), path.c_str());
        return;
    }
    std::string how = DescribeResult(result);
    if (!lastLine.empty()) how += " (" + lastLine + ")";
    const plat::WString wideHow = Wide(how);
    KXDIAG(2, u"CFileReadyCommand::Run %s failed for %s: %s", name.c_str(), path.c_str(), wideHow.c_str());
    std::fprintf(stderr, "kxlog monitor: --on-file %s failed for %s: %s\n", m_command[0].c_str(), report.path.c_str(),
                 how.c_str());
}

// Each early return leaves m_command and m_registered as far as the set-up got, and the destructor
// undoes just that much.
FileReadyHook::FileReadyHook(KXLOGEX::IKXLogEx* logger, const Options& options) : m_logger(logger) {
    if (options.onFile.empty()) return;
    m_command = CFileReadyCommand::Create(options.onFile, options.onFileTimeout);
    if (!m_command) {
        std::fprintf(stderr, "kxlog monitor: out of memory for --on-file\n");
        m_ok = false;
        return;
    }
    if (!m_command->Start()) {
        std::fprintf(stderr, "kxlog monitor: the --on-file worker thread cannot be started\n");
        m_ok = false;
        return;
    }
    // Registered only once the worker runs, so that a report arriving at once finds a thread to
    // handle it.
    m_registered = m_logger->AddExtend(m_command) != 0;
    if (!m_registered) {
        std::fprintf(stderr, "kxlog monitor: --on-file: the logger refused the extension (one is registered)\n");
        m_ok = false;
    }
}

FileReadyHook::~FileReadyHook() {
    if (!m_command) return;
    // Removal comes first so that the logger is told to stop reporting before the queue is
    // drained; Release then gives back the reference from Create.
    if (m_registered) m_logger->RemoveExtend(m_command);
    m_command->Stop();
    m_command->Release();
}

}  // namespace kxlog
