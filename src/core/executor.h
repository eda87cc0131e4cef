// The module's executor: a replacement of the engine's zend_execute_ex that
// is in place only while some request needs it, since any replacement of
// the executor slows every user function call. It serves three needs, each
// per thread: skipping the scripts of a diagnostic request, the armed block
// that stops the next execution of PHP code, and the sampling of user
// function calls.
#pragma once

#include <cstdint>

extern "C" {
#include "zend_types.h"
}

enum ScriptGate : uint8_t {
    kGateOpen = 0,
    // A diagnostic request answered at request start: the request's scripts
    // (main script, prepend and append files) do not run.
    kGateSkipScripts = 1,
    // A block: the next code unit about to run does not, and the script
    // exits instead.
    kGateExitNext = 2,
};

void InstallModuleExecutor();
// Takes the module's executor out when it is on top of the chain; one that
// another extension wrapped since stays, passing calls through.
void RemoveModuleExecutor();

void CloseScriptGate(ScriptGate mode);
// At request end: nothing pending for this thread's next request.
void OpenScriptGate();

extern "C" void velkorprotect_execute_ex(zend_execute_data *execute_data);

// Evaluates "exit();" in the running script: the engine unwinds the script
// from the current call.
void EvalExit();
