#include "platform/Time.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "platform/System.h"

namespace plat {

namespace {

void FromTm(const struct tm& tm, long nsec, SYSTEMTIME* st) {
    st->wYear = static_cast<uint16_t>(tm.tm_year + 1900);
    st->wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
    st->wDayOfWeek = static_cast<uint16_t>(tm.tm_wday);
    st->wDay = static_cast<uint16_t>(tm.tm_mday);
    st->wHour = static_cast<uint16_t>(tm.tm_hour);
    st->wMinute = static_cast<uint16_t>(tm.tm_min);
    st->wSecond = static_cast<uint16_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
    st->wMilliseconds = static_cast<uint16_t>(nsec / 1000000);
}

}  // namespace

uint32_t GetTickCount() {
    // The coarse clock: it advances in steps of a few milliseconds, as the
    // Windows tick count does (10 to 16 ms), and costs a fraction of the
    // precise one on every wanted statement's buffer watch.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

namespace {

void LocalTimeOf(const timespec& ts, SYSTEMTIME* st) {
    // Every log line asks for the local time; the conversion takes the C
    // library's time-zone lock, so each thread converts once per second.
    thread_local time_t t_second = -1;
    thread_local struct tm t_tm {};
    if (ts.tv_sec != t_second) {
        localtime_r(&ts.tv_sec, &t_tm);
        t_second = ts.tv_sec;
    }
    FromTm(t_tm, ts.tv_nsec, st);
}

}  // namespace

void GetLocalTime(SYSTEMTIME* st) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    LocalTimeOf(ts, st);
}

void GetLocalTimeCoarse(SYSTEMTIME* st) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    LocalTimeOf(ts, st);
}

void GetSystemTime(SYSTEMTIME* st) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm {};
    gmtime_r(&ts.tv_sec, &tm);
    FromTm(tm, ts.tv_nsec, st);
}

int64_t GetUnixTime() { return static_cast<int64_t>(::time(nullptr)); }

namespace {
// Asked for on every log line; a forked child learns its own id again.
uint32_t s_processId = 0;
void ForgetProcessIdInChild() { s_processId = 0; }
const int s_pidAtforkRegistered = pthread_atfork(nullptr, nullptr, ForgetProcessIdInChild);
}  // namespace

uint32_t GetCurrentProcessId() {
    uint32_t pid = __atomic_load_n(&s_processId, __ATOMIC_RELAXED);
    if (pid == 0) {
        pid = static_cast<uint32_t>(::getpid());
        __atomic_store_n(&s_processId, pid, __ATOMIC_RELAXED);
    }
    return pid;
}

namespace {
thread_local uint32_t t_threadId = 0;
// The forking thread lives on in the child under another id.
void ForgetThreadIdInChild() { t_threadId = 0; }
const int s_atforkRegistered = pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild);
}  // namespace

uint32_t GetCurrentThreadId() {
    if (t_threadId == 0) t_threadId = static_cast<uint32_t>(::syscall(SYS_gettid));
    return t_threadId;
}

void SwitchToThread() { ::sched_yield(); }

void Sleep(uint32_t ms) {
    if (ms == 0) ::sched_yield();
    else SleepMs(ms);
}

}  // namespace plat
