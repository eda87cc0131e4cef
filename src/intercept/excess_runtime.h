// The excess-runtime signal: a request running past the agent's limit is
// reported at its next watched call.
#pragma once

#include <ctime>

// True when the agent blocked the call.
bool CheckExcessRuntime(const char *calling_file, int id, time_t now);
