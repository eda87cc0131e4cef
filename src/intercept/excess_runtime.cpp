#include "core/velkorprotect.h"
#include "intercept/excess_runtime.h"

#include <cjson/cJSON.h>

#include "agent/framing.h"
#include "agent/response.h"
#include "agent/transport.h"
#include "core/stop_execution.h"
#include "intercept/intercept_table.h"
#include "report/common_fields.h"

bool CheckExcessRuntime(const char *calling_file, int id, time_t now)
{
    auto &g = VG();
    if (g.long_running_secs <= 0 || g.long_running_deadline >= now) {
        return false;
    }
    const char *name = aIntercepts[id].name;
    AgentResponse response = {};
    cJSON *event = cJSON_CreateObject();
    if (event) {
        DumpCommonFields(event, calling_file, name, true);
        g.stats.total_signals++;
        SendCommBuffer(kKindSignal, event, &response, true);
        cJSON_Delete(event);
    }
    if (EG(exception)) {
        FreeAgentResponse(&response);
        return true;
    }
    if (response.action == kVerdictStop) {
        VELKOR_STOP_EXECUTION(kKindActivation, calling_file, name, nullptr, kVerdictStop, &response);
        FreeAgentResponse(&response);
        return true;
    }
    FreeAgentResponse(&response);
    g.long_running_deadline = now + g.long_running_secs;
    return false;
}
