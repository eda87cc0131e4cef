#include "rasp/function_gate.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/function_table.h"

extern "C" {
#include "zend_closures.h"
#include "zend_extensions.h"
#include "zend_objects_API.h"
}

namespace {

// The engine's reserved slot in every function that holds the module's
// record; -1 before start-up or when none was left.
int record_slot = -1;
GateCall family_calls[3] = {nullptr, nullptr, nullptr};

// Every record made in the process, by number. Threads add to it (a
// thread's function table is its own copy), so it is guarded; once made, a
// record never changes and is read without the lock.
std::mutex records_lock;
GateRecord *records[kMaxGateRecords];
uint32_t record_count = 0;

const GateRecord *RecordOf(const zend_function *function)
{
    if (function->type != ZEND_INTERNAL_FUNCTION) {
        return nullptr;
    }
    return static_cast<const GateRecord *>(function->internal_function.reserved[record_slot]);
}

ZEND_NAMED_FUNCTION(velkor_function_gate)
{
    const zend_function *function = execute_data->func;
    const GateRecord *record = RecordOf(function);
    if (UNEXPECTED(!record)) {
        // Machine code that OPcache's JIT compiled in another process of
        // the same server, where this function was gated, calls the gate
        // directly; here the function has its own handler still.
        RawHandler own = function->internal_function.handler;
        if (own != velkor_function_gate) {
            own(execute_data, return_value);
        }
        return;
    }
    HookRole role = VG().hook_roles[record->id];
    if (role.family != kHookNone) {
        family_calls[role.family](role.slot, record->original, execute_data, return_value);
        return;
    }
    record->original(execute_data, return_value);
}

// The record of a function by its name and original handler: one per
// function for the whole process, every thread's copy of the function
// sharing it. Aliases (`sizeof` and `count`) share a handler but are
// hooked by name, so they get a record each.
GateRecord *RecordFor(const char *name, RawHandler original)
{
    std::lock_guard<std::mutex> lock(records_lock);
    for (uint32_t i = 0; i < record_count; i++) {
        if (records[i]->original == original && std::strcmp(records[i]->name, name) == 0) {
            return records[i];
        }
    }
    if (record_count == kMaxGateRecords) {
        return nullptr;
    }
    auto *record = static_cast<GateRecord *>(std::calloc(1, sizeof(GateRecord)));
    char *copy = strdup(name);
    if (!record || !copy) {
        std::free(record);
        std::free(copy);
        return nullptr;
    }
    *record = {copy, original, record_count};
    records[record_count++] = record;
    return record;
}

// The engine's closure object, whose layout zend_closures.c keeps to
// itself: a closure of an internal function holds a copy of the function
// and, apart, the handler the copy had when it was made, which the copy's
// own handler calls.
struct ClosureLayout {
    zend_object std;
    zend_function func;
    zval this_ptr;
    zend_class_entry *called_scope;
    zif_handler orig_internal_handler;
};

// Whether this engine's closures have that layout: tried once per process
// on a closure of `function`, which must not be gated yet.
bool ClosureLayoutKnown(zend_internal_function *function)
{
    static std::atomic<int> known{-1};
    int answer = known.load();
    if (answer < 0) {
        zval closure;
        zend_create_fake_closure(&closure, reinterpret_cast<zend_function *>(function), nullptr, nullptr, nullptr);
        auto *layout = reinterpret_cast<ClosureLayout *>(Z_OBJ(closure));
        answer = zend_get_closure_method_def(Z_OBJ(closure)) == &layout->func &&
                 layout->orig_internal_handler == function->handler;
        zval_ptr_dtor(&closure);
        known.store(answer);
    }
    return answer == 1;
}

bool IsEarlierCopy(const ClosureLayout *closure, const zend_internal_function *function, const GateRecord *record)
{
    const zend_function &copy = closure->func;
    return copy.type == ZEND_INTERNAL_FUNCTION && !copy.common.scope &&
           closure->orig_internal_handler == record->original && !copy.internal_function.reserved[record_slot] &&
           zend_string_equals(copy.common.function_name, function->function_name);
}

// Closures made of the function before it was gated (`base64_decode(...)`,
// Closure::fromCallable()) hold its old handler: they are pointed at the
// gate, carrying the record like later copies. Closures live no longer
// than their request, so this request's objects are all there are.
void GateEarlierClosures(zend_internal_function *function, const GateRecord *record)
{
    if (!EG(objects_store).object_buckets || !ClosureLayoutKnown(function)) {
        return;
    }
    for (uint32_t i = 1; i < EG(objects_store).top; i++) {
        zend_object *object = EG(objects_store).object_buckets[i];
        if (!IS_OBJ_VALID(object) || !object || object->ce != zend_ce_closure) {
            continue;
        }
        auto *closure = reinterpret_cast<ClosureLayout *>(object);
        if (IsEarlierCopy(closure, function, record)) {
            closure->func.internal_function.reserved[record_slot] = const_cast<GateRecord *>(record);
            closure->orig_internal_handler = velkor_function_gate;
        }
    }
}

// Whether OPcache may compile scripts to machine code here, whose calls of
// internal functions jump to the handler each function had at the time.
bool JitMayBeOn()
{
    if (INI_INT("opcache.jit_buffer_size") <= 0) {
        return false;
    }
    const char *mode = INI_STR("opcache.jit");
    return !mode || !(std::strcmp(mode, "disable") == 0 || std::strcmp(mode, "off") == 0 || std::strcmp(mode, "0") == 0);
}

// Puts the gate in front of a function of this thread's table. Machine
// code compiled before calls the old handler directly: OPcache is asked to
// empty its cache once the settings are applied.
const GateRecord *InstallGate(const char *name, zend_internal_function *function)
{
    GateRecord *record = RecordFor(name, function->handler);
    if (!record) {
        snprintf(VG().last_error, sizeof VG().last_error, "No room to hook %s", name);
        return nullptr;
    }
    GateEarlierClosures(function, record);
    function->reserved[record_slot] = record;
    function->handler = velkor_function_gate;
    if (JitMayBeOn()) {
        VG().compiled_scripts_stale = 1;
    }
    return record;
}

} // namespace

