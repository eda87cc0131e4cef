// The slots that agent-named internal functions are hooked into: each
// family (RASP-evaluated built-ins, the agent's watch list) has 20 slots.
// A hooked function carries the module's gate as its handler, and the gate
// finds the function's record through the function itself (every copy of
// the function carries it too); the record's number gives the function's
// role on this thread: which family's slot holds it, if any. Plain data,
// kept in the globals record.
#pragma once

#include <cstdint>

inline constexpr int kHookSlotCount = 20;
// Functions hooked at once, of both families.
inline constexpr int kRewrittenMax = 2 * kHookSlotCount;

struct _zend_execute_data;
struct _zval_struct;
// The engine's internal handler type (zif_handler), named here so that the
// plain globals record can hold one without the engine's headers.
using RawHandler = void (*)(struct _zend_execute_data *, struct _zval_struct *);

// One function the gate stands in front of, for the whole process: the
// handler it had before, and its number. Persistent, never moved or freed
// before shutdown, shared by every thread.
struct GateRecord {
    char *name;
    RawHandler original;
    uint32_t id;
};

// As many functions as a process may ever gate: more than any PHP build has
// internal functions.
inline constexpr uint32_t kMaxGateRecords = 8192;

enum HookFamily : uint8_t { kHookNone = 0, kHookRasp = 1, kHookWatch = 2 };

// What a gated function is on one thread: a slot of one family, or nothing
// (the gate then calls the original handler).
struct HookRole {
    uint8_t family;
    uint8_t slot;
};

// One used slot of the RASP family: the agent's name for the function
// (persistent copy) and the function's record.
struct HookSlot {
    char *name;
    const GateRecord *gate;
};
