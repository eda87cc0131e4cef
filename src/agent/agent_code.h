// Evaluation of agent-supplied PHP code inside the running script.
#pragma once

// Evaluates code in the scope of the current call. A parse error or an
// uncaught exception is shown as a warning and cleared, so the script goes
// on as if the code had not run; an exit() inside the code still ends the
// script. Returns true when the code ran to its end.
bool EvalAgentCode(const char *code, const char *name);
