// Lookups in this thread's function table, and handlers the module puts in
// place of internal functions' own.
#pragma once

#include "base/velkorprotect.h"

// The internal function the table holds under `name` (as the table keys
// it: lower case), or null when there is none or it is a user function.
zend_internal_function *FindInternalFunction(const char *name);

// The internal method `method` of class `class_name` (both as the tables
// key them: lower case), or null.
zend_internal_function *FindInternalMethod(const char *class_name, const char *method);

// What a replaced handler replaced. Plain data: kept in tables that live
// for the whole process.
struct ReplacedHandler {
    zif_handler saved;
#if PHP_VERSION_ID >= 80400
    const zend_frameless_function_info *frameless;
#endif
};

// Puts `handler` in place of the internal function `name`'s own, at
// start-up. The compiler may turn a call of a function with frameless
// variants into a direct call of a variant, which never reaches the
// handler: the function loses its variants while the module is loaded.
// False when there is no such function or the handler is in place already.
bool ReplaceHandler(const char *name, zif_handler handler, ReplacedHandler &replaced);
bool ReplaceHandlerOf(zend_internal_function *function, zif_handler handler, ReplacedHandler &replaced);
// At shutdown: the function's own handler (and variants) back.
void PutHandlerBack(const char *name, ReplacedHandler &replaced);
void PutHandlerBackOf(zend_internal_function *function, ReplacedHandler &replaced);
