#include "report/json_helpers.h"

#include <charconv>
#include <cjson/cJSON.h>

cJSON *CreateInteger(long long value)
{
    char text[24];
    auto result = std::to_chars(text, text + sizeof text - 1, value);
    *result.ptr = '\0';
    return cJSON_CreateRaw(text);
}

cJSON *AddIntegerToObject(cJSON *object, const char *name, long long value)
{
    cJSON *item = CreateInteger(value);
    if (item && !cJSON_AddItemToObject(object, name, item)) {
        cJSON_Delete(item);
        return nullptr;
    }
    return item;
}

namespace {

cJSON *AddConstKeyed(cJSON *object, const char *literal_key, cJSON *item)
{
    if (item && !cJSON_AddItemToObjectCS(object, literal_key, item)) {
        cJSON_Delete(item);
        return nullptr;
    }
    return item;
}

} // namespace

cJSON *AddIntegerToObjectCS(cJSON *object, const char *literal_key, long long value)
{
    return AddConstKeyed(object, literal_key, CreateInteger(value));
}

cJSON *AddStringToObjectCS(cJSON *object, const char *literal_key, const char *value)
{
    return AddConstKeyed(object, literal_key, cJSON_CreateString(value));
}

cJSON *AddTrueToObjectCS(cJSON *object, const char *literal_key)
{
    return AddConstKeyed(object, literal_key, cJSON_CreateTrue());
}

bool IsIntegerText(const char *text)
{
    if (!text) {
        return false;
    }
    if (*text == '-') {
        text++;
    }
    if (*text == '\0') {
        return false;
    }
    for (; *text; text++) {
        if (*text < '0' || *text > '9') {
            return false;
        }
    }
    return true;
}

void cJSON_AddNumberNonZeroToObject(cJSON *object, const char *name, long long number)
{
    if (number != 0) {
        AddIntegerToObject(object, name, number);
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
