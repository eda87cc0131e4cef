#include "base/velkorprotect.h"
#include "intercept/signal.h"

#include <cjson/cJSON.h>

#include "agent/framing.h"
#include "agent/response.h"
#include "agent/transport.h"
#include "halt/stop_execution.h"
#include "intercept/intercept_rules.h"
#include "report/common_fields.h"

bool SendSignalAndObey(const char *calling_file, const char *function_name, const char *flag, bool with_backtrace,
                       bool wait, SignalMembers add_members)
{
    auto &g = VG();
    AgentResponse response = {};
    cJSON *event = cJSON_CreateObject();
    if (event) {
        if (flag) {
            cJSON_AddTrueToObject(event, flag);
        }
        DumpCommonFields(event, calling_file, function_name, with_backtrace);
        if (add_members) {
            add_members(event);
        }
        // Counted before the wait: agent code in the answer may end the
        // request, and the signal went out all the same.
        g.stats.total_signals++;
        if (SendCommBuffer(kKindSignal, event, &response, wait) == kSendNotSent) {
            g.stats.total_signals--;
        }
        cJSON_Delete(event);
    }
    // Agent code in the answer may have called exit(): the script is
    // ending, and the watched call must not run on the way out.
    bool stop = EG(exception) != nullptr;
    if (!stop && response.action == kVerdictStop) {
        VELKOR_STOP_EXECUTION(kKindActivation, calling_file, function_name, nullptr, kVerdictStop, &response);
        stop = true;
    }
    FreeAgentResponse(&response);
    return stop;
}

bool CountChange(const char *calling_file, const char *function_name)
{
    auto &g = VG();
    g.current_create_mutate_count++;
    return ThresholdReached(g.current_create_mutate_count, g.mod_create_mutate_count) &&
           SendSignalAndObey(calling_file, function_name, nullptr);
}

bool CheckSelfWrite(const char *path, const char *calling_file, const char *function_name, bool deletion)
{
    auto &g = VG();
    if (strcmp(path, calling_file) != 0) {
        return false;
    }
    if (g.send_self_mutation || (g.send_self_deletion && deletion)) {
        return SendSignalAndObey(calling_file, function_name, deletion ? "is_self_deletion" : "is_self_mutation");
    }
    return false;
}
