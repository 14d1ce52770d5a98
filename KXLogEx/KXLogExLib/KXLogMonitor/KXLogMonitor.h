// The monitor: a worker thread a process may start through its logger. Of all
// monitors started under one logger prefix, in any process, only the one that
// holds the monitor right works: it drains the shared log buffer into log
// files, handles the requests loggers post, keeps the active configuration
// applied to the control block and cleans up old files. The others wait for
// the right and take over when its holder stops or its process ends.
//
// Threads: Start and Stop run on the caller's thread under the monitor's
// critical section; everything else runs on the monitor thread, one handler
// at a time. Name, directory and the right's name are set before the thread
// starts and only read afterwards; Stop waits for the thread before it frees
// anything the thread uses.
#ifndef KXLOGEX_KXLOGMONITOR_KXLOGMONITOR_H
#define KXLOGEX_KXLOGMONITOR_KXLOGMONITOR_H

#include <cstdint>
#include <memory>
#include <vector>

#include "KernelObjects/KernelObjectName.h"
#include "LogFile/ResumeRecord.h"
#include "platform/CriticalSection.h"
#include "platform/KernelObjects.h"
#include "platform/Thread.h"
#include "platform/UniqueHandle.h"
#include "platform/UniqueThread.h"

namespace KXLOGEX {

class CShareLogger;
class CKXLogConfig;
class CKXLogFile;
struct ShareLogMessage;

class CKXLogMonitor {
public:
    static constexpr uint32_t kIdleTimeoutMs = 1000;
    static constexpr uint32_t kBacklogTimeoutMs = 10;
    // Short time-outs that count as one idle tick.
    static constexpr uint32_t kShortTimeoutsPerTick = 100;
    // Tick of the one cleanup of old log files (about three minutes in).
    static constexpr uint32_t kCleanupTick = 180;
    // The configuration is re-checked when tick mod this is one less.
    static constexpr uint32_t kConfigCheckTicks = 300;
    // A new file starts with at most this much of the ring's newest text.
    static constexpr uint32_t kNewFileBacklog = 0x20000;
    // Files a single round may finish and start again while a backlog drains.
    static constexpr uint32_t kFilesPerRound = 4;
    // How long a stopping monitor goes on writing what is in the ring.
    static constexpr uint32_t kStopDrainMs = 1500;
    // How often the current file is checked for having been deleted.
    static constexpr uint32_t kGoneCheckMs = 200;

    explicit CKXLogMonitor(CShareLogger* pLogger);
    ~CKXLogMonitor();
    CKXLogMonitor(const CKXLogMonitor&) = delete;
    CKXLogMonitor& operator=(const CKXLogMonitor&) = delete;

    // Under the critical section: while no name is set, copies the logger
    // name (127 characters at most) and directory (259 at most).
    void SetNameAndDir(const char16_t* pszName, const char16_t* pszDir);

    // 1 started; 0 a thread already runs (the token stays); -2 "LogChange",
    // -6 "LogMessage" or "LogConfigUpdate", -5 "LogOpenFail" event or thread
    // creation, -4 stop event failed. Only with a non-zero token.
    int Start(uint32_t dwToken);
    // 0; -1 when the token is not the owner's. Token 0 does nothing.
    int Stop(uint32_t dwToken);
    // Releases handles, the current file (its cache dropped unwritten) and
    // the configuration; does not wait for the thread.
    void CloseAll();
    // For the logger's teardown: a thread that still runs is stopped and
    // waited for (threads here outlive the exit hooks), then CloseAll.
    void Shutdown();

    bool GetMonitorRight();
    void ReleaseMonitorRight();

    // The thread body: 0 normal end, -1 no configuration object.
    int Run();

    bool InitConfig();
    // 1 resumed, 0 nothing to resume (log latch set), -1 no ResumeLog
    // request, -2 no file name, -3 the file could not be opened.
    int ResumeLogFile();

    // Event handlers of the wait loop. Public so tests can drive them one
    // at a time; in a running monitor only its thread calls them.
    void OnEvent_Timeout();
    int OnEvent_LogChange();
    int OnEvent_Message();
    int OnEvent_UpdateConfig();
    int OnEvent_LogOpenFail();
    int OnEvent_Stop();

    std::unique_ptr<CKXLogFile> CreateLogFile();
    int CheckLogComplete();
    int DisposeLogFile(const ShareLogMessage& msg);
    int DisposeDumpFile(const ShareLogMessage& msg);
    int CheckActiveConfig();
    int MarkTaskComplete(uint32_t dwBit);

