// Lookups in this thread's function table.
#pragma once

#include "core/velkorprotect.h"

// The internal function the table holds under `name` (as the table keys
// it: lower case), or null when there is none or it is a user function.
zend_internal_function *FindInternalFunction(const char *name);
