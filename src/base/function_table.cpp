/*
 * Finds internal functions and methods in the engine's compile-time tables and swaps their
 * handlers. ReplaceHandlerOf saves the current handler in a ReplacedHandler before installing the
 * new one; on PHP 8.4 or later it also saves and clears the frameless variants. PutHandlerBackOf
 * restores from that record and then clears it. The forms that take a name only look the function
 * up and pass it on. A null saved handler means there is nothing to put back.
 */
#include "base/function_table.h"

zend_internal_function *FindInternalFunction(const char *name)
{
    auto *function = static_cast<zend_function *>(zend_hash_str_find_ptr(CG(function_table), name, strlen(name)));
    return function && function->type == ZEND_INTERNAL_FUNCTION ? &function->internal_function : nullptr;
}

zend_internal_function *FindInternalMethod(const char *class_name, const char *method)
{
    auto *entry = static_cast<zend_class_entry *>(zend_hash_str_find_ptr(CG(class_table), class_name, strlen(class_name)));
    if (!entry || entry->type != ZEND_INTERNAL_CLASS) {
        return nullptr;
    }
    auto *function = static_cast<zend_function *>(zend_hash_str_find_ptr(&entry->function_table, method, strlen(method)));
    return function && function->type == ZEND_INTERNAL_FUNCTION ? &function->internal_function : nullptr;
}

bool ReplaceHandler(const char *name, zif_handler handler, ReplacedHandler &replaced)
{
    return ReplaceHandlerOf(FindInternalFunction(name), handler, replaced);
}

bool ReplaceHandlerOf(zend_internal_function *function, zif_handler handler, ReplacedHandler &replaced)
{
    // If the handler is already in place, the call stops here, so the module's own handler is
    // never saved as the one to restore.
    if (!function || function->handler == handler) {
        return false;
    }
    replaced.saved = function->handler;
    function->handler = handler;
#if PHP_VERSION_ID >= 80400
    replaced.frameless = function->frameless_function_infos;
    function->frameless_function_infos = nullptr;
#endif
    return true;
}

void PutHandlerBack(const char *name, ReplacedHandler &replaced)
{
    // The lookup is skipped when nothing was replaced.
    PutHandlerBackOf(replaced.saved ? FindInternalFunction(name) : nullptr, replaced);
}

void PutHandlerBackOf(zend_internal_function *function, ReplacedHandler &replaced)
{
    if (!replaced.saved) {
        return;
    }
    if (function) {
        function->handler = replaced.saved;
#if PHP_VERSION_ID >= 80400
        function->frameless_function_infos = replaced.frameless;
#endif
    }
    // Cleared even when the function is no longer found, so a second call does nothing.
    replaced.saved = nullptr;
}
