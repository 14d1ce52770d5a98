// Threads the library starts itself (the monitor's): started with a body and
// an argument, waited for, released. Win32-shaped like the rest of the layer.
#ifndef PLATFORM_THREAD_H
#define PLATFORM_THREAD_H

#include <cstdint>

namespace plat {

struct ThreadObject;
typedef ThreadObject* THREAD;  // null is "no thread"

typedef uint32_t (*ThreadProc)(void* arg);

// Starts a thread with the default stack running proc(arg). Null on failure,
// with the last-error code set. The new thread inherits the caller's signal
// mask.
THREAD BeginThread(ThreadProc proc, void* arg);

// Waits without a time limit until the thread has ended; *exitCode (when not
// null) gets the body's result. False when the wait itself fails (null
// handle, waiting for itself, waited for before).
bool WaitThread(THREAD thread, uint32_t* exitCode);

// Releases the handle. A thread that still runs goes on and releases its own
// resources when it ends.
void CloseThread(THREAD thread);

// Whether the calling thread is the given one.
bool IsCurrentThread(THREAD thread);

}  // namespace plat

#endif
