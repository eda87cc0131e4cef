// The internal functions whose handlers the wider watch replaces: process
// starts the six command functions miss, and file creations that bypass
// the plain-files wrapper.
#pragma once

#include "base/function_table.h"

struct WideFunction;
using WideRunner = void (*)(const WideFunction &function, zend_execute_data *execute_data, zval *return_value);

struct WideFunction {
    const char *class_name;   // lower case, as the class table keys it; null for a function
    const char *name;         // lower case, as the function tables key it
    const char *display;      // as a user knows it, for events
    WideRunner run;
    ReplacedHandler replaced;
};

// Ends with a row whose name is null.
extern WideFunction aWideFunctions[];

// Runs the function's own handler.
inline void RunOwnHandler(const WideFunction &function, zend_execute_data *execute_data, zval *return_value)
{
    function.replaced.saved(execute_data, return_value);
}

void InstallWideFunctions();
void RestoreWideFunctions();
