// The arguments of an internal function's call, as its handler sees them.
#pragma once

#include "base/velkorprotect.h"

// The argument at `position` (from 0), dereferenced; null when the call
// has none there.
inline zval *Argument(zend_execute_data *execute_data, int position)
{
    if (position < 0 || static_cast<uint32_t>(position) >= ZEND_CALL_NUM_ARGS(execute_data)) {
        return nullptr;
    }
    zval *arg = ZEND_CALL_ARG(execute_data, position + 1);
    ZVAL_DEREF(arg);
    return arg;
}

// Converts a string argument given as another scalar or a Stringable
// object the way the function itself would, once, and leaves the string in
// the argument slot: the function then sees the same text that the module
// checked, and a __toString() runs once. Strict-typed callers get no
// conversion, as the function would give them a TypeError. False when the
// conversion threw; the call must not run then.
inline bool CoerceStringArgument(zend_execute_data *execute_data, int position)
{
    if (position < 0 || static_cast<uint32_t>(position) >= ZEND_CALL_NUM_ARGS(execute_data)) {
        return true;
    }
    zval *slot = ZEND_CALL_ARG(execute_data, position + 1);
    uint8_t type = Z_TYPE_P(slot);
    if (EXPECTED(type == IS_STRING) || type <= IS_NULL || type == IS_ARRAY || type == IS_REFERENCE ||
        type == IS_RESOURCE || ZEND_ARG_USES_STRICT_TYPES()) {
        return true;
    }
    zend_string *converted;
    return zend_parse_arg_str_weak(slot, &converted, static_cast<uint32_t>(position + 1)) || !EG(exception);
}
