// The module's chief header: the engine's headers, the globals accessor and
// the module's identity.
#pragma once

extern "C" {
#include "php.h"
#include "php_ini.h"
#include "SAPI.h"
#include "ext/standard/info.h"
}

#include "base/globals.h"

#define VELKOR_VERSION "5.1.43"
// The PHP release the module is built for, as reports and events name it
// ("php"): "8.4.1" for PHP 8.4, as the agent knows the module; a build for
// another PHP names the release whose headers it was built against, so that
// the agent can tell which module it talks to.
#if PHP_MAJOR_VERSION == 8 && PHP_MINOR_VERSION == 4
#define VELKOR_PHP_TARGET "8.4.1"
#else
#define VELKOR_PHP_TARGET PHP_VERSION
#endif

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
