#include "core/velkorprotect.h"

#include <cjson/cJSON.h>

#include "agent/framing.h"
#include "agent/response.h"
#include "agent/transport.h"
#include "report/common_fields.h"

// __vrmta(message, wait_for_response): a script's own message to the agent,
// sent with the common event fields; returns the agent's answer text when
// asked to wait and one arrived.
PHP_FUNCTION(__vrmta)
{
    zend_string *message;
    bool wait_for_response;
    ZEND_PARSE_PARAMETERS_START(2, 2)
        Z_PARAM_STR(message)
        Z_PARAM_BOOL(wait_for_response)
    ZEND_PARSE_PARAMETERS_END();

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
