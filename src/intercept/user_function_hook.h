// Sampling of user function calls: while the agent's window is open, calls
// of the user account creation functions are reported.
#pragma once

#include <ctime>

extern "C" {
#include "zend_types.h"
}

// Called by the module's executor for every code unit it is about to run
// while this thread's window is open.
void SampleUserFunctionCall(zend_execute_data *execute_data);

// At request start: closes a window whose time has passed, and puts the
// module's executor in place while the window is open.
void KeepUserFunctionWindow(time_t now);
