#include "rasp/slot_handlers.h"

#include "rasp/builtin_hooks.h"
#include "rasp/watch_list.h"

bool IsSlotHandler(RawHandler handler)
{
    return IsBuiltinSlotHandler(handler) || IsWatchSlotHandler(handler);
}
