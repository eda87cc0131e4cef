#include "base/velkorprotect.h"
#include "halt/stop_execution.h"

#include <cjson/cJSON.h>

#include "agent/response.h"
#include "agent/transport.h"
#include "halt/script_gate.h"
#include "report/common_fields.h"
#include "report/json_helpers.h"

extern "C" {
#include "main/php_output.h"
#include "ext/standard/head.h"
}

int block_status = kDefaultBlockStatus;

namespace {

cJSON *ActivationNotice(const char *file_name, const char *function_name, int32_t action,
                        AgentResponse *agent_response)
{
    cJSON *event = cJSON_CreateObject();
    if (!event) {
        return nullptr;
    }
    AddIntegerToObject(event, "action", action);
    DumpCommonFields(event, file_name, function_name, true);
    if (agent_response && agent_response->context) {
        cJSON_AddItemToObject(event, "context", agent_response->context);
        agent_response->context = nullptr;
    }
    return event;
}

void MoveRaspMember(cJSON *event, cJSON *rasp_detail)
{
    cJSON *rasp = cJSON_DetachItemFromObjectCaseSensitive(rasp_detail, "rasp");
    if (cJSON_IsObject(rasp)) {
        cJSON_AddItemToObject(event, "rasp", rasp);
    } else {
        cJSON_Delete(rasp);
    }
    cJSON_Delete(rasp_detail);
}

// An output handler that the engine runs while it flushes the output at
// request end: no script is left to stop (no top-level code is on the
// stack), and an exit() there leaves the engine through a path that loses
// memory. The handler then goes on, with no further watched call.
bool InHandlerAfterScript()
{
    if (!OG(running)) {
        return false;
    }
    for (zend_execute_data *frame = EG(current_execute_data); frame; frame = frame->prev_execute_data) {
        if (ZEND_CALL_KIND(frame) == ZEND_CALL_TOP_CODE) {
            return false;
        }
    }
    return true;
}

// Halts the script now: exit() unwinds it from the current call, and the
// block message goes out once per request, however many watched calls the
// script's shutdown functions and destructors still try.
void HaltNow(VelkorGlobals &g, int32_t action)
{
    if (action == kVerdictStop) {
        g.halted = 1;
        if (!InHandlerAfterScript()) {
            EvalExit();
        }
    }
    WriteBlockMessage();
}

// A block with the agent's detail writes nothing, but stops the script as
// surely as any other: at once, the way exit() does, so that not one more
// statement runs after the blocked call (a write, a command). Only where no
// script is running yet (the request-start evaluation) or any more (an
// output handler at request end) is the stop left to the script gate, at
// the first instruction of the next script.
void StopScriptSilently()
{
    if (EG(current_execute_data) && !InHandlerAfterScript()) {
        EvalExit();
    } else {
        CloseScriptGate(kGateExitNext);
    }
}

// A web response that a block halted must not pass for a page: it gets the
// status of velkorprotect.block_status (403 unless set otherwise; 0 keeps
// the application's) and "Cache-Control: no-store", so that no reverse
// proxy or CDN keeps it for other visitors. Once the headers are sent
// neither can change any more.
void MarkBlockedResponse()
{
    if (!SG(request_info).request_method || SG(headers_sent)) {
        return;
    }
    if (block_status > 0) {
        SG(sapi_headers).http_response_code = block_status;
    }
    static constexpr char kNoStore[] = "Cache-Control: no-store";
    sapi_header_line line = {};
    line.line = kNoStore;
    line.line_len = sizeof kNoStore - 1;
    sapi_header_op(SAPI_HEADER_REPLACE, &line);
}

} // namespace

void WriteBlockMessage()
{
    auto &g = VG();
    if (g.halt_message_written) {
        return;
    }
    // While an output handler runs (a page cache writing its file from an
    // ob_start() callback, say), the output layer takes no writes: a write
    // or a flush there is a fatal error that loses the page and the
    // message. The message then waits for request end.
    if (OG(running)) {
        g.halt_message_pending = 1;
        return;
    }
    g.halt_message_written = 1;
    g.halt_message_pending = 0;
    php_printf("%s", kBlockMessage);
    php_output_flush();
}

void WriteHeldBlockMessage()
{
    auto &g = VG();
    if (!g.halt_message_pending || g.halt_message_written) {
        return;
    }
    g.halt_message_pending = 0;
    g.halt_message_written = 1;
    // Called at request end, when no output handler runs any more. An exit
    // inside a handler that ran while the output was flushed at request end
    // leaves the output layer still marked as inside it, so the message goes
    // to the server directly, after the headers.
    if (php_header()) {
        php_output_write_unbuffered(kBlockMessage, sizeof kBlockMessage - 1);
    }
}

void VELKOR_STOP_EXECUTION(uint32_t kind, const char *file_name, const char *function_name, cJSON *rasp_detail,
                           int32_t action, AgentResponse *agent_response)
{
    auto &g = VG();
    bool with_detail = rasp_detail != nullptr;
    cJSON *event = ActivationNotice(file_name, function_name, action, agent_response);
    if (rasp_detail && event) {
        MoveRaspMember(event, rasp_detail);
    } else if (rasp_detail) {
        cJSON_Delete(rasp_detail);
    }
    g.stats.total_activations++;
    if (event) {
        SendCommBuffer(kind, event, nullptr, false);
        cJSON_Delete(event);
    }
    if (action == kVerdictStop) {
        MarkBlockedResponse();
    }
    if (!with_detail) {
        HaltNow(g, action);
    } else if (action == kVerdictStop) {
        StopScriptSilently();
    }
}
