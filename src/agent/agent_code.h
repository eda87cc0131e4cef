// Evaluation of agent-supplied PHP code inside the running script.
#pragma once

#include "base/velkorprotect.h"

// The variables agent code works with: those of the nearest user code frame
// (inside a function, its locals), or the global ones when no user code is
// running (a watched function called by the engine itself, as a shutdown
// function). EvalAgentCode runs the code in exactly this table.
zend_array *AgentCodeScope();

// The names the agent's code is compiled under: its frames, and those of
// the functions it declares, carry them as their file names. No script's
// frame can: PHP names a script's code by its resolved path (or a stream
// wrapper's URL, or "...: eval()'d code").
inline constexpr char kRaspCodeName[] = "__velkor_rasp_eval.php";
inline constexpr char kVerdictCodeName[] = "VelkorDivovuz";

// Whether `call` was made by the agent's own code: the nearest frame of PHP
// code above it (internal functions in between, call_user_func or the
// module's wrapper, are passed over) runs code compiled from the agent's
// text. A script's code that the agent's code happens to set off (a
// __toString(), a destructor, an error handler, an autoloader) is not the
// agent's, and neither is any code outside an evaluation.
bool CalledByAgentCode(const zend_execute_data *call);

// Evaluates code in AgentCodeScope(). A parse error or an uncaught
// exception is logged (never shown) and cleared, so the script goes on as
// if the code had not run; an exit() inside the code still ends the script.
// Returns true when the code ran to its end. A fatal error in the code
// bails out of this call.
bool EvalAgentCode(const char *code, const char *name);

// Runs code like EvalAgentCode, compiling it only when the cache holds no
// compilation of this generation of the code. One difference from eval():
// functions and classes the code declares are declared once per request,
// not again (with a fatal error) on every run.
bool RunAgentCode(AgentCodeCache &cache, const char *code, uint32_t generation, const char *name);
// Releases the compiled code and the code's variable table.
void ReleaseAgentCode(AgentCodeCache &cache);
