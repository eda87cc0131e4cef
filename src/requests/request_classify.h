// Plain rules applied at request start: the request kind, the diagnostic
// triggers, the request id.
#pragma once

#include <cstdint>
#include <cstring>

// 0 GET, 1 POST, 2 anything else (other methods, other letter case, none).
// Inline: every request start asks.
inline int32_t RequestKindOf(const char *method)
{
    if (!method) {
        return 2;
    }
    if (std::strcmp(method, "GET") == 0) {
        return 0;
    }
    if (std::strcmp(method, "POST") == 0) {
        return 1;
    }
    return 2;
}

enum DiagnosticRequest : int32_t { kOrdinaryRequest = 0, kStatusRequest = 1, kActionRequest = 2 };

// A query string of exactly "??status??" or "??action??" (the text after the
// first "?" of the URI) asks for a diagnostic answer instead of the script.
DiagnosticRequest DiagnosticTriggerOf(const char *uri);

// A random 36-character lower-case hexadecimal text grouped 8-4-4-4-12,
// from the kernel's random source on every call: for values that must not be
// guessed (the token of the agent's code). Request ids come from
// base/request_id.h.
void GenerateUUID(char out[37]);
