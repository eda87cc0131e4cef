// Changes a script makes to the process environment, through putenv().
#pragma once

// At start-up and shutdown: putenv() gets the module's handler, and back
// its own.
void WatchEnvironmentChanges();
void StopWatchingEnvironmentChanges();
