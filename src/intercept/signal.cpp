#include "core/velkorprotect.h"
#include "intercept/signal.h"

#include <cjson/cJSON.h>

#include "agent/framing.h"
#include "agent/response.h"
#include "agent/transport.h"
#include "core/stop_execution.h"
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
