// Every replacement handler the module puts into the function table from
// settings, of every family: a function that already carries one is never
// hooked again, so that unhooking in any order can never leave a function
// pointing at a freed slot.
#pragma once

#include "rasp/hook_slots.h"

bool IsSlotHandler(RawHandler handler);
