// Costs of the event operations the logger and the monitor rely on.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/KernelObjects.h"

namespace {

using namespace plat;

// Objects of the benchmarks live under their own root, removed at the end.
struct PrivateRoot {
    PrivateRoot() {
        char tmpl[] = "/tmp/kxko-bench-XXXXXX";
        if (::mkdtemp(tmpl)) dir = tmpl;
        ::setenv("KXLOG_OBJECT_ROOT", (dir + "/objects").c_str(), 1);
    }
    ~PrivateRoot() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
};

// A logger signals "LogChange" for every line; mostly it is still signalled.
void BM_SetEventAlreadySignalled(benchmark::State& state) {
    PrivateRoot root;
    HANDLE ev = CreateEvent(nullptr, false, true, u"Global\\BenchSet");
    for (auto _ : state) benchmark::DoNotOptimize(SetEvent(ev));
    CloseHandle(ev);
}
BENCHMARK(BM_SetEventAlreadySignalled);

// Set and consume on one thread: the signalled transition and the wait's
// checks, no sleeping.
void BM_SetWaitSameThread(benchmark::State& state) {
    PrivateRoot root;
    HANDLE ev = CreateEvent(nullptr, false, false, u"Global\\BenchRound");
    for (auto _ : state) {
        SetEvent(ev);
        benchmark::DoNotOptimize(WaitForSingleObject(ev, INFINITE));
    }
    CloseHandle(ev);
}
BENCHMARK(BM_SetWaitSameThread);

// A full round trip through a sleeping waiter: set, the other thread wakes
// from a wait on five and answers.
void BM_SetWaitRoundTripFiveHandles(benchmark::State& state) {
    PrivateRoot root;
    HANDLE stop = CreateEvent(nullptr, true, false, nullptr);
    HANDLE ping = CreateEvent(nullptr, false, false, u"Global\\BenchPing");
    HANDLE pong = CreateEvent(nullptr, false, false, u"Global\\BenchPong");
    HANDLE idle1 = CreateEvent(nullptr, false, false, u"Global\\BenchIdle1");
    HANDLE idle2 = CreateEvent(nullptr, false, false, u"Global\\BenchIdle2");
    HANDLE waitSet[5] = {stop, ping, idle1, idle2, pong};
    std::thread peer([&] {
        HANDLE mine[4] = {stop, ping, idle1, idle2};
        while (WaitForMultipleObjects(4, mine, INFINITE) == WAIT_OBJECT_0 + 1) SetEvent(pong);
    });
    for (auto _ : state) {
        SetEvent(ping);
        WaitForSingleObject(pong, INFINITE);
    }
    SetEvent(stop);
    peer.join();
    for (HANDLE h : waitSet) CloseHandle(h);
}
BENCHMARK(BM_SetWaitRoundTripFiveHandles)->UseRealTime();

void BM_CreateCloseNamedEvent(benchmark::State& state) {
    PrivateRoot root;
    for (auto _ : state) CloseHandle(CreateEvent(nullptr, false, false, u"Global\\BenchCreate"));
}
BENCHMARK(BM_CreateCloseNamedEvent);

// What a process pays once per object at start-up: opening the shared log
// buffer (2 MiB) that another holder keeps, mapping it, touching a page and
// letting go.
void BM_OpenMapCloseHeldSection(benchmark::State& state) {
    PrivateRoot root;
    SecurityAttributes all;
    HANDLE held = CreateFileMapping(&all, 0x200500, u"Global\\BenchRing");
    for (auto _ : state) {
        HANDLE h = OpenFileMapping(u"Global\\BenchRing");
        void* v = MapViewOfFile(h);
        static_cast<volatile char*>(v)[4096] = 1;
        UnmapViewOfFile(v);
        CloseHandle(h);
    }
    CloseHandle(held);
}
BENCHMARK(BM_OpenMapCloseHeldSection);

// Making a fresh 2 MiB section nobody else holds, and dropping it.
void BM_CreateMapCloseSection(benchmark::State& state) {
    PrivateRoot root;
    SecurityAttributes all;
    for (auto _ : state) {
        HANDLE h = CreateFileMapping(&all, 0x200500, u"Global\\BenchFresh");
        void* v = MapViewOfFile(h);
        static_cast<volatile char*>(v)[4096] = 1;
        UnmapViewOfFile(v);
        CloseHandle(h);
    }
}
BENCHMARK(BM_CreateMapCloseSection);

}  // namespace

BENCHMARK_MAIN();
