// kxlog monitor --on-file CMD [ARG...]: the extension that hands every
// finished log or dump file the monitor reports to an operator's command,
// as CMD ARG... PATH KIND MODE (kind 1 log, 2 dump; mode as reported).
//
// The monitor reports on its own thread, which must not wait: a report is
// queued and a worker thread of this object runs the commands, one at a
// time, in the order of the reports. A command's output goes to the
// diagnostic log at INFO; a command that fails or outlives its time-out
// (it is then terminated) is logged at ERROR and on standard error, and
// the monitor goes on.
#ifndef TOOLS_KXLOG_FILEREADYCOMMAND_H
#define TOOLS_KXLOG_FILEREADYCOMMAND_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogTypes/IKXLogEx.h"
#include "Options.h"

namespace kxlog {

class CFileReadyCommand final : public KXLOGEX::ILogExtend {
public:
    // Reports queued beyond this are dropped (and logged at ERROR).
    static constexpr size_t kMaxQueued = 4096;

    // Made with one reference, the caller's; null when out of memory.
    static CFileReadyCommand* Create(std::vector<std::string> command, unsigned timeoutSeconds);

    // Starts the worker; false when the thread cannot be started.
    bool Start();
    // Runs what is still queued for at most one more time-out (each
    // command with its own), logs the rest at ERROR as not handed on, and
    // ends the worker. Call after the extension was removed from the logger.
    void Stop();

    // IUnknown
    HRESULT QueryInterface(const IID& riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    // ILogExtend
    int32_t OnStats(KXLOGEX::LogRecord* pRecord, const char16_t* pszText) override;
    int32_t OnLogLine(KXLOGEX::LogRecord* pRecord, const char16_t* pszLine) override;
    int32_t OnFileReady(int32_t nKind, const char16_t* pszPath, uint32_t dwCrcKey, uint32_t dwParam,
                        uint32_t dwMode) override;

private:
    struct Report {
        std::string path;
        int32_t kind;
        uint32_t mode;
    };

    CFileReadyCommand(std::vector<std::string> command, unsigned timeoutSeconds);
    ~CFileReadyCommand();
    void Work();
    void Run(const Report& report);
    void Drop(const Report& report);

    const std::vector<std::string> m_command;
    const unsigned m_timeoutMs;
    volatile int32_t m_refs = 1;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Report> m_queue;  // guarded by m_mutex
    bool m_stopping = false;     // guarded by m_mutex
    std::chrono::steady_clock::time_point m_stopDeadline;  // guarded by m_mutex
    std::thread m_worker;
};

// The --on-file extension of one monitor run: started and registered with
// the logger when the command line asks for it (nothing otherwise),
// removed and stopped when it goes out of scope, after the monitor stopped.
class FileReadyHook {
public:
    FileReadyHook(KXLOGEX::IKXLogEx* logger, const Options& options);
    ~FileReadyHook();
    FileReadyHook(const FileReadyHook&) = delete;
    FileReadyHook& operator=(const FileReadyHook&) = delete;
    // False (with a message on standard error) when it was asked for and
    // could not be set up.
    bool Ok() const { return m_ok; }

private:
    KXLOGEX::IKXLogEx* m_logger;
    CFileReadyCommand* m_command = nullptr;
    bool m_registered = false;
    bool m_ok = true;
};

}  // namespace kxlog

#endif
