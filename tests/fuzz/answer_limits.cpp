// The size and shape limits on an agent's answer (RefuseAnswer), checked
// before anything is parsed. The value count read from the text's structure
// must bound what cJSON then builds: an answer the limits let through never
// makes more JSON values than they allow. The input's first byte sets a
// small value limit so that the bound is met often; the rest is the answer
// (any bytes, NULs included, as the stream can carry them).
#include <cjson/cJSON.h>
#include <cstring>

#include "agent/answer_limits.h"
#include "support/fuzz_support.h"

namespace {

// Values cJSON built: every item, containers and their elements and members.
std::size_t CountItems(const cJSON *item)
{
    std::size_t count = 0;
    for (; item; item = item->next) {
        count += 1 + CountItems(item->child);
    }
    return count;
}

bool RefusedFor(const char *text, std::size_t length, AnswerLimits limits)
{
    char reason[128];
    std::memset(reason, 'x', sizeof reason);
    const char *refused = RefuseAnswer(text, length, limits, reason, sizeof reason);
    if (refused) {
        FUZZ_CHECK(refused == reason);
        FUZZ_CHECK(std::memchr(reason, '\0', sizeof reason) != nullptr);
        FUZZ_CHECK(std::strncmp(reason, "Agent answer refused: ", 22) == 0);
    }
    return refused != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::size_t small = data[0] % 64;
    const uint8_t *answer = data + 1;
    const std::size_t length = size - 1;
    char *text = fuzz::TerminatedCopy(answer, length);

    // The byte limit alone.
    FUZZ_CHECK(RefusedFor(text, length, {length, SIZE_MAX}) == false);
    if (length > 0) {
        FUZZ_CHECK(RefusedFor(text, length, {length - 1, SIZE_MAX}) == true);
    }
    // Every text holds at least one value.
    FUZZ_CHECK(RefusedFor(text, length, {SIZE_MAX, 0}) == true);

    // A smaller value limit never lets through what a larger one refused.
    bool refused_small = RefusedFor(text, length, {SIZE_MAX, small});
    bool refused_larger = RefusedFor(text, length, {SIZE_MAX, small + 1});
    FUZZ_CHECK(!refused_larger || refused_small);
    RefusedFor(text, length, kSettingsAnswerLimits);
    RefusedFor(text, length, kVerdictAnswerLimits);

    // What passes is within the bound once parsed.
    if (!refused_small) {
        cJSON *root = cJSON_Parse(text);
        if (root) {
            FUZZ_CHECK(CountItems(root) <= small);
            cJSON_Delete(root);
        }
    }
    std::free(text);
    return 0;
}
