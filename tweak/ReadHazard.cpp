#include "ReadHazard.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace rv::hazard {
namespace {

// Every live thread's slot. Never destroyed: threads may end after static destruction.
struct Registry {
    std::mutex lock;
    std::vector<Slot *> slots;
};

Registry &registry()
{
    static Registry *r = new Registry;
    return *r;
}

// Takes the thread's slot off the list when the thread ends.
struct Registration {
    Slot slot;
    Registration()
    {
        Registry &r = registry();
        std::lock_guard guard(r.lock);
        r.slots.push_back(&slot);
    }
    ~Registration()
    {
        Registry &r = registry();
        std::lock_guard guard(r.lock);
        r.slots.erase(std::remove(r.slots.begin(), r.slots.end(), &slot), r.slots.end());
        tlsSlot = nullptr;
    }
};

} // namespace

bool registerBarrier()
{
    const long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (commands < 0 || !(commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED))
        return false;
    return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

Slot &registerThreadSlot()
{
    thread_local Registration registration;
    tlsSlot = &registration.slot;
    return registration.slot;
}

void waitUntilUnused(const void *old)
{
    if (!old)
        return;
    // Every reader still running has its announcement visible, or sees the new pointer on its
    // second look. The registration took place at load time, so the call cannot be refused.
    if (kBarrierAvailable)
        syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    Registry &r = registry();
    std::lock_guard guard(r.lock);
    for (Slot *slot : r.slots) {
        while (slot->object.load(std::memory_order_seq_cst) == old)
            std::this_thread::yield();
    }
}

} // namespace rv::hazard
