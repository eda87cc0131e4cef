/*
 * Turns the texts of two INI entries into the values their handlers check and start-up applies,
 * with -1 marking a refused text.
 */
#include "module/ini.h"

int BlockStatusFromIniValue(const char *value, std::size_t length)
{
    if (!value || length == 0 || length > 3) {
        return -1;
    }
    int status = 0;
    for (std::size_t i = 0; i < length; i++) {
        if (value[i] < '0' || value[i] > '9') {
            return -1;
        }
        status = status * 10 + (value[i] - '0');
    }
    // "404" gives 404, "000" gives 0, "099" gives 99 and so -1.
    return status == 0 || (status >= 100 && status <= 599) ? status : -1;
}

int LogAllCommandsFromIniValue(const char *value, std::size_t length)
{
    if (!value) {
        return -1;
    }
    return length == 1 && value[0] == '1' ? 1 : 0;
}
