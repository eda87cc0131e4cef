#include "core/velkorprotect.h"
#include "intercept/execute_internal.h"

#include <cjson/cJSON.h>

#include "agent/framing.h"
#include "agent/response.h"
#include "agent/transport.h"
#include "core/bailout.h"
#include "core/protect_time.h"
#include "core/request_memory.h"
#include "intercept/excess_runtime.h"
#include "intercept/intercept_rules.h"
#include "intercept/path_rules.h"
#include "intercept/intercept_table.h"
#include "intercept/signal.h"
#include "report/common_fields.h"
#include "report/json_helpers.h"

namespace {

constexpr std::size_t kPathSize = 4096;

struct WatchedCall {
    int id;
    const char *name;
    // Looked up by CallingFile() when first needed: most calls are filtered
    // out before.
    const char *calling_file;
    zif_handler saved_handler;
    zend_execute_data *execute_data;
    zval *return_value;
    timeval started;
    bool timed;
};

// The module's own time is taken from the first step that does real work: a
// call filtered out by a few comparisons costs less than the clock's
// resolution, and reading the clock would be most of its cost.
void StartTiming(WatchedCall &call)
{
    if (!call.timed) {
        gettimeofday(&call.started, nullptr);
        call.timed = true;
    }
}

void StopTiming(WatchedCall &call)
{
    if (call.timed) {
        AddProtectTime(call.started);
        call.timed = false;
    }
}

const char *CallingFile(WatchedCall &call)
{
    if (!call.calling_file) {
        call.calling_file = zend_get_executed_filename();
    }
    return call.calling_file;
}

inline void RunPlain(WatchedCall &call)
{
    StopTiming(call);
    call.saved_handler(call.execute_data, call.return_value);
}

zval *Argument(zend_execute_data *execute_data, int position)
{
    if (position < 0 || static_cast<uint32_t>(position) >= ZEND_CALL_NUM_ARGS(execute_data)) {
        return nullptr;
    }
    zval *arg = ZEND_CALL_ARG(execute_data, position + 1);
    ZVAL_DEREF(arg);
    return arg;
}

// Converts a string argument given as another scalar or a Stringable
// object the way the function itself would, once, and leaves the string in
// the argument slot: the function then sees the same text that the module
// checked, and a __toString() runs once. Strict-typed callers get no
// conversion, as the function would give them a TypeError. False when the
// conversion threw; the call must not run then.
inline bool CoerceStringArgument(zend_execute_data *execute_data, int position)
{
    if (position < 0 || static_cast<uint32_t>(position) >= ZEND_CALL_NUM_ARGS(execute_data)) {
        return true;
    }
    zval *slot = ZEND_CALL_ARG(execute_data, position + 1);
    uint8_t type = Z_TYPE_P(slot);
    if (EXPECTED(type == IS_STRING) || type <= IS_NULL || type == IS_ARRAY || type == IS_REFERENCE ||
        type == IS_RESOURCE || ZEND_ARG_USES_STRICT_TYPES()) {
        return true;
    }
    zend_string *converted;
    return zend_parse_arg_str_weak(slot, &converted, static_cast<uint32_t>(position + 1)) || !EG(exception);
}

bool CoerceStringArguments(zend_execute_data *execute_data, const FunctionInfo &info)
{
    return CoerceStringArgument(execute_data, info.path_arg) && CoerceStringArgument(execute_data, info.mode_arg) &&
           (info.source_arg == info.path_arg || CoerceStringArgument(execute_data, info.source_arg));
}

// The function ran and did what it was asked: no exception, and a result
// other than false (or nothing at all, as after a TypeError).
bool CallSucceeded(const WatchedCall &call)
{
    return !EG(exception) && Z_TYPE_P(call.return_value) > IS_FALSE;
}

// True when the agent blocked the call (see SendSignalAndObey).
bool SignalAndObey(WatchedCall &call, const char *flag)
{
    StartTiming(call);
    return SendSignalAndObey(CallingFile(call), call.name, flag);
}

// Deposits and command logs wait for no answer, so nothing of theirs
// outlives the event: it is built in the spare end of the thread's message
// area (core/event_arena.h). build() makes and sends the event and gives it
// back (null when it could not be made).
template <typename Build>
void SendArenaEvent(Build &&build)
{
    std::size_t length = 0;
    char *area = SpareSendArea(VG(), &length);
    velkor::OpenEventArena(area, length);
    cJSON *event = nullptr;
    OnBailout([&] { event = build(); }, [] { velkor::CloseEventArena(); });
    // Only members that did not fit in the arena are released one by one.
    if (!velkor::CloseEventArena()) {
        cJSON_Delete(event);
    }
}

void SendCommandLog(WatchedCall &call)
{
    SendArenaEvent([&call] {
        cJSON *event = cJSON_CreateObject();
        if (!event) {
            return event;
        }
        DumpCommonFields(event, CallingFile(call), call.name, true);
        AddIntegerToObjectCS(event, "action", VG().log_all_commands);
        AgentResponse response = {};
        SendCommBuffer(kKindCommandLog, event, &response, false);
        FreeAgentResponse(&response);
        return event;
    });
}

bool HasCommandText(zend_execute_data *execute_data)
{
    zval *command = Argument(execute_data, 0);
    return command && Z_TYPE_P(command) == IS_STRING && Z_STRLEN_P(command) > 0;
}

// The path buffer is left uninitialised: it is written before it is read,
// and clearing 4 KB would cost every file call.
struct Target {
    bool resolved = false;
    bool is_new = false;
    zend_off_t size = 0;
    char path[kPathSize];
};

cJSON *BuildAndSendDeposit(WatchedCall &call, const Target &target, zval *mode, zval *source)
{
    auto &g = VG();
    cJSON *event = cJSON_CreateObject();
    if (!event) {
        return event;
    }
    DumpCommonFields(event, target.path, call.name, true);
    AddIntegerToObjectCS(event, "fi", call.id);
    if (mode && Z_TYPE_P(mode) == IS_STRING) {
        AddStringToObjectCS(event, "mode", Z_STRVAL_P(mode));
    }
    AddIntegerToObjectCS(event, "size", target.is_new ? 0 : target.size);
    if (target.is_new) {
        AddTrueToObjectCS(event, "new");
    }
    char source_path[kPathSize];
    if (source && Z_TYPE_P(source) == IS_STRING && ResolveZVPath(source, source_path, sizeof source_path)) {
        AddStringToObjectCS(event, "source", source_path);
    }
    if (SendCommBuffer(kKindDeposit, event, nullptr, false) != kSendNotSent) {
        g.stats.total_deposits++;
    }
    return event;
}

void SendDeposit(WatchedCall &call, const Target &target, zval *mode, zval *source)
{
    SendArenaEvent([&] { return BuildAndSendDeposit(call, target, mode, source); });
}

// Commands are logged before they run; they are never reported otherwise.
void RunCommand(WatchedCall &call)
{
    if (VG().log_all_commands > 0 && HasCommandText(call.execute_data)) {
        StartTiming(call);
        SendCommandLog(call);
    }
    RunPlain(call);
}

// A write to, or deletion of, the running script itself. True when the
// agent blocked it.
bool CheckSelfWrite(WatchedCall &call, const Target &target)
{
    auto &g = VG();
    if (strcmp(target.path, CallingFile(call)) != 0) {
        return false;
    }
    const char *flag = call.id == 13 ? "is_self_deletion" : "is_self_mutation";
    if (g.send_self_mutation || (g.send_self_deletion && call.id == 13)) {
        return SignalAndObey(call, flag);
    }
    return false;
}

// A change to an existing file counts toward the create/mutate threshold;
// the change that reaches it raises the signal, before it happens. True
// when the agent blocked it.
bool CountChange(WatchedCall &call)
{
    auto &g = VG();
    g.current_create_mutate_count++;
    return ThresholdReached(g.current_create_mutate_count, g.mod_create_mutate_count) && SignalAndObey(call, nullptr);
}

void RunFileFunction(WatchedCall &call, const FunctionInfo &info)
{
    auto &g = VG();
    zval *path = Argument(call.execute_data, info.path_arg);
    if (!path) {
        RunPlain(call);
        return;
    }
    zval *mode = Argument(call.execute_data, info.mode_arg);
    if (mode) {
        bool is_string = Z_TYPE_P(mode) == IS_STRING;
        switch (ClassifyOpenMode(is_string ? Z_STRVAL_P(mode) : "", is_string ? Z_STRLEN_P(mode) : 0, is_string)) {
        case ModeVerdict::kUnusable:
            RunPlain(call);
            return;
        case ModeVerdict::kNotAWrite:
            g.stats.f[call.id]--;
            RunPlain(call);
            return;
        case ModeVerdict::kWrites:
            break;
        }
    }
    if (Z_TYPE_P(path) != IS_STRING || Z_STRLEN_P(path) == 0) {
        RunPlain(call);
        return;
    }
    StartTiming(call);
    Target target;
    struct stat st;
    target.resolved = ResolveZVPath(path, target.path, sizeof target.path) != nullptr;
    if (target.resolved) {
        if (IsFileOfInterest(target.path, &st) < 0) {
            RunPlain(call);
            return;
        }
        if (CountChange(call) || CheckSelfWrite(call, target)) {
            return;
        }
        target.size = st.st_size;
    } else {
        target.is_new = true;
    }
    RunPlain(call);
    StartTiming(call);
    // A change that did not happen is neither counted nor reported.
    if (!CallSucceeded(call)) {
        if (target.resolved) {
            g.current_create_mutate_count--;
        }
        StopTiming(call);
        return;
    }
    // Deleting an existing file is counted, never reported as a deposit.
    if (call.id == 13 ||
        (!target.resolved &&
         (!ResolveZVPath(path, target.path, sizeof target.path) || IsFileOfInterest(target.path, &st) < 0))) {
        StopTiming(call);
        return;
    }
    SendDeposit(call, target, mode, Argument(call.execute_data, info.source_arg));
    StopTiming(call);
}

// An fopen() that only reads is the commonest watched call, and is never
// reported or counted as a change: it is settled in the fewest steps. A
// mode given as another type goes the long way, to be converted first.
bool OpensOnlyToRead(const FunctionInfo &info, zend_execute_data *execute_data)
{
    if (info.mode_arg < 0 || static_cast<uint32_t>(info.mode_arg) >= ZEND_CALL_NUM_ARGS(execute_data)) {
        return false;
    }
    const zval *mode = ZEND_CALL_ARG(execute_data, info.mode_arg + 1);
    return Z_TYPE_P(mode) == IS_STRING &&
           ClassifyOpenMode(Z_STRVAL_P(mode), Z_STRLEN_P(mode), true) == ModeVerdict::kNotAWrite;
}

} // namespace