    // Read-only views for status reports and tests.
    uint32_t GetOwnerToken() const { return m_dwOwnerToken; }
    uint32_t GetTimeout() const { return m_dwTimeout; }
    uint32_t GetTickCounter() const { return m_dwTickCount; }
    uint32_t GetMessageCursor() const { return m_dwMsgCursor; }
    bool HoldsRight() const { return static_cast<bool>(m_hMonitorRight); }
    bool IsThreadRunning() const { return static_cast<bool>(m_hThread); }
    CKXLogConfig* GetConfig() const { return m_pConfig.get(); }
    CKXLogFile* GetCurrentLogFile() const { return m_pLogFile.get(); }
    const char16_t* GetName() const { return m_szName; }
    const char16_t* GetDir() const { return m_szDir; }
    // Tests set the counters to reach rare ticks without waiting for them.
    void SetTickCounter(uint32_t dwTicks) { m_dwTickCount = dwTicks; }
    void SetTimeout(uint32_t dwMs) { m_dwTimeout = dwMs; }

    // Publishes the current file, its resume point, the bytes pending and
    // the totals into the shared buffer's monitor facts.
    void PublishFacts();

private:
    static uint32_t ThreadProc(void* pThis);
    // One round of OnEvent_LogChange on one file.
    int LogChangeRound(bool* pbFileDone);
    // Replaces a current file that was deleted or replaced (checked every
    // kGoneCheckMs) by a new one in the folder as configured; true when it did.
    bool ReplaceGoneFile();
    // Adds what the current file's totals grew by to the shared totals.
    void AccountFile();
    // Drops the current file (after Close), accounting for it first.
    void DropCurrentFile();
    void CountFileWritten();
    // At most twice a second, whatever events come: puts back a shared header
    // or facts block someone scribbled on and reads the message area (which
    // breaks a message lock left held).
    void Maintain();
    bool StartThread();

    plat::CriticalSection m_cs;
    char16_t m_szName[kObjectNameChars];
    char16_t m_szDir[260];
    uint32_t m_dwMsgCursor;
    uint32_t m_dwOwnerToken;
    std::unique_ptr<CKXLogConfig> m_pConfig;
    plat::UniqueThread m_hThread;
    uint32_t m_dwTimeout;
    uint32_t m_dwTickCount;
    uint32_t m_dwShortCount;
    plat::UniqueHandle m_hMonitorRight;
    plat::UniqueHandle m_hStopEvent;
    plat::UniqueHandle m_hChangeEvent;
    plat::UniqueHandle m_hMessageEvent;
    plat::UniqueHandle m_hUpdateConfigEvent;
    plat::UniqueHandle m_hOpenFailEvent;
    char16_t m_szRightName[kObjectNameChars];
    CShareLogger* m_pLogger;
    std::unique_ptr<CKXLogFile> m_pLogFile;
    // Where the next file of a continuous series starts reading: the position
    // up to which its full predecessor wrote text, when it had one.
    uint32_t m_dwSeriesReadStart;
    bool m_bSeriesContinues;
    // The file before ended inside a line, which the next one goes on with.
    bool m_bSeriesLineOpen;
    // The current file's totals already added to the shared totals.
    uint64_t m_qwSeenDrained;
    uint64_t m_qwSeenSkipped;
    uint64_t m_qwSeenAbandoned;
    uint32_t m_dwMaintainTick;
    // The ring position when this monitor began to work: its first new file
    // starts there (at most 128 KiB back), so text written after the start
    // is not cut by the new-file rule when the file is made late.
    uint32_t m_dwStartReadPos;
    bool m_bStartReadPos;
    // The part of a line that did not fit into the last full file of a
    // series: the next file starts with it.
    std::vector<unsigned char> m_Carry;
    // When the current file was last checked for having been deleted.
    uint32_t m_dwGoneCheckTick = 0;
    // The active configuration fills no file and that was said.
    bool m_bIdleWarned;
    // The record in the log folder that outlives the shared buffer: the file
    // a buffer made anew goes on with (0 none), the last record saved and
    // when.
    uint32_t m_dwRecordFileId;
    uint32_t m_dwRecordTick;
    ResumeRecord m_LastRecord;
    CResumeRecordFile m_ResumeFile;
    // Why the last new file could not be made (a LossCause), -1 when it was.
    int m_nCreateFailCause;
    // Saves the record when the facts changed (at most every 200 ms unless
    // the file changed, or at once with bNow).
    void SaveRecord(bool bNow);
};

}  // namespace KXLOGEX

#endif
