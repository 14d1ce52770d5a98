#include "platform/Thread.h"

#include <pthread.h>

#include <cerrno>
#include <new>

#include "platform/LastError.h"

namespace plat {

struct ThreadObject {
    pthread_t id;
    ThreadProc proc;
    void* arg;
    uint32_t exitCode;
    bool joined;
    // Set by whichever of the thread's end and CloseThread comes first; the
    // second one frees the object.
    int released;
};

namespace {

void Release(ThreadObject* t) {
    if (__atomic_exchange_n(&t->released, 1, __ATOMIC_ACQ_REL)) delete t;
}

}  // namespace

namespace {

void* ThreadMain(void* p) {
    ThreadObject* t = static_cast<ThreadObject*>(p);
    t->exitCode = t->proc(t->arg);
    Release(t);
    return nullptr;
}

}  // namespace

THREAD BeginThread(ThreadProc proc, void* arg) {
    if (!proc) {
        SetLastError(KX_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ThreadObject* t = new (std::nothrow) ThreadObject{};
    if (!t) {
        SetLastError(KX_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    t->proc = proc;
    t->arg = arg;
    const int rc = pthread_create(&t->id, nullptr, &ThreadMain, t);
    if (rc != 0) {
        delete t;
        SetLastErrorFromErrno(rc);
        return nullptr;
    }
    return t;
}

bool WaitThread(THREAD thread, uint32_t* exitCode) {
    if (!thread || thread->joined) {
        SetLastError(KX_ERROR_INVALID_HANDLE);
        return false;
    }
    if (pthread_equal(thread->id, pthread_self())) {
        SetLastError(KX_ERROR_INVALID_PARAMETER);
        return false;
    }
    const int rc = pthread_join(thread->id, nullptr);
    if (rc != 0) {
        SetLastErrorFromErrno(rc);
        return false;
    }
    thread->joined = true;
    if (exitCode) *exitCode = thread->exitCode;
    return true;
}

void CloseThread(THREAD thread) {
    if (!thread) return;
    // A thread nobody waited for is detached: it still needs its object until
    // its body returns, so that object is left to it.
    if (!thread->joined) {
        pthread_detach(thread->id);
        Release(thread);
        return;
    }
    delete thread;
}

bool IsCurrentThread(THREAD thread) { return thread && pthread_equal(thread->id, pthread_self()); }

}  // namespace plat
