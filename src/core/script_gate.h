// The executor gate: a temporary replacement of the engine's executor that
// keeps this thread's request from running its scripts. It is in place only
// while some thread needs it, since any replacement of the executor slows
// every user function call.
#pragma once

#include <cstdint>

enum ScriptGate : uint8_t {
    kGateOpen = 0,
    // A diagnostic request answered at request start: the request's scripts
    // (main script, prepend and append files) do not run.
    kGateSkipScripts = 1,
};

void CloseScriptGate(ScriptGate mode);
// At request end: this thread's request no longer needs the gate.
void OpenScriptGate();
