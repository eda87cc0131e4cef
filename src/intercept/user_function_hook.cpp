#include "core/velkorprotect.h"
#include "intercept/user_function_hook.h"

#include <cjson/cJSON.h>

#include "agent/framing.h"
#include "agent/transport.h"
#include "core/executor.h"
#include "core/protect_time.h"
#include "report/common_fields.h"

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

} // namespace

void SampleUserFunctionCall(zend_execute_data *execute_data)
{
    timeval started;
    gettimeofday(&started, nullptr);
    // Top-level code (main script, includes, eval) has no name.
    if (!EG(current_execute_data) || !execute_data->func || !execute_data->func->common.function_name) {
        return;
    }
    zend_string *name = execute_data->func->common.function_name;
    if (IsSampledName(name)) {
        ReportUserFunctionCall(ZSTR_VAL(name));
    }
    AddProtectTime(started);
}

void KeepUserFunctionWindow(time_t now)
{
    auto &g = VG();
    // The window closes at its time whether or not the executor was in
    // place at that moment.
    if (g.user_function_sample_timeout != 0 && now > g.user_function_sample_timeout) {
        g.user_function_sample_timeout = 0;
    }
    if (g.user_function_sample_timeout != 0) {
        InstallModuleExecutor();
    }
}
