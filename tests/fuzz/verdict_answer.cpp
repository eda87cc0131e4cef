// The verdict parser: the agent's answer to a waited signal, a JSON object
// with an "action", a "context" that travels back with an activation notice,
// and base64 PHP code in "response_php". The answer is parsed as the
// transport hands it over (a NUL-terminated text; an input holding a NUL is
// cut there, as the parser sees it), the record is checked and released.
#include <cjson/cJSON.h>
#include <cstring>

#include "agent/answer_limits.h"
#include "agent/response.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    char *text = fuzz::TerminatedCopy(data, size);
    std::size_t length = std::strlen(text);

    // The transport parses only an answer within the verdict's limits; the
    // parser itself must hold on any text, so both are run.
    char reason[128];
    (void)RefuseAnswer(text, length, kVerdictAnswerLimits, reason, sizeof reason);

    AgentResponse record{};
    bool usable = GetResponseFromJson(text, &record);
    if (!usable) {
        FUZZ_CHECK(record.context == nullptr);
        FUZZ_CHECK(record.php_code == nullptr);
    } else {
        FUZZ_CHECK(record.action == kVerdictNone || record.action == kVerdictKeepContext ||
                   record.action == kVerdictStop);
        // A context travels only with a verdict that acts.
        FUZZ_CHECK(record.context == nullptr || record.action != kVerdictNone);
        if (record.context) {
            char *printed = cJSON_PrintUnformatted(record.context);
            FUZZ_CHECK(printed != nullptr);
            cJSON_free(printed);
        }
        // The code is part of the decoded member, which is shorter than the
        // answer that carried it.
        if (record.php_code) {
            FUZZ_CHECK(std::strlen(record.php_code) < length);
        }
    }
    FUZZ_CHECK(record.raw_text == nullptr);
    std::free(record.php_code);
    FreeAgentResponse(&record);
    FUZZ_CHECK(record.context == nullptr);
    std::free(text);
    return 0;
}
