/*
 * Prints an event within a byte limit, shrinking it in steps until it fits. Each attempt goes
 * through PrintsWithin, which uses the module's own printer and falls back to cJSON's only when
 * the event holds a cJSON number. PrintEventWithin tries the event as it is, then drops backtrace
 * frames one at a time, then removes the included files, then shortens long top-level strings,
 * printing again after each step. Every step it reaches changes the event in place, so the
 * caller's event stays shrunk afterwards.
 */
#include "report/event_fit.h"

#include <cjson/cJSON.h>
#include <cstring>

#include "report/json_helpers.h"
#include "report/json_print.h"
#include "report/value_limits.h"

namespace {

bool PrintsWithin(cJSON *event, char *out, std::size_t capacity, std::size_t limit, std::size_t *length,
                  bool *outside_raw)
{
    switch (PrintJson(event, out, capacity, limit, length, outside_raw)) {
    case JsonPrint::kPrinted:
        return true;
    case JsonPrint::kFailed:
        return false;
    case JsonPrint::kHasNumber:
        break;
    }
    // cJSON fills the whole capacity, and its length is checked against the limit afterwards. A
    // text that fits the buffer but passes the limit therefore still fails.
    if (!cJSON_PrintPreallocated(event, out, static_cast<int>(capacity), false)) {
        return false;
    }
    *length = std::strlen(out);
    return *length <= limit;
}

bool DropStackFrames(cJSON *event, char *out, std::size_t capacity, std::size_t limit, std::size_t *length,
                     bool *outside_raw)
{
    cJSON *stack = cJSON_GetObjectItemCaseSensitive(event, "backtrace");
    if (!cJSON_IsArray(stack)) {
        return false;
    }
    for (int frames = cJSON_GetArraySize(stack); frames > 0; frames--) {
        // Deleting from the end removes the outermost frame first. With three frames, indexes 2, 1
        // and 0 go in turn, with a print after each.
        cJSON_DeleteItemFromArray(stack, frames - 1);
        if (PrintsWithin(event, out, capacity, limit, length, outside_raw)) {
            return true;
        }
    }
    return false;
}

void ShortenLongTexts(cJSON *event)
{
    char shortened[kShortenedBufferSize];
    static_assert(kShrunkTextLength + 32 <= kShortenedBufferSize);
    for (cJSON *member = event->child; member; member = member->next) {
        // Only strings directly in the event are shortened; strings nested in arrays or objects
        // keep their length.
        if (cJSON_IsString(member) && std::strlen(member->valuestring) > kShrunkTextLength) {
            SetText(member, ShortenString(member->valuestring, kShrunkTextLength, shortened));
        }
    }
}

} // namespace

bool PrintEventWithin(cJSON *event, char *out, std::size_t capacity, std::size_t limit, std::size_t *length,
                      bool *outside_raw)
{
    std::size_t ignored = 0;
    // A null length is pointed at a local, so every step can write it without checking.
    if (!length) {
        length = &ignored;
    }
    if (PrintsWithin(event, out, capacity, limit, length, outside_raw)) {
        return true;
    }
    // Only an object has frames and files to remove; any other value that does not fit fails at
    // once.
    if (!cJSON_IsObject(event)) {
        return false;
    }
    if (DropStackFrames(event, out, capacity, limit, length, outside_raw)) {
        return true;
    }
    cJSON_DeleteItemFromObjectCaseSensitive(event, "included_files");
    if (PrintsWithin(event, out, capacity, limit, length, outside_raw)) {
        return true;
    }
    ShortenLongTexts(event);
    return PrintsWithin(event, out, capacity, limit, length, outside_raw);
}
