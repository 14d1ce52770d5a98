// A monitor extension of the tests that only hears of finished files: a
// static object (no reference counting), no interfaces to hand out, and
// statistics and log lines left alone. OnFileReady() is the test's.
#ifndef TESTS_MONITOR_FILEREADYEXTEND_H
#define TESTS_MONITOR_FILEREADYEXTEND_H

#include "ShareLogger/ShareLogger.h"

namespace montest {

class FileReadyExtend : public KXLOGEX::ILogExtend {
public:
    HRESULT QueryInterface(const IID&, void** ppv) override {
        if (ppv) *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    int32_t OnStats(KXLOGEX::LogRecord*, const char16_t*) override { return 0; }
    int32_t OnLogLine(KXLOGEX::LogRecord*, const char16_t*) override { return 0; }
};

}  // namespace montest

#endif
