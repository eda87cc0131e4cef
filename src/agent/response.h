// The agent's answer to a message that waits: a verdict, an optional context
// that travels back with an activation notice, and optional PHP code.
#pragma once

#include <cstdint>

struct cJSON;

enum Verdict : int32_t { kVerdictNone = 0, kVerdictKeepContext = 1, kVerdictStop = 2 };

struct AgentResponse {
    int32_t action;
    cJSON *context;   // owned; deep copy of the answer's "context"
    char *raw_text;   // request memory; direct-message answers only
    char *php_code;   // request memory; released right after evaluation
};

bool GetResponseFromJson(const char *text, AgentResponse *record);
bool GetResponseFromPhp(AgentResponse *record);
void FreeAgentResponse(AgentResponse *record);

// Largest number of trailing bytes allowed after the closing "?>" of the
// PHP code in a verdict.
inline constexpr unsigned kVerdictCodeWindow = 9;