bool StartFunctionGates(GateCall rasp, GateCall watch)
{
    family_calls[kHookRasp] = rasp;
    family_calls[kHookWatch] = watch;
    if (record_slot < 0) {
        record_slot = zend_get_resource_handle("velkorprotect");
    }
    return record_slot >= 0;
}

void StopFunctionGates()
{
    if (record_slot < 0) {
        return;
    }
    zval *entry;
    ZEND_HASH_FOREACH_VAL(CG(function_table), entry) {
        auto *function = static_cast<zend_function *>(Z_PTR_P(entry));
        const GateRecord *record = RecordOf(function);
        if (record && function->internal_function.handler == velkor_function_gate) {
            function->internal_function.handler = record->original;
            function->internal_function.reserved[record_slot] = nullptr;
        }
    } ZEND_HASH_FOREACH_END();
    std::lock_guard<std::mutex> lock(records_lock);
    for (uint32_t i = 0; i < record_count; i++) {
        std::free(records[i]->name);
        std::free(records[i]);
        records[i] = nullptr;
    }
    record_count = 0;
}

const GateRecord *HookFunction(const char *name, HookFamily family, int slot)
{
    zend_internal_function *function = name && record_slot >= 0 ? FindInternalFunction(name) : nullptr;
    if (!function) {
        return nullptr;
    }
    const GateRecord *record = function->handler == velkor_function_gate
                                   ? RecordOf(reinterpret_cast<zend_function *>(function))
                                   : InstallGate(name, function);
    if (!record) {
        return nullptr;
    }
    auto &g = VG();
    if (g.hook_roles[record->id].family != kHookNone) {
        return nullptr;
    }
    AssignHookRole(g, record, family, slot);
    return record;
}

void UnhookFunction(const GateRecord *record)
{
    if (record) {
        VG().hook_roles[record->id] = {kHookNone, 0};
    }
}

void AssignHookRole(VelkorGlobals &g, const GateRecord *record, HookFamily family, int slot)
{
    if (record) {
        g.hook_roles[record->id] = {family, static_cast<uint8_t>(slot)};
    }
}

bool IsHookedFromSettings(const zend_function *function)
{
    if (!function || record_slot < 0 || function->type != ZEND_INTERNAL_FUNCTION ||
        function->internal_function.handler != velkor_function_gate) {
        return false;
    }
    const GateRecord *record = RecordOf(function);
    return record && VG().hook_roles[record->id].family != kHookNone;
}
