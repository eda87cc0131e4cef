// Calls that never reach a function's handler. The compiler turns calls of
// some functions into instructions of their own (strlen, count, is_*,
// in_array, ...) or folds them away, and OPcache's optimiser evaluates some
// functions of constant arguments while it compiles. For a function the
// agent has hooked, such calls are compiled as ordinary calls instead: the
// compiler never specialises a call with unpacked arguments, so
// `strlen($x)` is compiled as `strlen(...[$x])`.
#pragma once

#include "base/velkorprotect.h"

// At start-up: the rewrite of each script's syntax tree before it is
// compiled (process-wide, beside any other extension's).
void InstallCallFormRewrite();
void RemoveCallFormRewrite();

// After a function was hooked from settings: it may no longer be evaluated
// while a script compiles (that would run the hook, and agent code, during
// compilation, and remove the call).
void AfterFunctionHooked(const char *name);
// Once settings are applied: scripts compiled and cached before a
// specially compiled function was hooked (or before a function got the
// gate, with the JIT on) are compiled anew: OPcache is told to empty its
// cache, which it does before a later request. The module's own call runs no hook and sends no report: it must
// not start the agent's code, or a report whose answer would be applied
// inside the settings being applied.
void ForgetStaleCompiledScripts(VelkorGlobals &g);
