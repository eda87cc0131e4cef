// Sampling of user function calls: while the agent's window is open, calls
// of the user account creation functions are reported.
//
// Declarations of the two sampled names (functions and methods) are
// rewritten as they are compiled so that their bodies start with a call of
// __vsad_sampled_call(), which reports the call while the window is open
// and returns at once otherwise. Nothing else is touched, so no other call
// pays anything, and the engine's JIT and observers see ordinary code.
#pragma once

#include <ctime>

#include "core/globals.h"

struct _zend_ast;

// At compile time, from the module's syntax tree hook: adds the sampling
// call to every declaration of a sampled function in the tree, when the
// compiled code can run while the window is open.
void AddSamplingToDeclarations(const VelkorGlobals &g, struct _zend_ast *ast);

// At request start: closes a window whose time has passed.
inline void KeepUserFunctionWindow(VelkorGlobals &g, time_t now)
{
    if (g.user_function_sample_timeout != 0 && now > g.user_function_sample_timeout) {
        g.user_function_sample_timeout = 0;
    }
}
