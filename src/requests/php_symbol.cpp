/*
 * Reads string values of the current request's $_SERVER, builds that array on demand, and tells
 * whether the input filter settings leave $_SERVER's values as sent. That answer is cached in
 * g.server_values_unfiltered as 1 for unfiltered and 2 for filtered, with 0 meaning not looked up
 * yet, and the cache is bypassed while the request has changed INI entries.
 */
#include "base/velkorprotect.h"
#include "requests/php_symbol.h"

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
    ZVAL_DEREF(entry);
    return Z_TYPE_P(entry) == IS_STRING ? Z_STRVAL_P(entry) : nullptr;
}

namespace {

// $_SERVER's values pass the input filter; the filter extension's default,
// "unsafe_raw" without flags, leaves them as they are.
bool ServerValuesUnfiltered()
{
    bool exists = false;
    const char *filter = zend_ini_string_ex("filter.default", sizeof "filter.default" - 1, 0,
                                            &exists);
    // An unregistered filter.default means no input filter settings apply.
    if (!exists) {
        return true;
    }
    const char *flags = zend_ini_string("filter.default_flags", sizeof "filter.default_flags" - 1, 0);
    bool raw = !filter || !*filter || strcmp(filter, "unsafe_raw") == 0;
    bool no_flags = !flags || !*flags || strcmp(flags, "0") == 0;
    return raw && no_flags;
}

} // namespace

bool ServerValuesUnfilteredLookedUp(VelkorGlobals &g)
{
    // Not cached: an INI change made by this request need not hold for the next one.
    if (EG(modified_ini_directives)) {
        return ServerValuesUnfiltered();
    }
    g.server_values_unfiltered = ServerValuesUnfiltered() ? 1 : 2;
    return g.server_values_unfiltered == 1;
}

bool EnsureServerVariables()
{
    if (Z_TYPE(PG(http_globals)[TRACK_VARS_SERVER]) == IS_ARRAY) {
        return true;
    }
    return zend_is_auto_global_str(ZEND_STRL("_SERVER"));
}
