// The internal functions whose handlers the wider watch replaces: process
// starts the six command functions miss, and file creations that bypass
// the plain-files wrapper.
#pragma once

#include "intercept/wide_function.h"

// Ends with a row whose name is null.
extern WideFunction aWideFunctions[];

void InstallWideFunctions();
void RestoreWideFunctions();
