// The fixed slots that agent-named internal functions are hooked into: each
// family (RASP-evaluated built-ins, the agent's watch list) has 20 slots,
// and each slot one compiled-in replacement handler, generated from this
// list so that hooking needs no generated code and a hooked call reaches its
// slot with a constant number.
#pragma once

// Expands X(k, ...) for every slot number k, the other arguments passed on.
#define VELKOR_HOOK_SLOTS(X, ...)                                                                                \
    X(0, __VA_ARGS__) X(1, __VA_ARGS__) X(2, __VA_ARGS__) X(3, __VA_ARGS__) X(4, __VA_ARGS__) X(5, __VA_ARGS__)  \
    X(6, __VA_ARGS__) X(7, __VA_ARGS__) X(8, __VA_ARGS__) X(9, __VA_ARGS__) X(10, __VA_ARGS__) X(11, __VA_ARGS__) \
    X(12, __VA_ARGS__) X(13, __VA_ARGS__) X(14, __VA_ARGS__) X(15, __VA_ARGS__) X(16, __VA_ARGS__)               \
    X(17, __VA_ARGS__) X(18, __VA_ARGS__) X(19, __VA_ARGS__)

inline constexpr int kHookSlotCount = 20;

// Defines one engine handler per slot, `name##_k`, each passing its slot
// number to `dispatch(slot, execute_data, return_value)`, and `table`, the
// handlers in slot order. For glue code that includes the engine's headers.
#define VELKOR_SLOT_HANDLER(k, name, dispatch)                                                                   \
    ZEND_NAMED_FUNCTION(name##_##k)                                                                              \
    {                                                                                                            \
        dispatch(k, execute_data, return_value);                                                                 \
    }
#define VELKOR_SLOT_HANDLER_ENTRY(k, name) name##_##k,
#define VELKOR_DEFINE_SLOT_HANDLERS(name, dispatch, table)                                                      \
    VELKOR_HOOK_SLOTS(VELKOR_SLOT_HANDLER, name, dispatch)                                                       \
    constexpr zif_handler table[kHookSlotCount] = {VELKOR_HOOK_SLOTS(VELKOR_SLOT_HANDLER_ENTRY, name)};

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
