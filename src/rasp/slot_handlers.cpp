/*
 * Tells slot handlers of either family from other handlers, and swaps a function's handler into a
 * slot and back. HookableFunction refuses a function that already carries a slot handler, and
 * ReleaseFromSlot restores only where the slot's handler is still in place.
 */
#include "rasp/slot_handlers.h"

#include "core/function_table.h"
#include "rasp/builtin_hooks.h"
#include "rasp/call_forms.h"
#include "rasp/watch_list.h"

bool IsSlotHandler(RawHandler handler)
{
    return IsBuiltinSlotHandler(handler) || IsWatchSlotHandler(handler);
}

bool IsHookedFromSettings(const zend_function *function)
{
    // A user function has no internal handler to test, so the type is checked first.
    return function && function->type == ZEND_INTERNAL_FUNCTION && IsSlotHandler(function->internal_function.handler);
}

zend_internal_function *HookableFunction(const char *name)
{
    zend_internal_function *function = name ? FindInternalFunction(name) : nullptr;
    return function && !IsSlotHandler(function->handler) ? function : nullptr;
}

void TakeIntoSlot(zend_internal_function *function, zif_handler slot_handler, RawHandler *saved)
{
    *saved = function->handler;
    function->handler = slot_handler;
    AfterFunctionHooked(function);
}

void ReleaseFromSlot(const char *name, zif_handler slot_handler, RawHandler saved)
{
    zend_internal_function *function = FindInternalFunction(name);
    // A function gone from the table, or carrying another handler now, is left as it is.
    if (function && function->handler == slot_handler) {
        function->handler = saved;
    }
}
