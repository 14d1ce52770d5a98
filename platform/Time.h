// Clocks, ids and scheduling.
#ifndef PLATFORM_TIME_H
#define PLATFORM_TIME_H

#include <cstdint>

namespace plat {

struct SYSTEMTIME {
    uint16_t wYear;
    uint16_t wMonth;
    uint16_t wDayOfWeek;
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
};

// Milliseconds since an arbitrary start, in steps of a few milliseconds;
// wraps at 32 bits as on Windows.
uint32_t GetTickCount();
void GetLocalTime(SYSTEMTIME* st);
// The local time from the coarse clock: it advances once per kernel tick (a
// few milliseconds, finer than the Windows system time's 15.6 ms steps) and
// costs a fraction of the precise clock. For the header of every log line.
void GetLocalTimeCoarse(SYSTEMTIME* st);
void GetSystemTime(SYSTEMTIME* st);  // UTC
// Seconds since 1970-01-01 UTC.
int64_t GetUnixTime();

uint32_t GetCurrentProcessId();
uint32_t GetCurrentThreadId();

// Gives up the rest of the time slice.
void SwitchToThread();
// Sleep(0) yields; other values sleep that many milliseconds.
void Sleep(uint32_t ms);

}  // namespace plat

#endif
