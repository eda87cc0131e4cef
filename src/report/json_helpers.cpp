#include "report/json_helpers.h"

#include <cjson/cJSON.h>

void cJSON_AddNumberNonZeroToObject(cJSON *object, const char *name, double number)
{
    if (number != 0) {
        cJSON_AddNumberToObject(object, name, number);
    }
}

int cJSON_AddItemToObjectOrArray(cJSON *parent, const char *name, cJSON *item)
{
    if (!item) {
        return 0;
    }
    bool added = false;
    if (cJSON_IsObject(parent) && name) {
        added = cJSON_AddItemToObject(parent, name, item);
    } else if (cJSON_IsArray(parent)) {
        added = cJSON_AddItemToArray(parent, item);
    }
    if (!added) {
        cJSON_Delete(item);
    }
    return added ? 1 : 0;
}
