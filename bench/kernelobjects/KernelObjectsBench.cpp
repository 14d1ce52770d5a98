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

}  // namespace

BENCHMARK_MAIN();
