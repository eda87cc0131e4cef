/*
 * Swaps the C handler of an internal PHP function in the function table and restores it later. The
 * old handler is kept in a ReplacedHandler, which PutHandlerBack reads and then clears.
 */
#include "core/function_table.h"

zend_internal_function *FindInternalFunction(const char *name)
{
    auto *function = static_cast<zend_function *>(zend_hash_str_find_ptr(CG(function_table), name, strlen(name)));
    return function && function->type == ZEND_INTERNAL_FUNCTION ? &function->internal_function : nullptr;
}

bool ReplaceHandler(const char *name, zif_handler handler, ReplacedHandler &replaced)
{
    zend_internal_function *function = FindInternalFunction(name);
    // Also refuses when the function already has this handler, so saved never ends up holding the
    // module's own handler.
    if (!function || function->handler == handler) {
        return false;
    }
    replaced.saved = function->handler;
    function->handler = handler;
#if PHP_VERSION_ID >= 80400
    replaced.frameless = function->frameless_function_infos;
    // Frameless variants are stashed and cleared along with the handler, so calls go through the
    // new one.
    function->frameless_function_infos = nullptr;
#endif
    return true;
}

void PutHandlerBack(const char *name, ReplacedHandler &replaced)
{
    if (!replaced.saved) {
        return;
    }
    if (zend_internal_function *function = FindInternalFunction(name)) {
        function->handler = replaced.saved;
#if PHP_VERSION_ID >= 80400
        function->frameless_function_infos = replaced.frameless;
#endif
    }
    replaced.saved = nullptr;
}
