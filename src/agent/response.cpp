/*
 * Parses the agent's JSON answer into an AgentResponse. The numeric action becomes a verdict, and
 * the context is deep-copied only when there is a verdict. A base64 "response_php" member is
 * decoded and its PHP tags stripped, with the result in request memory. FreeAgentResponse releases
 * only the context.
 */
#include "agent/response.h"

#include <cjson/cJSON.h>
#include <cmath>
#include <cstring>

#include "agent/base64.h"
#include "base/request_memory.h"

namespace {

int32_t VerdictFromNumber(const cJSON *action)
{
    if (!cJSON_IsNumber(action)) {
        return kVerdictNone;
    }
    // Truncation maps 1.7 to 1 and -0.5 to 0, while 3, -1 and NaN fail the comparison and give
    // kVerdictNone.
    double v = std::trunc(action->valuedouble);
    return (v == 0 || v == 1 || v == 2) ? static_cast<int32_t>(v) : kVerdictNone;
}

// Decodes the base64 "response_php" member and keeps the code between
// "<?php" and its closing "?>"; anything malformed is ignored.
char *DecodeResponsePhp(const cJSON *member)
{
    const char *encoded = cJSON_GetStringValue(member);
    if (!encoded) {
        return nullptr;
    }
    std::size_t size = b64_decoded_size(encoded);
    // One byte more than the decoded size, because b64_decode requires out_size above that size to
    // fit its NUL.
    auto *decoded = static_cast<unsigned char *>(velkor::RequestAlloc(size + 1));
    char *code = nullptr;
    if (b64_decode(encoded, decoded, size + 1)) {
        std::size_t code_length = 0;
        // The scratch buffer is freed whatever happens; only the code between the tags is copied
        // out.
        long at = FindPhpBody(reinterpret_cast<char *>(decoded), size, kVerdictCodeWindow, &code_length);
        if (at >= 0) {
            code = velkor::RequestStrndup(reinterpret_cast<char *>(decoded) + at, code_length);
        }
    }
    velkor::RequestFree(decoded);
    return code;
}

} // namespace

bool GetResponseFromJson(const char *text, AgentResponse *record)
{
    if (!record) {
        return false;
    }
    // Cleared first so an early false return never leaves a stale php_code. The other members are
    // left as they were on failure.
    record->php_code = nullptr;
    cJSON *root = cJSON_Parse(text);
    if (!root) {
        return false;
    }
    // Only an object has members; anything else is not an answer.
    const cJSON *action = cJSON_IsObject(root) ? cJSON_GetObjectItemCaseSensitive(root, "action") : nullptr;
    if (!action) {
        cJSON_Delete(root);
        return false;
    }
    record->action = VerdictFromNumber(action);
    const cJSON *context = cJSON_GetObjectItemCaseSensitive(root, "context");
    // An answer whose action is not a valid verdict still returns true, but it carries no context.
    record->context = (record->action != kVerdictNone && context) ? cJSON_Duplicate(context, true) : nullptr;
    const cJSON *php = cJSON_GetObjectItemCaseSensitive(root, "response_php");
    if (php) {
        record->php_code = DecodeResponsePhp(php);
    }
    cJSON_Delete(root);
    return true;
}

void FreeAgentResponse(AgentResponse *record)
{
    // php_code and raw_text live in request memory and are not released here.
    if (record && record->context) {
        cJSON_Delete(record->context);
        record->context = nullptr;
    }
}
