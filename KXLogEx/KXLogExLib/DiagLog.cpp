#include "DiagLog.h"

#include <cstdarg>
#include <cstdlib>

#include "LogTypes/LogLevel.h"
#include "LogUtils/Singleton.h"
#include "platform/CriticalSection.h"
#include "platform/File.h"
#include "platform/Format.h"
#include "platform/KernelObjects.h"
#include "platform/System.h"
#include "platform/Time.h"
#include "platform/UniqueFd.h"

namespace KXLOGEX {

volatile int32_t g_nDiagLevel = 0;

namespace {

constexpr uint32_t kDefaultWrapSize = 0xA00000;  // 10 MiB
constexpr int kLineChars = 1024;
constexpr int kPathChars = 260;
constexpr uint32_t kLockSpinCount = 4000;

class CDiagLog {
public:
    void Write(int level, const char16_t* format, va_list args);
    void SetFile(const char16_t* path);
    void SetCallback(DiagLogCallback callback) { __atomic_store_n(&m_pCallback, callback, __ATOMIC_RELEASE); }
    void SetWrapSize(uint32_t bytes) { __atomic_store_n(&m_dwWrapSize, bytes ? bytes : kDefaultWrapSize, __ATOMIC_RELAXED); }

protected:
    CDiagLog();
    ~CDiagLog();

private:
    void WriteToFile(const char16_t* line, int chars);

    DiagLogCallback m_pCallback;
    plat::UniqueFd m_file;      // created by the first message after SetFile
    uint32_t m_dwWritten;       // bytes since the file was opened or last wrapped
    int32_t m_lCallbackLatch;   // 0 free, 1 a thread is in the callback
    unsigned char m_context[128];
    char16_t m_szPath[kPathChars];
    plat::CriticalSection m_cs;  // taken last: nothing else is taken under it
    uint32_t m_dwWrapSize;
};

CDiagLog* Diag() { return KXLogUtils::CSingletonEx<CDiagLog>::Instance(); }

CDiagLog::CDiagLog()
    : m_pCallback(nullptr),
      m_dwWritten(0),
      m_lCallbackLatch(0),
      m_context{},
      m_szPath{},
      m_dwWrapSize(kDefaultWrapSize) {
    m_cs.Init(kLockSpinCount);
}

CDiagLog::~CDiagLog() {
    __atomic_store_n(&g_nDiagLevel, 0, __ATOMIC_RELAXED);
    SetCallback(nullptr);
    plat::CriticalSectionGuard guard(m_cs);
    m_file.reset();
}

void CDiagLog::SetFile(const char16_t* path) {
    plat::CriticalSectionGuard guard(m_cs);
    plat::CopyWString(m_szPath, kPathChars, path);
    // The next message creates the new file.
    m_file.reset();
    m_dwWritten = 0;
}

void CDiagLog::Write(int level, const char16_t* format, va_list args) {
    plat::SYSTEMTIME st;
    plat::GetLocalTime(&st);
    char16_t line[kLineChars];
    int header = plat::FormatWide(line, kLineChars, u"[%5s][%5u][%02u:%02u:%02u.%03u]: ", GetLevelName(level),
                                  plat::GetCurrentThreadId(), static_cast<unsigned>(st.wHour),
                                  static_cast<unsigned>(st.wMinute), static_cast<unsigned>(st.wSecond),
                                  static_cast<unsigned>(st.wMilliseconds));
    if (header < 0) header = static_cast<int>(plat::WStrLen(line));

    int chars;
    if (!format) {
        line[header] = 0;
        chars = header;
    } else {
        const int n = plat::FormatWideV(line + header, static_cast<size_t>(kLineChars - 2 - header), format, args);
        if (n >= 0) {
            chars = header + n;
        } else if (n == plat::kFormatTruncated) {
            chars = kLineChars - 3;  // the cut message fills the buffer up to its terminator
        } else {
            // A failed message keeps what the formatter left (always
            // terminated) rather than whatever lies beyond it.
            chars = header + static_cast<int>(plat::WStrLen(line + header));
        }
    }

    DiagLogCallback callback = __atomic_load_n(&m_pCallback, __ATOMIC_ACQUIRE);
    if (callback && plat::InterlockedCompareExchange(&m_lCallbackLatch, 1, 0) == 0) {
        callback(level, m_context, format, line);
        plat::InterlockedExchange(&m_lCallbackLatch, 0);
    }

    line[chars++] = u'\r';
    line[chars++] = u'\n';
    WriteToFile(line, chars);
}

void CDiagLog::WriteToFile(const char16_t* line, int chars) {
    plat::CriticalSectionGuard guard(m_cs);
    if (!m_szPath[0]) return;
    if (!m_file) {
        m_file = plat::CreateFileAlways(m_szPath);
        if (!m_file) {
            // Switched off for the rest of the process.
            __atomic_store_n(&g_nDiagLevel, 0, __ATOMIC_RELAXED);
            return;
        }
        static const unsigned char kBom[2] = {0xFF, 0xFE};
        plat::WriteFile(m_file.get(), kBom, sizeof(kBom), nullptr);
        m_dwWritten = 0;
    }
    // char16_t in memory is UTF-16LE on this (little-endian) host.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the file is written from memory as UTF-16LE");
    const size_t bytes = static_cast<size_t>(chars) * sizeof(char16_t);
    size_t written = 0;
    plat::WriteFile(m_file.get(), line, bytes, &written);
    m_dwWritten += static_cast<uint32_t>(written);
    if (m_dwWritten > __atomic_load_n(&m_dwWrapSize, __ATOMIC_RELAXED)) {
        // Overwrite from the start; older lines beyond the new position stay
        // until they are overwritten.
        plat::SetFilePointer(m_file.get(), 2);
        plat::WriteFile(m_file.get(), line, bytes, nullptr);
        m_dwWritten = 0;
    }
}

// An operator switches the diagnostic log on with settings; read once when
// the library is loaded so that the gate is open before the first message.
struct DiagLogSettings {
    DiagLogSettings() {
        if (std::optional<std::string> file = plat::GetSetting("KXLOG_DIAG_FILE"); file && !file->empty()) {
            const plat::WString path = plat::Utf8ToUtf16(*file);
            DiagLogSetFile(path.c_str());
        }
        if (std::optional<std::string> level = plat::GetSetting("KXLOG_DIAG_LEVEL"); level && !level->empty()) {
            char* end = nullptr;
            const long v = std::strtol(level->c_str(), &end, 10);
            if (end && *end == 0 && v > 0) DiagLogSetLevel(v > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(v));
        }
    }
};
const DiagLogSettings s_settings;

}  // namespace

void DiagLog(int level, const char16_t* format, ...) {
    CDiagLog* diag = Diag();
    if (!diag) return;
    va_list args;
    va_start(args, format);
    diag->Write(level, format, args);
    va_end(args);
}

void DiagLogSetLevel(int32_t level) { __atomic_store_n(&g_nDiagLevel, level, __ATOMIC_RELAXED); }

void DiagLogSetFile(const char16_t* path) {
    if (CDiagLog* diag = Diag()) diag->SetFile(path);
}

void DiagLogSetCallback(DiagLogCallback callback) {
    if (CDiagLog* diag = Diag()) diag->SetCallback(callback);
}

void DiagLogSetWrapSize(uint32_t bytes) {
    if (CDiagLog* diag = Diag()) diag->SetWrapSize(bytes);
}

}  // namespace KXLOGEX
