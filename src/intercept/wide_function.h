// A replaced function of the wider watch: its names, its runner and what
// its handler replaced.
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

// Runs the function's own handler.
inline void RunOwnHandler(const WideFunction &function, zend_execute_data *execute_data, zval *return_value)
{
    function.replaced.saved(execute_data, return_value);
}
