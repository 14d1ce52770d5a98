/*
 * Gives a test process a private folder and environment, sends statements into a logger and reads
 * the resulting text back. The two variadic entry points differ only in which format they pass to
 * LogV, which builds a record and hands it to the logger's Log. RingText goes to the shared ring
 * by logger name alone, so it needs no logger object.
 */
#include "tests/logger/LoggerTestSupport.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ShareLogFile/ShareLogFile.h"
#include "ShareLogger/LogLineFormat.h"

namespace loggertest {

std::string MakeIsolatedRoot() {
    std::string templ = (std::filesystem::temp_directory_path() / "kxlogger-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so templ itself becomes the path of the new
    // folder.
    if (!mkdtemp(templ.data())) std::abort();
    std::filesystem::create_directories(templ + "/tmp");
    std::filesystem::create_directories(templ + "/product");
    // The final 1 overwrites an inherited value. setenv changes the whole process without
    // synchronization, so call this before starting threads.
    setenv("KXLOG_OBJECT_ROOT", (templ + "/objects").c_str(), 1);
    setenv("TMPDIR", (templ + "/tmp").c_str(), 1);
    setenv("KX_REGISTRY_FILE", (templ + "/no-registry.ini").c_str(), 1);
    return templ;
}

void WriteIni(const std::string& productDir, const std::string& text) {
    std::ofstream(productDir + "/KXLogEx.ini") << text;
}

namespace {

int32_t LogV(KXLOGEX::IKXLogEx* logger, uint32_t* keyCell, int level, uint32_t param, const char16_t* file, int line,
             const char16_t* function, const char* narrow, const char16_t* wide, va_list* args) {
    // The record gets the caller's va_list by address, so Log has to run before the caller reaches
    // va_end.
    KXLOGEX::LogRecord r =
        KXLOGEX::MakeLogRecord(keyCell, level, param, u"testmodule", file, line, function, narrow, wide, args);
    return logger->Log(&r);
}

}  // namespace

int32_t LogNarrow(KXLOGEX::IKXLogEx* logger, uint32_t* keyCell, int level, uint32_t param, const char16_t* file,
                  int line, const char16_t* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int32_t r = LogV(logger, keyCell, level, param, file, line, function, format, nullptr, &args);
    va_end(args);
    return r;
}

int32_t LogWide(KXLOGEX::IKXLogEx* logger, uint32_t* keyCell, int level, uint32_t param, const char16_t* file,
                int line, const char16_t* function, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    const int32_t r = LogV(logger, keyCell, level, param, file, line, function, nullptr, format, &args);
    va_end(args);
    return r;
}

std::string RingText(const char16_t* loggerName) {
    KXLOGEX::CShareLogFile ring;
    ring.Init(loggerName);
    if (!ring.TryCreate()) return "<ring not mapped>";
    std::string text;
    uint32_t pos = 0;
    char buf[0x8000];
    // A write still being copied is not handed out yet; a reader that finds
    // only such text waits and asks again.
    for (int idleWaits = 0; idleWaits < 100;) {
        uint32_t got = 0;
        const uint32_t left = ring.Read(&pos, buf, &got);
        text.append(buf, got);
        if (left == 0) break;
        // Only empty reads count towards the limit, and progress does not reset it: 100 waits of 5
        // ms allow about half a second in total.
        if (got == 0) {
            ++idleWaits;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ring.Close();
    return text;
}

uint32_t KeyOf(const char16_t* file, const char* narrowFormat) {
    // Only the file and the narrow format are filled in, so the key can match a real statement
    // only if it ignores level and line.
    const KXLOGEX::LogRecord probe =
        KXLOGEX::MakeLogRecord(nullptr, 0, 0, nullptr, file, 0, nullptr, narrowFormat, nullptr, nullptr);
    return KXLOGEX::StatementKey(probe);
}

}  // namespace loggertest
