// Two small helpers beside cJSON.
#pragma once

struct cJSON;

// Adds the number only when it is not zero: reports carry no zero counters.
void cJSON_AddNumberNonZeroToObject(cJSON *object, const char *name, double number);

// Adds under `name` to an object or appends to an array; any other parent
// is left alone (and the item deleted, so it is never lost track of).
void cJSON_AddItemToObjectOrArray(cJSON *parent, const char *name, cJSON *item);
