/*
 * Builds cJSON members cheaply: integers as raw digit text, and strings whose text shares the
 * member's allocation. Adders key members by string literals and delete any member that could not
 * be added. Single-block members carry cJSON_IsReference so that cJSON frees only the block.
 * HoldsOwnText recognises them by a text pointer sitting right behind the member, and SetText
 * turns one into an ordinary member when its text changes.
 */
#include "report/json_helpers.h"

#include <charconv>
#include <cjson/cJSON.h>
#include <cstring>

namespace {

// A member with its text right behind it, in one block. The text is marked
// as a reference so that cJSON releases the block alone; no cJSON function
// makes such a member of raw text, which tells the module's integers apart.
cJSON *CreateWithText(int type, std::size_t text_size)
{
    auto *item = static_cast<cJSON *>(cJSON_malloc(sizeof(cJSON) + text_size));
    if (!item) {
        return nullptr;
    }
    // Only the member header is zeroed; the text area behind it is for the caller to fill.
    std::memset(item, 0, sizeof(cJSON));
    item->type = type | cJSON_IsReference;
    item->valuestring = reinterpret_cast<char *>(item + 1);
    return item;
}

bool HoldsOwnText(const cJSON *item)
{
    return (item->type & cJSON_IsReference) && item->valuestring == reinterpret_cast<const char *>(item + 1);
}

constexpr std::size_t kIntegerTextSize = 24;

} // namespace

cJSON *CreateInteger(long long value)
{
    cJSON *item = CreateWithText(cJSON_Raw, kIntegerTextSize);
    if (item) {
        // to_chars gets 23 bytes, one held back for the NUL. The longest long long,
        // -9223372036854775808, takes 20.
        auto result = std::to_chars(item->valuestring, item->valuestring + kIntegerTextSize - 1, value);
        *result.ptr = '\0';
    }
    return item;
}

bool IsModuleInteger(const cJSON *item)
{
    // Masking drops flag bits such as cJSON_IsReference, leaving the plain type to compare.
    return (item->type & 0xff) == cJSON_Raw && HoldsOwnText(item);
}

cJSON *CreateText(const char *text)
{
    if (!text) {
        return nullptr;
    }
    // The size includes the NUL, so one memcpy copies the terminator too.
    std::size_t size = std::strlen(text) + 1;
    cJSON *item = CreateWithText(cJSON_String, size);
    if (item) {
        std::memcpy(item->valuestring, text, size);
    }
    return item;
}

bool SetText(cJSON *item, const char *text)
{
    if (!cJSON_IsString(item) || !text) {
        return false;
    }
    // A member cJSON already owns is changed the usual way; only reference members take the path
    // below.
    if (!(item->type & cJSON_IsReference)) {
        return cJSON_SetValuestring(item, text) != nullptr;
    }
    std::size_t size = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(cJSON_malloc(size));
    if (!copy) {
        return false;
    }
    std::memcpy(copy, text, size);
    // From here cJSON owns the text: it releases it with the member.
    item->valuestring = copy;
    // Clearing the flag makes cJSON free the new copy. The old text, inside the member's block,
    // goes with the member itself.
    item->type &= ~cJSON_IsReference;
    return true;
}

cJSON *AddIntegerToObject(cJSON *object, const char *name, long long value)
{
    cJSON *item = CreateInteger(value);
    // If the add fails, the item is deleted and null returned, so the caller is never left holding
    // a stray member.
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
    return AddConstKeyed(object, literal_key, CreateText(value));
}

cJSON *AddTrueToObjectCS(cJSON *object, const char *literal_key)
{
    return AddConstKeyed(object, literal_key, cJSON_CreateTrue());
}

void cJSON_AddNumberNonZeroToObject(cJSON *object, const char *name, long long number)
{
    // Nothing is added for zero, so a missing key reads as a zero count.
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
    // An object needs a name. With a null name, or a parent that is neither object nor array,
    // nothing is added and the item is deleted.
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
