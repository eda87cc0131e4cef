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

#include "base/velkorprotect.h"

struct _zend_ast;

// At compile time, from the module's syntax tree hook: adds the sampling
// call to every declaration of a sampled function in the tree.
void AddSamplingToDeclarations(struct _zend_ast *ast);

// Set at start-up (LearnCompilationLifetime): whether this server API runs
// short requests that compile their scripts anew each time.
extern bool short_requests_recompile_scripts;

// At start-up: looks at the server API's name.
void LearnCompilationLifetime();

// Whether what is being compiled can run while the window is open. Under a
// web server API, what is compiled while it is closed is thrown away at the
// end of a short request, unless OPcache keeps it: its compilations (marked
// by delayed binding) always get the call, since the window may open while
// the cached code is in use. Elsewhere (the command line, embedded PHP, a
// worker-mode server) one compilation may serve for the life of the
// process, and always gets the call.
inline bool CompiledCodeMaySample(const VelkorGlobals &g, uint32_t compiler_options)
{
    return g.user_function_sample_timeout != 0 || (compiler_options & ZEND_COMPILE_DELAYED_BINDING) ||
           !short_requests_recompile_scripts;
}

// At request start: closes a window whose time has passed.
inline void KeepUserFunctionWindow(VelkorGlobals &g, time_t now)
{
    if (g.user_function_sample_timeout != 0 && now > g.user_function_sample_timeout) {
        g.user_function_sample_timeout = 0;
    }
}
