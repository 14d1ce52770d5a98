// The logger's interface and the extension interface. Modules of the product
// reach the logger only through these slots, so their order is fixed.
#ifndef KXLOGEX_LOGTYPES_IKXLOGEX_H
#define KXLOGEX_LOGTYPES_IKXLOGEX_H

#include <cstdint>

#include "LogTypes/LogLevel.h"
#include "LogTypes/LogRecord.h"
#include "platform/ComBase.h"

namespace KXLOGEX {

// {53A27A4C-4242-4AC8-8804-3D4E9A7DCF8D}
inline constexpr GUID IID_IKXLogEx = {0x53A27A4C, 0x4242, 0x4AC8, {0x88, 0x04, 0x3D, 0x4E, 0x9A, 0x7D, 0xCF, 0x8D}};

// Kinds of finished files reported to OnFileReady.
constexpr int32_t LOG_FILE_KIND_LOG = 1;
constexpr int32_t LOG_FILE_KIND_DUMP = 2;

// Watches statements and finished files. Follows the IUnknown slot layout;
// the logger calls AddRef and Release, never QueryInterface.
struct ILogExtend : IUnknown {
    // A statement reached the statistics level and has a key; text is the
    // formatted line or, without one, the record's format as wide text.
    virtual int32_t OnStats(LogRecord* pRecord, const char16_t* pszText) = 0;  // slot 3
    // Before a line goes to the shared buffer; non-zero keeps it out.
    virtual int32_t OnLogLine(LogRecord* pRecord, const char16_t* pszLine) = 0;  // slot 4
    // The monitor finished a file: kind 1 log / 2 dump, full path, statement
    // key and parameter, mode (log: 0 continuous, 1 catch-all capture, 2
    // matching capture; dump: the dump type).
    virtual int32_t OnFileReady(int32_t nKind, const char16_t* pszPath, uint32_t dwCrcKey, uint32_t dwParam,
                                uint32_t dwMode) = 0;  // slot 5
};

// The logger. AddRef and Release return 1 and count nothing: the logger is
// never freed through the interface.
struct IKXLogEx : IUnknown {
    virtual int32_t Init(const char16_t* pszName, const char16_t* pszDir) = 0;  // slot 3
    virtual int32_t StartMonitor(uint32_t dwOwner) = 0;                          // slot 4
    virtual int32_t StopMonitor(uint32_t dwOwner) = 0;                           // slot 5
    virtual int32_t NotifyConfigUpdate() = 0;                                    // slot 6
    virtual int32_t IsNeedDispose(int32_t nLevel) = 0;                           // slot 7
    virtual int32_t Log(LogRecord* pRecord) = 0;                                 // slot 8
    virtual int32_t AddExtend(ILogExtend* pExtend) = 0;                          // slot 9
    virtual int32_t RemoveExtend(ILogExtend* pExtend) = 0;                       // slot 10
    // Last slot (two entries in this compiler's ABI: complete and deleting).
    virtual ~IKXLogEx() {}
};

}  // namespace KXLOGEX

#endif
