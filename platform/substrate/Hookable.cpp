/*
 * Keeps two process-wide tables from hook targets to their slots, one keyed by function address,
 * the other by class and method name. Lookups return the registered slot itself, so a swap made
 * through it reaches the code that calls through that slot. One mutex covers both tables.
 */
#include "substrate/Hookable.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace rv::substrate {
namespace {
struct Registry {
    std::mutex lock;
    std::map<void *, HookSlot *> functions;
    std::map<std::pair<std::string, std::string>, HookSlot *> methods;
};
Registry &registry()
{
    static Registry r; // first use may come from another library's static initialiser
    return r;
}
} // namespace

void registerHookableFunction(void *function, HookSlot *slot)
{
    Registry &r = registry();
    std::lock_guard guard(r.lock);
    // The table holds a bare pointer and entries are not removed, so the slot must live as long as
    // the process may look it up. Registering the same function again replaces the entry.
    r.functions[function] = slot;
}

HookSlot *hookSlotForFunction(void *function)
{
    Registry &r = registry();
    std::lock_guard guard(r.lock);
    auto it = r.functions.find(function);
    return it == r.functions.end() ? nullptr : it->second;
}

void registerHookableMethod(const char *className, const char *methodName, HookSlot *slot)
{
    Registry &r = registry();
    std::lock_guard guard(r.lock);
    // The names become std::string keys, so lookups match by text and not by pointer; neither name
    // may be null here.
    r.methods[{className, methodName}] = slot;
}

HookSlot *hookSlotForMethod(const char *className, const char *methodName)
{
    if (!className || !methodName)
        return nullptr;
    Registry &r = registry();
    std::lock_guard guard(r.lock);
    auto it = r.methods.find({className, methodName});
    return it == r.methods.end() ? nullptr : it->second;
}

} // namespace rv::substrate
