// Read access to the current request's $_SERVER.
#pragma once

// The string value of $_SERVER[name], or null when the array is not there,
// the entry is missing or is not a string. The text belongs to $_SERVER.
const char *GetPhpSymbol(const char *name);

// Makes sure $_SERVER is built (the engine builds it lazily when scripts
// do not use it); true when it is there.
bool EnsureServerVariables();

// For request start, which needs a few server variables of every request:
// true when they can be read without building $_SERVER, which most
// scripts never use and whose building is the largest part of the
// module's cost per request. That is the case under CGI, FastCGI and FPM,
// whose $_SERVER is made of the very request parameters their environment
// lookup returns, as long as no input filter changes those values.
bool ServerVariablesAtHand();

// $_SERVER[name] as request start reads it: from $_SERVER when it is built,
// otherwise, when ServerVariablesAtHand(), from the server API's own
// lookup. The text belongs to the request.
const char *RequestServerVariable(const char *name);
