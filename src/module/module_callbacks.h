// The engine callbacks and PHP functions the module entry names.
#pragma once

#include "base/velkorprotect.h"

PHP_MINIT_FUNCTION(velkorprotect);
PHP_MSHUTDOWN_FUNCTION(velkorprotect);
PHP_RINIT_FUNCTION(velkorprotect);
PHP_RSHUTDOWN_FUNCTION(velkorprotect);
PHP_MINFO_FUNCTION(velkorprotect);
PHP_FUNCTION(__vrmta);
PHP_FUNCTION(__vsad_builtin_function_wrapper);
PHP_FUNCTION(__vsad_sampled_call);
