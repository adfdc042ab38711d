#pragma once
#include <atomic>

// How platform functions and host methods become replaceable in-process: the public entry of
// a hookable function calls through an atomic slot that holds the current implementation.
// Pieces register their slots at load; the hooking platform swaps a slot and hands back the
// previous entry, so every caller reaches the replacement and the saved entry reaches the
// unhooked code.
namespace rv::substrate {

using HookSlot = std::atomic<void *>;

void registerHookableFunction(void *function, HookSlot *slot);
HookSlot *hookSlotForFunction(void *function); // null: not hookable

void registerHookableMethod(const char *className, const char *methodName, HookSlot *slot);
HookSlot *hookSlotForMethod(const char *className, const char *methodName); // null: no such class/method

// Registers at static-initialisation time: `static rv::substrate::HookableFunction reg(&Fn, &slot);`
struct HookableFunction {
    HookableFunction(void *function, HookSlot *slot) { registerHookableFunction(function, slot); }
};

} // namespace rv::substrate
