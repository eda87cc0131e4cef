#include "core/function_table.h"

zend_internal_function *FindInternalFunction(const char *name)
{
    auto *function = static_cast<zend_function *>(zend_hash_str_find_ptr(CG(function_table), name, strlen(name)));
    return function && function->type == ZEND_INTERNAL_FUNCTION ? &function->internal_function : nullptr;
}
