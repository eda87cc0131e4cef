// Two small helpers beside cJSON.
#pragma once

struct cJSON;

// Integers are written exactly and cheaply: cJSON prints a number through
// printf and a read-back check, the largest cost of an event, and rounds
// integers beyond 2^53. The text is the same JSON number.
cJSON *CreateInteger(long long value);
cJSON *AddIntegerToObject(cJSON *object, const char *name, long long value);

// The same for keys that are string literals: cJSON then keeps the key
// instead of copying it, which saves an allocation per member of every event.
cJSON *AddIntegerToObjectCS(cJSON *object, const char *literal_key, long long value);
cJSON *AddStringToObjectCS(cJSON *object, const char *literal_key, const char *value);
cJSON *AddTrueToObjectCS(cJSON *object, const char *literal_key);

// The text CreateInteger makes: an optional minus and one or more digits.
// Raw text other than this (a script's own JSON, say) is the only text that
// can unbalance a printed message or carry a BEL: every string and key is
// escaped (report/json_print.h).
bool IsIntegerText(const char *text);

// Adds the number only when it is not zero: reports carry no zero counters.
void cJSON_AddNumberNonZeroToObject(cJSON *object, const char *name, long long number);

// Adds under `name` to an object (a null name fails) or appends to an array
// (the name is ignored). An item that is not added is deleted, so it is
// never lost track of. Non-zero when added.
int cJSON_AddItemToObjectOrArray(cJSON *parent, const char *name, cJSON *item);
