// What module start-up gives an interpreter thread's record: defaults,
// schedule, address table and the start of its agent conversation. The
// thread that starts the module gets it at start-up; every other thread at
// its first request.
#pragma once

#include "base/globals.h"

// Fills a record with the start-up values. The agent channel is chosen
// separately: at start-up from the INI entries, on later threads by the
// first message.
void StartThreadRecord(VelkorGlobals &g);

// True for a record that start-up has not reached yet: a thread other than
// the one that started the module, before its first request.
inline bool ThreadAwaitsStart(const VelkorGlobals &g)
{
    return g.stats.start == 0;
}

// Starts the calling thread at its first request: start-up values, its own
// connection to the agent, and the start-up report, whose answer brings the
// thread its settings, agent code and hooks before the first script runs.
void StartRequestThread(VelkorGlobals &g);
