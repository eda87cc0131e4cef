/*
 * Reads string values of the current request's $_SERVER from the engine's HTTP globals, and asks
 * the engine to build that array when it has not.
 */
#include "core/velkorprotect.h"
#include "report/php_symbol.h"

const char *GetPhpSymbol(const char *name)
{
    if (!name) {
        return nullptr;
    }
    zval *server = &PG(http_globals)[TRACK_VARS_SERVER];
    if (Z_TYPE_P(server) != IS_ARRAY) {
        return nullptr;
    }
    zval *entry = zend_hash_str_find(Z_ARRVAL_P(server), name, strlen(name));
    if (!entry) {
        return nullptr;
    }
    // A reference entry is followed to its value first.
    ZVAL_DEREF(entry);
    return Z_TYPE_P(entry) == IS_STRING ? Z_STRVAL_P(entry) : nullptr;
}

bool EnsureServerVariables()
{
    if (Z_TYPE(PG(http_globals)[TRACK_VARS_SERVER]) == IS_ARRAY) {
        return true;
    }
    return zend_is_auto_global_str(ZEND_STRL("_SERVER"));
}
