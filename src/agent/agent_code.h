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

// Runs code like EvalAgentCode, compiling it only when the cache holds no
// compilation of this generation of the code. One difference from eval():
// functions and classes the code declares are declared once per request,
// not again (with a fatal error) on every run.
bool RunAgentCode(AgentCodeCache &cache, const char *code, uint32_t generation, const char *name);
void ReleaseAgentCode(AgentCodeCache &cache);
