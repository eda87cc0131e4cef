// Read access to the current request's $_SERVER.
#pragma once

struct VelkorGlobals;

// The string value of $_SERVER[name], or null when the array is not there,
// the entry is missing or is not a string. The text belongs to $_SERVER.
const char *GetPhpSymbol(const char *name);

// Makes sure $_SERVER is built (the engine builds it lazily when scripts
// do not use it); true when it is there.
bool EnsureServerVariables();

// Whether $_SERVER's values are those of the request, unchanged by an input
// filter (looked up once per thread while no INI entry is changed).
bool ServerValuesUnfilteredNow(VelkorGlobals &g);
