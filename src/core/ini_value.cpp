/*
 * Any text but exactly "1" ("true", "10", "") gives 0.
 */
#include "core/ini.h"

int LogAllCommandsFromIniValue(const char *value, std::size_t length)
{
    if (!value) {
        return -1;
    }
    return length == 1 && value[0] == '1' ? 1 : 0;
}
