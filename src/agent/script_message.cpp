#include "base/velkorprotect.h"

#include <cjson/cJSON.h>

#include "agent/framing.h"
#include "agent/global_config.h"
#include "agent/response.h"
#include "agent/transport.h"
#include "report/common_fields.h"

// __vrmta(message, wait_for_response): a script's own message to the agent,
// sent with the common event fields; returns the agent's answer text when
// asked to wait and one arrived. A message that is not one JSON value is
// refused (false): it goes into the event as raw JSON, where anything else
// could end the event early or put members of the script's choosing
// beside the module's own.
PHP_FUNCTION(__vrmta)
{
    zend_string *message;
    bool wait_for_response;
    ZEND_PARSE_PARAMETERS_START(2, 2)
        Z_PARAM_STR(message)
        Z_PARAM_BOOL(wait_for_response)
    ZEND_PARSE_PARAMETERS_END();

    if (!IsOneJsonValue(ZSTR_VAL(message), ZSTR_LEN(message))) {
        auto &g = VG();
        g.stats.failed_json_print_buffer_imbalanced++;
        strmaxcpy(g.last_error, "__vrmta: the message is not one JSON value", sizeof g.last_error);
        RETURN_FALSE;
    }

    cJSON *event = cJSON_CreateObject();
    if (!event) {
        RETURN_NULL();
    }
    DumpCommonFields(event, SG(request_info).path_translated, "__vrmta", true);
    cJSON_AddRawToObject(event, "rasp", ZSTR_VAL(message));
    AgentResponse record = {};
    int result = SendCommBuffer(kKindDirect, event, &record, wait_for_response);
    cJSON_Delete(event);
    if (wait_for_response && result == 0 && record.raw_text) {
        RETVAL_STRING(record.raw_text);
    } else {
        RETVAL_NULL();
    }
    if (record.raw_text) {
        efree(record.raw_text);
    }
}
