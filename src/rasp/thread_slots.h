// Hooks made while the module starts (from the agent's first settings) sit
// in the function table that every interpreter thread later copies its own
// from, gate and record included: every thread starts with the same slots
// and roles, or a thread would run those functions unjudged.
#pragma once

struct VelkorGlobals;

// At the end of start-up: what the starting thread's slots hold.
void RememberStartupSlots(const VelkorGlobals &g);
// In every thread's globals constructor: a copy of it (nothing before
// start-up, as for the starting thread itself).
void CopyStartupSlots(VelkorGlobals &g);
// At shutdown.
void ForgetStartupSlots();
