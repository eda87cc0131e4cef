#include "core/velkorprotect.h"

// __vsad_builtin_function_wrapper(rasp_token, function_name, function_args):
// the call gate for RASP code. Its arguments are checked now; calls are
// passed on once RASP evaluation is in place.
PHP_FUNCTION(__vsad_builtin_function_wrapper)
{
    zend_string *rasp_token;
    zend_string *function_name;
    zval *function_args;
    ZEND_PARSE_PARAMETERS_START(3, 3)
        Z_PARAM_STR(rasp_token)
        Z_PARAM_STR(function_name)
        Z_PARAM_ARRAY(function_args)
    ZEND_PARSE_PARAMETERS_END();
    (void)rasp_token;
    (void)function_name;
    (void)function_args;
    RETURN_NULL();
}
