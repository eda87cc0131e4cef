// Two small helpers beside cJSON.
#pragma once

struct cJSON;

// Adds the number only when it is not zero: reports carry no zero counters.
void cJSON_AddNumberNonZeroToObject(cJSON *object, const char *name, double number);

// Adds under `name` to an object (a null name fails) or appends to an array
// (the name is ignored). An item that is not added is deleted, so it is
// never lost track of. Non-zero when added.
int cJSON_AddItemToObjectOrArray(cJSON *parent, const char *name, cJSON *item);
