#include "rasp/slot_handlers.h"

#include "rasp/builtin_hooks.h"

bool IsSlotHandler(RawHandler handler)
{
    return IsBuiltinSlotHandler(handler);
}
