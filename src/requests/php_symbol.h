// Read access to the current request's $_SERVER.
#pragma once

#include "base/velkorprotect.h"

// The string value of $_SERVER[name], or null when the array is not there,
// the entry is missing or is not a string. The text belongs to $_SERVER.
const char *GetPhpSymbol(const char *name);

// Makes sure $_SERVER is built (the engine builds it lazily when scripts
// do not use it); true when it is there.
bool EnsureServerVariables();

// Whether $_SERVER's values are those of the request, unchanged by an input
// filter. The filter settings are looked up once per thread while no
// request changes any INI entry (per-directory files and ini_set() do), and
// for every request that does; request start asks every time.
bool ServerValuesUnfilteredLookedUp(VelkorGlobals &g);

inline bool ServerValuesUnfilteredNow(VelkorGlobals &g)
{
    if (EXPECTED(!EG(modified_ini_directives)) && g.server_values_unfiltered != 0) {
        return g.server_values_unfiltered == 1;
    }
    return ServerValuesUnfilteredLookedUp(g);
}
