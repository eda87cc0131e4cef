// The fixed slots that agent-named internal functions are hooked into: each
// family (RASP-evaluated built-ins, the agent's watch list) has 20 slots,
// and each slot one compiled-in replacement handler, generated from this
// list so that hooking needs no generated code and a hooked call reaches its
// slot with a constant number.
#pragma once

#define VELKOR_HOOK_SLOTS(X)                                                                                     \
    X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15) X(16) X(17) X(18) X(19)

inline constexpr int kHookSlotCount = 20;

struct _zend_execute_data;
struct _zval_struct;
// The engine's internal handler type (zif_handler), named here so that the
// plain globals record can hold one without the engine's headers.
using RawHandler = void (*)(struct _zend_execute_data *, struct _zval_struct *);

// One used slot: the agent's name for the function (persistent copy) and
// the handler the function had before the slot's took its place.
struct HookSlot {
    char *name;
    RawHandler saved_handler;
};
