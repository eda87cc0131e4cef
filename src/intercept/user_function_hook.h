// Sampling of user function calls: while the agent's window is open, calls
// of the user account creation functions are reported.
//
// The module observes calls through the engine's observer API, set up at
// start-up: the engine asks once per function and request whether a
// function is observed, and only the two sampled names are, so every other
// call costs the engine's check of an empty observer slot and nothing more.
#pragma once

#include <ctime>

// At start-up, before the engine seals its observer list.
void RegisterUserFunctionObserver();

// At request start: closes a window whose time has passed.
void KeepUserFunctionWindow(time_t now);
