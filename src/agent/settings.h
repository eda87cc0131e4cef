// Applies the agent's settings documents (its answers to module reports) to
// the running thread's globals.
#pragma once

#include <cstdint>
#include <ctime>

struct VelkorGlobals;
struct cJSON;

// What settings change in the engine (hooks on internal functions) is done
// by the module's glue; the plain applier only says when. Unset members,
// as in the unit tests, do nothing.
struct SettingsEngineHooks {
    // Replaces the RASP-evaluated built-ins: names is the "rasp_functions"
    // array, or null when the document has none (every hook removed).
    void (*replace_builtin_hooks)(VelkorGlobals &g, const cJSON *names);
    // Replaces the watch list with the "functions_to_watch" array (only
    // called when the document has one, and it is an array).
    void (*replace_watch_list)(VelkorGlobals &g, const cJSON *items);
    // After a document was applied, outside the parsing of the answer:
    // what the new hooks need done in the engine that may run PHP code.
    void (*settings_applied)(VelkorGlobals &g);
};

// Set once at start-up by the module.
extern SettingsEngineHooks settings_engine_hooks;

// Applies one document at time `now`. False when the text is not JSON or its
// "eval_key" is malformed.
bool ApplySettingsDocument(VelkorGlobals &g, const char *text, time_t now);

// Decodes and checks one base64 RASP eval text; replaces the stored code
// only when the text is acceptable.
void SetRaspEval(VelkorGlobals &g, const char *text);

// The engine-facing entry point: applies to this thread's globals.
bool GetSettingsFromJson(const char *text);

// The largest values the agent may set for the sizes that cost the module
// memory or time; a larger value is held to its cap and named in last_error.
// Bucket heads are 8 bytes each: 512 KB per thread at the cap.
inline constexpr uint32_t kMaxIpHashBuckets = 65536;
// An entry is a 40-byte node and a copy of the address text, about 100 bytes
// with the allocator's overhead: some 10 MB per thread at the cap.
inline constexpr uint32_t kMaxIpEntries = 100000;
// A shortened string must fit the shortening buffer with its marker.
inline constexpr uint32_t kMaxStringLenInJson = 4096;
inline constexpr uint32_t kMaxFilepathLenInJson = 4096;
// No event exceeds 30,690 bytes; the budget is an estimate, so it keeps
// some room above that, and bounds the values walked to about 65,536 bytes'
// worth.
inline constexpr uint32_t kMaxBytesInJson = 65536;
// A list of included files longer than a whole event can never be sent.
inline constexpr uint32_t kMaxIncludedFileStrLen = 30690;
// A watched call waits for the verdict on UDP at most this long (1 s).
inline constexpr uint32_t kMaxSignalWaitMicros = 1000000;

// Largest number of trailing bytes allowed after the closing "?>" of the
// RASP eval code.
inline constexpr unsigned kRaspEvalCodeWindow = 10;
