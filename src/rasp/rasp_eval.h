// RASP evaluation: the agent's PHP code decides about a call (or about the
// request at its start). The call is published to the code through global
// variables named "__vsad_...", the code runs inside the script, and its
// verdict is read back from "__vsad_action" and "__vsad_rasp".
#pragma once

#include <cstdint>
#include <sys/time.h>

#include "base/velkorprotect.h"
#include "rasp/published_vars.h"

struct cJSON;

enum RaspEvalOutcome : int32_t { kRaspNone = 0, kRaspReport = 1, kRaspBlock = 2 };

// An evaluation may start while another runs: the agent's code set off a
// script's code (a __toString(), an error handler) that made a hooked call,
// which is judged like any other. The inner one must leave the outer one's
// token and variables as it found them. Plain data, on the caller's stack.
struct OuterEvaluation {
    bool nested;
    char rasp_token[37];
    PublishedSetAside aside;
};
// Deeper than this, a hooked call is refused rather than judged: a script
// could otherwise nest evaluations until the stack runs out.
inline constexpr uint32_t kMaxNestedEvaluations = 8;

// Before the variables are published: keeps the running evaluation's
// token, if any.
void EnterEvaluation(OuterEvaluation &outer);
// Publishes the "__vsad_" globals for one evaluation with a fresh
// rasp_token (rasp/published_vars.h). args is a PHP array of the call's
// arguments, moved in, or null.
void PublishCall(OuterEvaluation &outer, const char *function_name, zval *args);
// Once the verdict is read: withdraws this evaluation's variables (the
// script never finds the agent's settings, a call's arguments or references
// to its variables among its globals, and an argument's object is released
// when the call is done with it) and puts back what they hid.
void LeaveEvaluation(OuterEvaluation &outer);

// Runs the RASP code with in_eval set, clearing rasp_token and in_eval on
// every way out (a fatal error in the code included). True when the code
// compiled and ran (an exception it threw is logged and dropped, an
// exit() ends the script as usual).
bool EvalRaspCode(const char *code);

// EvalRaspCode, its time since `started` (read as the evaluation began)
// added to `total`.
bool EvalRaspCodeTimed(const char *code, timeval &total, const timeval &started);

// The verdict the code left; *rasp_out receives a new object holding the
// code's "__vsad_rasp" under "rasp", or stays null. The caller owns it.
RaspEvalOutcome GetRaspEvalResult(cJSON **rasp_out);
