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

// Whether the document holds raw text other than the integers above (a
// script's own JSON, say). cJSON prints every other value itself, escaping
// quotes, backslashes and control bytes (a BEL among them) in strings and
// keys, so only such raw text can unbalance the printed message or carry a
// BEL: a document without it needs no structural check of its text.
bool HoldsOutsideRawText(const cJSON *item);

// Adds the number only when it is not zero: reports carry no zero counters.
void cJSON_AddNumberNonZeroToObject(cJSON *object, const char *name, long long number);

// Adds under `name` to an object (a null name fails) or appends to an array
// (the name is ignored). An item that is not added is deleted, so it is
// never lost track of. Non-zero when added.
int cJSON_AddItemToObjectOrArray(cJSON *parent, const char *name, cJSON *item);
