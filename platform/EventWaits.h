// The shared words of an event (EventWaits.cpp says how setting and waiting
// use them): in a small segment for a named event, on the heap for an
// unnamed one.
#ifndef PLATFORM_EVENTWAITS_H
#define PLATFORM_EVENTWAITS_H

#include <cstddef>
#include <cstdint>

namespace plat {
namespace kobj {

constexpr size_t kEventBytes = 64;

struct EventWords {
    uint32_t state;  // non-zero: signalled
    uint32_t seq;    // bumped when the event becomes signalled; the futex word
    uint32_t waiters;
    uint32_t reserved;
};
static_assert(sizeof(EventWords) <= kEventBytes, "event words fit their segment");

}  // namespace kobj
}  // namespace plat

#endif
