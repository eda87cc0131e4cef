// Evaluation of agent-supplied PHP code inside the running script.
#pragma once

#include "core/velkorprotect.h"

// The variables agent code works with: those of the nearest user code frame
// (inside a function, its locals), or the global ones when no user code is
// running (a watched function called by the engine itself, as a shutdown
// function). EvalAgentCode runs the code in exactly this table.
zend_array *AgentCodeScope();

// Evaluates code in AgentCodeScope(). A parse error or an uncaught
// exception is shown as a warning and cleared, so the script goes on as if
// the code had not run; an exit() inside the code still ends the script.
// Returns true when the code ran to its end. A fatal error in the code
// bails out of this call.
bool EvalAgentCode(const char *code, const char *name);
