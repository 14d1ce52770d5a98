// The record one statement crosses the module boundary in, and the context
// the logger keeps while it handles it.
#ifndef KXLOGEX_LOGTYPES_LOGRECORD_H
#define KXLOGEX_LOGTYPES_LOGRECORD_H

#include <cstdarg>
#include <cstdint>

namespace KXLOGEX {

// Field order and types are fixed: every module that logs fills this record.
// On the 32-bit target every field is 32 bits and the record is 44 bytes; here
// pointers are 64-bit, so cbSize is sizeof(LogRecord) of this build and a
// record with a smaller cbSize is ignored by the logger.
//
// pArgs: a va_list cannot be stored by value portably (on x86_64 it is an
// array type), so the record carries the address of the caller's va_list. The
// caller va_starts a local va_list, stores its address and keeps it alive
// for the call; whoever formats the record va_copies *pArgs first, so that a
// record can be formatted more than once (the logger formats again after a
// failure).
struct LogRecord {
    uint32_t cbSize;
    uint32_t* pdwCrcKey;        // the site's cache cell for the statement key, or null
    int32_t nLevel;
    uint32_t dwParam;
    const char16_t* pszModule;
    const char16_t* pszFile;
    int32_t nLine;              // 0 or less: no line
    const char16_t* pszFunction;
    const char16_t* pszFormatW; // exactly one of the two formats is set
    const char* pszFormatA;     // code page 936
    va_list* pArgs;
};

constexpr uint32_t kLogRecordSize = static_cast<uint32_t>(sizeof(LogRecord));

// The one way a record is built for Log(): cbSize set, every field given in
// record order. Set one of formatA (code page 936) and formatW; args is the
// caller's live va_list (null for a format without arguments). Inline, so a
// statement pays nothing for it.
inline LogRecord MakeLogRecord(uint32_t* keyCell, int32_t level, uint32_t param, const char16_t* module,
                               const char16_t* file, int32_t line, const char16_t* function, const char* formatA,
                               const char16_t* formatW, va_list* args) {
    LogRecord r{};
    r.cbSize = kLogRecordSize;
    r.pdwCrcKey = keyCell;
    r.nLevel = level;
    r.dwParam = param;
    r.pszModule = module;
    r.pszFile = file;
    r.nLine = line;
    r.pszFunction = function;
    r.pszFormatW = formatW;
    r.pszFormatA = formatA;
    r.pArgs = args;
    return r;
}

// What the logger keeps while it handles one record: the statement key
// (0 = no key) and the record. The line formatter, the statement trigger
// and the extension callbacks receive it.
struct LogContext {
    uint32_t dwCrcKey;
    LogRecord* pRecord;
};

}  // namespace KXLOGEX

#endif
