#pragma once
#include <atomic>

// Lets the dial path read an object that a reload may replace with no atomic read-modify-write
// on the way in or out: a locked instruction costs as much as the whole rule lookup. Each thread
// announces the one object it is reading in a slot of its own (a plain store); the replacing
// thread, after swapping the pointer, makes every running thread's stores visible at once
// (membarrier) and frees the old object only once no slot names it. Where the kernel has no
// membarrier the announcing store is sequentially consistent instead, the same guarantee at the
// old price.
//
// A thread reads one object at a time: protect() and release() pair up and do not nest.
namespace rv::hazard {

struct alignas(64) Slot {
    std::atomic<const void *> object{nullptr};
};

// Whether the replacing side can make the readers' plain stores visible (decided at load).
bool registerBarrier();
inline const bool kBarrierAvailable = registerBarrier();

// This thread's slot once registered; the registration also takes it off when the thread ends.
inline thread_local Slot *tlsSlot = nullptr;
Slot &registerThreadSlot();

[[gnu::always_inline]] inline Slot &threadSlot()
{
    Slot *slot = tlsSlot;
    return slot ? *slot : registerThreadSlot();
}

// The object `source` points at, announced so that it stays alive until release().
template <class T>
[[gnu::always_inline]] inline const T *protect(const std::atomic<const T *> &source)
{
    Slot &slot = threadSlot();
    const bool light = kBarrierAvailable;
    const T *object = source.load(std::memory_order_acquire);
    for (;;) {
        if (light) [[likely]] {
            // Release: whatever this thread did with an earlier object comes before it.
            slot.object.store(object, std::memory_order_release);
            std::atomic_signal_fence(std::memory_order_seq_cst);
        } else {
            slot.object.store(object, std::memory_order_seq_cst);
        }
        const T *again = source.load(light ? std::memory_order_acquire : std::memory_order_seq_cst);
        if (again == object) [[likely]]
            return object;
        object = again; // replaced in between: announce the new one
    }
}

[[gnu::always_inline]] inline void release()
{
    threadSlot().object.store(nullptr, std::memory_order_release);
}

// Called after the pointer no longer names `old` (stored sequentially consistent): returns once
// no thread is reading it, so it may be freed.
void waitUntilUnused(const void *old);

} // namespace rv::hazard
