// Stopping PHP code without replacing the engine's executor: a replaced
// zend_execute_ex slows every user function call and turns OPcache's JIT
// off. The gate instead raises the engine's VM interrupt, which the VM (and
// JIT-compiled code) checks on entering any function or code unit and on
// every loop back-edge; the module's interrupt function then unwinds the
// script the way exit() does. The engine's normal exit path runs
// everything a normal end runs: observers get their end notices, frames are
// released, output buffers and request ends of every extension follow.
#pragma once

#include <cstdint>

#include "base/globals.h"

enum ScriptGate : uint8_t {
    kGateOpen = 0,
    // A diagnostic request answered at request start: the request's scripts
    // (main script, prepend and append files) do not run.
    kGateSkipScripts = 1,
    // A block: PHP code stops at the next point where the VM looks at its
    // interrupt (the next function, include or eval, loop iteration or
    // return into PHP code), as exit() would stop it.
    kGateExitNext = 2,
};

// Process-wide hook, put in at start-up and taken out at shutdown only.
void InstallScriptGate();
void RemoveScriptGate();

// Per thread: arms the gate for this thread's running or next script.
void CloseScriptGate(ScriptGate mode);
// At request end: nothing pending for this thread's next request.
inline void OpenScriptGate(VelkorGlobals &g)
{
    g.script_gate = kGateOpen;
}

// Evaluates "exit();" in the running script: the engine unwinds the script
// from the current call.
void EvalExit();
