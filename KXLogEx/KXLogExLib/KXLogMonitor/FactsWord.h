// The monitor's words in shared memory: its facts in the shared log
// buffer and its published place in the control block. Only the monitor
// holding the right writes them; anyone may read them (kxlog status), and
// another user may have scribbled on them.
#ifndef KXLOGEX_KXLOGMONITOR_FACTSWORD_H
#define KXLOGEX_KXLOGMONITOR_FACTSWORD_H

namespace KXLOGEX {

// Every one of those words goes through these, each with its memory
// order. Values are relaxed: a reader takes each as a claim. A word that
// says the words stored before it are complete (the magic, the pid, a
// sequence number) is published with release order and read with acquire
// order.
namespace FactsWord {
template <class T>
inline T Load(const volatile T* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
template <class T, class V>
inline void Store(volatile T* p, V v) { __atomic_store_n(p, static_cast<T>(v), __ATOMIC_RELAXED); }
template <class T, class V>
inline void Add(volatile T* p, V v) { __atomic_add_fetch(p, static_cast<T>(v), __ATOMIC_RELAXED); }
template <class T, class V>
inline void Publish(volatile T* p, V v) { __atomic_store_n(p, static_cast<T>(v), __ATOMIC_RELEASE); }
template <class T>
inline T LoadPublished(const volatile T* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
// Between the words of a block and the sequence number published after
// them, and between reading that number and the words.
inline void PublishFence() { __atomic_thread_fence(__ATOMIC_RELEASE); }
inline void ReadFence() { __atomic_thread_fence(__ATOMIC_ACQUIRE); }
}  // namespace FactsWord

}  // namespace KXLOGEX

#endif
