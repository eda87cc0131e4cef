#include "report/json_helpers.h"

#include <cjson/cJSON.h>

void cJSON_AddNumberNonZeroToObject(cJSON *object, const char *name, double number)
{
    if (number != 0) {
        cJSON_AddNumberToObject(object, name, number);
    }
}

void cJSON_AddItemToObjectOrArray(cJSON *parent, const char *name, cJSON *item)
{
    if (cJSON_IsObject(parent)) {
        cJSON_AddItemToObject(parent, name, item);
    } else if (cJSON_IsArray(parent)) {
        cJSON_AddItemToArray(parent, item);
    } else {
        cJSON_Delete(item);
    }
}
