// The logging library's own diagnostic log: every class reports its troubles
// here with a level from 1 (FATAL) to 6 (DEBUG) and a message that starts with
// "Class::Method". A message is written only when the process-wide level gate
// is at least its level; the gate is tested by the caller (KXDIAG) so that no
// argument is evaluated while it is 0.
//
// Off by default. An operator switches it on with the settings
// KXLOG_DIAG_LEVEL (the gate) and KXLOG_DIAG_FILE (the UTF-16LE file), or a
// program through the functions below.
#ifndef KXLOGEX_DIAGLOG_H
#define KXLOGEX_DIAGLOG_H

#include <cstdint>

namespace KXLOGEX {

// The level gate; 0 writes nothing.
extern volatile int32_t g_nDiagLevel;

// Called with each formatted message (before CR LF is added), on at most one
// thread at a time; context is a 128-byte area owned by the diagnostic log.
typedef void (*DiagLogCallback)(int level, void* context, const char16_t* format, const char16_t* text);

// Writes one message (format: wide, the library's printf semantics).
void DiagLog(int level, const char16_t* format, ...);

void DiagLogSetLevel(int32_t level);
// Empty or null path: no file.
void DiagLogSetFile(const char16_t* path);
void DiagLogSetCallback(DiagLogCallback callback);

// The file wraps to just after its byte-order mark once more than this many
// bytes were written since it was opened or last wrapped (default 0xA00000,
// 10 MiB; 0 restores it). Tests use a small size.
void DiagLogSetWrapSize(uint32_t bytes);

}  // namespace KXLOGEX

#define KXDIAG(level, ...)                                                     \
    do {                                                                       \
        if (__atomic_load_n(&::KXLOGEX::g_nDiagLevel, __ATOMIC_RELAXED) >= (level))     \
            ::KXLOGEX::DiagLog((level), __VA_ARGS__);                         \
    } while (0)

#endif
