// The watched internal functions and their replacement handlers.
#pragma once

extern "C" {
#include "zend_API.h"
}

struct InterceptEntry {
    const char *name;
    zif_handler saved_handler;
    zif_handler handler;
};

// Row index = function id; a row without a handler is not intercepted.
// Ends with a row whose name is null.
extern InterceptEntry aIntercepts[];

void InstallIntercepts();
void RestoreIntercepts();