void velkorprotect_execute_internal(int id, zif_handler saved_handler, zend_execute_data *execute_data,
                                    zval *return_value)
{
    auto &g = VG();
    g.stats.intercepted_calls++;
    // A halted request runs no further watched call (its shutdown functions
    // and destructors included).
    if (g.halted) {
        return;
    }
    const FunctionInfo *info = FunctionInfoOf(id);
    // The excess runtime check looks at every watched call.
    if (info && g.long_running_secs <= 0 && OpensOnlyToRead(*info, execute_data)) {
        g.stats.intercept_tally++;
        saved_handler(execute_data, return_value);
        return;
    }
    WatchedCall call = {id, nullptr, nullptr, saved_handler, execute_data, return_value, {}, false};
    if (!execute_data->func || !execute_data->func->common.function_name || !info) {
        RunPlain(call);
        return;
    }
    call.name = aIntercepts[id].name;
    if (g.long_running_secs > 0) {
        StartTiming(call);
        if (CheckExcessRuntime(CallingFile(call), id, time(nullptr))) {
            return;
        }
    }
    g.stats.intercept_tally++;
    g.stats.f[id]++;
    if (!CoerceStringArguments(execute_data, *info)) {
        return;
    }
    if (!IsCommandFunction(id)) {
        RunFileFunction(call, *info);
        return;
    }
    // Only the call that moves the count can reach the threshold.
    g.current_high_risk_count++;
    if (ThresholdReached(g.current_high_risk_count, g.mod_high_risk_count) && SignalAndObey(call, nullptr)) {
        return;
    }
    RunCommand(call);
}

char *ResolveZVPath(zval *path, char *buffer, std::size_t length)
{
    if (Z_TYPE_P(path) != IS_STRING || length == 0) {
        return nullptr;
    }
    const char *plain = PlainFilePath(Z_STRVAL_P(path), Z_STRLEN_P(path));
    if (!plain) {
        return nullptr;
    }
    // Relative paths are taken from the (virtual) working directory, as the
    // write itself takes them; never from the include path.
    char resolved[MAXPATHLEN];
    if (!tsrm_realpath(plain, resolved)) {
        return nullptr;
    }
    CopyPath(buffer, length, resolved);
    return buffer;
}

int IsFileOfInterest(const char *path, struct stat *st)
{
    if (stat(path, st) != 0) {
        VG().stats.failed_stat_calls++;
        return -1;
    }
    // The directory bit is also set for block devices and sockets.
    return (st->st_mode & S_IFDIR) ? -1 : 0;
}
