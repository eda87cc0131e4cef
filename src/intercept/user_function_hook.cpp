#include "core/velkorprotect.h"
#include "intercept/user_function_hook.h"

#include <cjson/cJSON.h>

#include "agent/framing.h"
#include "agent/transport.h"
#include "core/protect_time.h"
#include "rasp/slot_handlers.h"
#include "report/common_fields.h"

extern "C" {
#include "zend_observer.h"
}

namespace {

bool IsSampledName(const zend_string *name)
{
    return zend_string_equals_literal(name, "wp_create_user") || zend_string_equals_literal(name, "wp_insert_user");
}

void ReportUserFunctionCall(const char *function_name)
{
    char path[4096];
    if (!GetExecutingFile(path, sizeof path)) {
        snprintf(path, sizeof path, "unknown");
    }
    cJSON *event = cJSON_CreateObject();
    if (!event) {
        return;
    }
    DumpCommonFields(event, path, function_name, true);
    SendCommBuffer(kKindSignal, event, nullptr, false);
    cJSON_Delete(event);
}

// Runs for the sampled functions only; the window is per thread and may
// open or close between requests, so it is looked at on every call.
void SampleUserFunctionCall(zend_execute_data *execute_data)
{
    if (VG().user_function_sample_timeout == 0) {
        return;
    }
    timeval started;
    gettimeofday(&started, nullptr);
    ReportUserFunctionCall(ZSTR_VAL(execute_data->func->common.function_name));
    AddProtectTime(started);
}

void NoticeHookedCall(zend_execute_data *)
{
}

zend_observer_fcall_handlers ObserveSampledFunctions(zend_execute_data *execute_data)
{
    const zend_function *function = execute_data->func;
    if (!function) {
        return {nullptr, nullptr};
    }
    if (function->type == ZEND_USER_FUNCTION && function->common.function_name &&
        IsSampledName(function->common.function_name)) {
        return {SampleUserFunctionCall, nullptr};
    }
    // The engine calls an internal function's "frameless" variant directly,
    // never its handler, unless the function is observed: then it builds a
    // frame and calls the handler. Functions the agent had hooked when this
    // request first called them are observed, so that their hooks see those
    // calls too.
    if (IsHookedFromSettings(function)) {
        return {NoticeHookedCall, nullptr};
    }
    return {nullptr, nullptr};
}

} // namespace

void RegisterUserFunctionObserver()
{
    zend_observer_fcall_register(ObserveSampledFunctions);
}

void KeepUserFunctionWindow(time_t now)
{
    auto &g = VG();
    if (g.user_function_sample_timeout != 0 && now > g.user_function_sample_timeout) {
        g.user_function_sample_timeout = 0;
    }
}
