// The module's chief header: the engine's headers, the globals accessor and
// the module's identity.
#pragma once

extern "C" {
#include "php.h"
#include "php_ini.h"
#include "SAPI.h"
#include "ext/standard/info.h"
}

#include "core/globals.h"

#define VELKOR_VERSION "5.1.43"
// The PHP release the module is built for, as the module report names it.
#define VELKOR_PHP_TARGET "8.4.1"

typedef VelkorGlobals zend_velkorprotect_globals;

extern "C" {
ZEND_EXTERN_MODULE_GLOBALS(velkorprotect)
extern zend_module_entry velkorprotect_module_entry;
#if defined(ZTS) && defined(COMPILE_DL_VELKORPROTECT)
ZEND_TSRMLS_CACHE_EXTERN()
#endif
}

// This thread's globals record.
inline VelkorGlobals &VG()
{
    return *ZEND_MODULE_GLOBALS_BULK(velkorprotect);
}
