// Two small helpers beside cJSON.
#pragma once

struct cJSON;

// Integers are written exactly and cheaply: cJSON prints a number through
// printf and a read-back check, the largest cost of an event, and rounds
// integers beyond 2^53. The text is the same JSON number, raw text kept in
// the member's own block.
cJSON *CreateInteger(long long value);

// Whether `item` is one of CreateInteger's: raw text of digits the module
// wrote. Any other raw text (a script's own JSON, say) is the only text that
// can unbalance a printed message or carry a BEL: every string and key is
// escaped (report/json_print.h).
bool IsModuleInteger(const cJSON *item);

// cJSON_CreateString with the copy of the text in the member's own block:
// one allocation in place of two, on every string of every event. Null for
// a null text, as cJSON's.
cJSON *CreateText(const char *text);

// cJSON_SetValuestring for any string member, CreateText's included (cJSON
// refuses to change a text it does not own). False when out of memory.
bool SetText(cJSON *item, const char *text);
cJSON *AddIntegerToObject(cJSON *object, const char *name, long long value);

// The same for keys that are string literals: cJSON then keeps the key
// instead of copying it, which saves an allocation per member of every event.
cJSON *AddIntegerToObjectCS(cJSON *object, const char *literal_key, long long value);
cJSON *AddStringToObjectCS(cJSON *object, const char *literal_key, const char *value);
cJSON *AddTrueToObjectCS(cJSON *object, const char *literal_key);

// Adds the number only when it is not zero: reports carry no zero counters.
void cJSON_AddNumberNonZeroToObject(cJSON *object, const char *name, long long number);

// Adds under `name` to an object (a null name fails) or appends to an array
// (the name is ignored). An item that is not added is deleted, so it is
// never lost track of. Non-zero when added.
int cJSON_AddItemToObjectOrArray(cJSON *parent, const char *name, cJSON *item);
