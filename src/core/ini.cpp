/*
 * Declares the module's three system-level INI entries and their registration. Only command
 * logging has a change handler, which parses the text into this thread's globals.
 */
#include "core/velkorprotect.h"
#include "core/ini.h"

static ZEND_INI_MH(velkor_modify_log_all_commands)
{
    int enabled = new_value ? LogAllCommandsFromIniValue(ZSTR_VAL(new_value), ZSTR_LEN(new_value)) : -1;
    // A refused value leaves log_all_commands unchanged.
    if (enabled < 0) {
        return FAILURE;
    }
    VG().log_all_commands = enabled;
    return SUCCESS;
}

PHP_INI_BEGIN()
PHP_INI_ENTRY("velkorprotect.ip", "127.0.0.1", PHP_INI_SYSTEM, nullptr)
PHP_INI_ENTRY("velkorprotect.port", "1721", PHP_INI_SYSTEM, nullptr)
PHP_INI_ENTRY("velkorprotect.log_all_commands", "0", PHP_INI_SYSTEM, velkor_modify_log_all_commands)
PHP_INI_END()

void RegisterVelkorIniEntries(int type, int module_number)
{
    REGISTER_INI_ENTRIES();
}

void UnregisterVelkorIniEntries(int type, int module_number)
{
    UNREGISTER_INI_ENTRIES();
}
