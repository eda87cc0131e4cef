#include "base/velkorprotect.h"
#include "intercept/execute_internal.h"

#include "base/bailout.h"
#include "base/protect_time.h"
#include "intercept/call_arguments.h"
#include "intercept/excess_runtime.h"
#include "intercept/intercept_rules.h"
#include "intercept/path_rules.h"
#include "intercept/process_starts.h"
#include "intercept/signal.h"
#include "intercept/write_events.h"

namespace {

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

// Runs a call that reports its own write: the plain-files layer below
// stays silent for what this very frame opens, renames or deletes. The
// mark goes however the call ends.
void RunReporting(WatchedCall &call)
{
    auto &g = VG();
    zend_execute_data *outer = g.reporting_call;
    g.reporting_call = call.execute_data;
    OnBailout([&call] { RunPlain(call); }, [&g, outer] { g.reporting_call = outer; });
    g.reporting_call = outer;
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

// The command a call runs: its text, or for proc_open() an argument
// vector, shown as a shell would read it. False when there is none.
bool CommandText(zend_execute_data *execute_data, char *buffer, std::size_t size, const char **text)
{
    zval *command = Argument(execute_data, 0);
    if (!command) {
        return false;
    }
    if (Z_TYPE_P(command) == IS_STRING) {
        *text = nullptr;
        return Z_STRLEN_P(command) > 0;
    }
    if (Z_TYPE_P(command) != IS_ARRAY || zend_hash_num_elements(Z_ARRVAL_P(command)) == 0) {
        return false;
    }
    *text = JoinArgumentVector(Z_ARRVAL_P(command), nullptr, buffer, size);
    return true;
}

// The path buffer is left uninitialised: it is written before it is read,
// and clearing 4 KB would cost every file call.
struct Target {
    bool resolved = false;
    bool is_new = false;
    zend_off_t size = 0;
    char path[kPathSize];
};

void SendWatchedDeposit(WatchedCall &call, const Target &target, zval *mode, zval *source)
{
    DepositFacts facts;
    facts.path = target.path;
    facts.function_name = call.name;
    facts.fi = call.id;
    facts.mode = mode && Z_TYPE_P(mode) == IS_STRING ? Z_STRVAL_P(mode) : nullptr;
    facts.size = target.size;
    facts.is_new = target.is_new;
    char source_path[kPathSize];
    if (source && Z_TYPE_P(source) == IS_STRING && ResolveZVPath(source, source_path, sizeof source_path)) {
        facts.source = source_path;
    }
    SendDeposit(facts);
}

// Commands are counted, signalled at the threshold and logged before they
// run; they are never reported otherwise.
void RunCommand(WatchedCall &call)
{
    char joined[kCommandTextSize];
    const char *text = nullptr;
    bool log = VG().log_all_commands > 0 && CommandText(call.execute_data, joined, sizeof joined, &text);
    StopTiming(call);
    if (!ReportProcessStart(call.name, text, log)) {
        RunPlain(call);
    }
}

// Self-writes and the create/mutate count, timed as the module's own work.
bool CheckChange(WatchedCall &call, const Target &target)
{
    StartTiming(call);
    return CountChange(CallingFile(call), call.name) ||
           CheckSelfWrite(target.path, CallingFile(call), call.name, call.id == 13);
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
        if (CheckChange(call, target)) {
            return;
        }
        target.size = st.st_size;
    } else {
        target.is_new = true;
    }
    if (PlainFilePath(Z_STRVAL_P(path), Z_STRLEN_P(path))) {
        RunReporting(call);
    } else {
        RunPlain(call);
    }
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
    SendWatchedDeposit(call, target, mode, Argument(call.execute_data, info.source_arg));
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
    call.name = info->name;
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
    RunCommand(call);
}

char *ResolveZVPath(zval *path, char *buffer, std::size_t length)
{
    return Z_TYPE_P(path) == IS_STRING ? ResolvePlainPath(Z_STRVAL_P(path), Z_STRLEN_P(path), buffer, length)
                                       : nullptr;
}
