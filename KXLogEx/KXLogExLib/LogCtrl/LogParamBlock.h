// The shared control block: 1024 bytes of named shared memory, one per
// logger name, holding what every logger of every process needs on each
// statement (level thresholds, the trigger, the dump type, the output flag,
// two once-only latches and the stamp of the DiscardCrc list).
//
// Little-endian 32-bit words at fixed offsets. Any thread of any process may
// read it at any time, without a lock: fields are whole aligned words, and a
// reader accepts a mix of old and new values while a configuration is being
// applied. Read and write the plain fields with BlockLoad / BlockStore (single
// relaxed word accesses, so the compiler neither tears nor caches them); the
// latches change only with interlocked operations.
#ifndef KXLOGEX_LOGCTRL_LOGPARAMBLOCK_H
#define KXLOGEX_LOGCTRL_LOGPARAMBLOCK_H

#include <cstddef>
#include <cstdint>

namespace KXLOGEX {

constexpr uint32_t kLogParamBlockSize = 1024;
// The bytes of the block in use, written once by its creator.
constexpr uint32_t kLogParamHeaderSize = 44;

// Suffix of the block's name (BuildObjectName(prefix, suffix)).
extern const char16_t kLogParamSuffix[];  // "LogParam"

struct LogParamBlock {
    uint32_t dwHeaderSize;    // 44
    uint32_t dwConfigId;      // active configuration: 0 Default, 1 Cloud, 2 Local
    int32_t nLogLevel;        // statements at or below it go to the shared log
    int32_t nStatsLevel;      // statements at or below it go to the statistics callback
    uint32_t dwLogCrc;        // key of the statement that triggers a save; 0 none
    uint32_t dwLogParam;      // parameter that must match too; 0 any
    uint32_t dwDumpType;      // 0 none, 1 normal, 2 full memory
    volatile int32_t lLogLatch;   // 1: log tasks complete or a save already claimed
    volatile int32_t lDumpLatch;  // 1: dump task complete or a dump already claimed
    uint32_t dwOutputFlag;    // bit 0 is read by the line format
    uint32_t dwDiscardStamp;  // CRC-32 of the DiscardCrc text (UTF-16LE); 0 when empty
    uint8_t reserved[kLogParamBlockSize - kLogParamHeaderSize];
};

static_assert(sizeof(LogParamBlock) == kLogParamBlockSize, "the control block is 1024 bytes");
static_assert(offsetof(LogParamBlock, dwConfigId) == 4);
static_assert(offsetof(LogParamBlock, nLogLevel) == 8);
static_assert(offsetof(LogParamBlock, nStatsLevel) == 12);
static_assert(offsetof(LogParamBlock, dwLogCrc) == 16);
static_assert(offsetof(LogParamBlock, dwLogParam) == 20);
static_assert(offsetof(LogParamBlock, dwDumpType) == 24);
static_assert(offsetof(LogParamBlock, lLogLatch) == 28);
static_assert(offsetof(LogParamBlock, lDumpLatch) == 32);
static_assert(offsetof(LogParamBlock, dwOutputFlag) == 36);
static_assert(offsetof(LogParamBlock, dwDiscardStamp) == 40);
static_assert(offsetof(LogParamBlock, reserved) == kLogParamHeaderSize);

template <class T>
inline T BlockLoad(const T& field) {
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
template <class T>
inline T BlockLoad(const volatile T& field) {
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
template <class T, class V>
inline void BlockStore(T& field, V value) {
    __atomic_store_n(&field, static_cast<T>(value), __ATOMIC_RELAXED);
}
template <class T, class V>
inline void BlockStore(volatile T& field, V value) {
    __atomic_store_n(&field, static_cast<T>(value), __ATOMIC_RELAXED);
}

}  // namespace KXLOGEX

#endif
