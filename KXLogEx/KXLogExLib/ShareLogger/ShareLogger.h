// The process-wide logger behind IKXLogEx: tests levels against the shared
// control block, formats wanted statements into lines, lets the statement
// trigger capture logs and dumps, and appends the lines to the shared ring.
#ifndef KXLOGEX_SHARELOGGER_H
#define KXLOGEX_SHARELOGGER_H

#include <cstdint>

#include "KXLogMonitor/KXLogMonitor.h"
#include "LogCtrl/KXLogCtrl.h"
#include "LogTypes/IKXLogEx.h"
#include "ShareLogFile/ShareLogFile.h"
#include "platform/CriticalSection.h"
#include "platform/KernelObjects.h"

namespace KXLOGEX {

class CShareLogger : public IKXLogEx {
public:
    CShareLogger();
    ~CShareLogger() override;

    // The process-wide logger, built on first use.
    static CShareLogger* Instance();

    HRESULT QueryInterface(const IID& riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    int32_t Init(const char16_t* pszName, const char16_t* pszDir) override;
    int32_t StartMonitor(uint32_t dwToken) override;
    int32_t StopMonitor(uint32_t dwToken) override;
    int32_t NotifyConfigUpdate() override;
    int32_t IsNeedDispose(int32_t nLevel) override;
    int32_t Log(LogRecord* pRecord) override;
    int32_t AddExtend(ILogExtend* pExtend) override;
    int32_t RemoveExtend(ILogExtend* pExtend) override;

    // For the monitor: reports a finished file to the extension.
    int NotifyFileReady(int kind, const char16_t* path, uint32_t crcKey, uint32_t param, uint32_t mode);
    // A statement of the library itself at INFO, with one argument.
    void LogInternal(const char16_t* file, const char16_t* format, ...);
    plat::HANDLE GetUpdateConfigEvent();

    CKXLogCtrl& Ctrl() { return m_ctrl; }
    CShareLogFile& ShareFile() { return m_shareFile; }
    CKXLogMonitor& Monitor() { return m_monitor; }

private:
    // A counted reference to the registered extension (null when none).
    struct ExtendRef {
        ILogExtend* pExtend = nullptr;
        volatile int32_t* pRef = nullptr;
    };
    ExtendRef TakeExtend();
    static void DropExtend(const ExtendRef& ref);

    int NotifyStats(const LogContext& ctx, const char16_t* line);
    int Dispatch(const LogContext& ctx, const char16_t* line, int length, uint32_t triggerBits);
    const char16_t* ModuleName();

    volatile uint32_t m_dwLastBufferCheck;
    CKXLogCtrl m_ctrl;
    CShareLogFile m_shareFile;
    CKXLogMonitor m_monitor;
    ILogExtend* m_pExtend;
    volatile int32_t* m_pExtendRef;
    char16_t m_szModule[64];
    char16_t m_szName[128];
    plat::HANDLE volatile m_hUpdateConfigEvent;
    plat::CriticalSection m_cs;
};

}  // namespace KXLOGEX

#endif
