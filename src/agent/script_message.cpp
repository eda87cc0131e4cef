#include "core/velkorprotect.h"

// __vrmta(message, wait_for_response): a script's direct message to the
// agent. Its arguments are checked now; sending arrives with request
// tracking, which its event fields need.
PHP_FUNCTION(__vrmta)
{
    zend_string *message;
    bool wait_for_response;
    ZEND_PARSE_PARAMETERS_START(2, 2)
        Z_PARAM_STR(message)
        Z_PARAM_BOOL(wait_for_response)
    ZEND_PARSE_PARAMETERS_END();
    (void)message;
    (void)wait_for_response;
    RETURN_NULL();
}
