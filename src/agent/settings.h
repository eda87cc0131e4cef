// Applies the agent's settings documents (its answers to module reports) to
// the running thread's globals.
#pragma once

#include <ctime>

struct VelkorGlobals;

// Applies one document at time `now`. False when the text is not JSON or its
// "eval_key" is malformed.
bool ApplySettingsDocument(VelkorGlobals &g, const char *text, time_t now);

// Decodes and checks one base64 RASP eval text; replaces the stored code
// only when the text is acceptable.
void SetRaspEval(VelkorGlobals &g, const char *text);

// The engine-facing entry point: applies to this thread's globals.
bool GetSettingsFromJson(const char *text);

// Largest number of trailing bytes allowed after the closing "?>" of the
// RASP eval code.
inline constexpr unsigned kRaspEvalCodeWindow = 10;
