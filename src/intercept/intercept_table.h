// The watched internal functions and their replacement handlers.
#pragma once

#include "base/function_table.h"

struct InterceptEntry {
    const char *name;
    ReplacedHandler replaced;
    zif_handler handler;
};

// Row index = function id; a row without a handler is not intercepted.
// Ends with a row whose name is null.
extern InterceptEntry aIntercepts[];

void InstallIntercepts();
void RestoreIntercepts();
